// The wire form of status values: what ToProto writes and FromProto reads.
#include "util/status/status_proto.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "core/schema/schema_names.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"
#include "util/status/init.h"
#include "util/status/test_spaces.h"
#include "util/task/codes.pb.h"

namespace status {
namespace {

// Checks the conversion between statuses and their wire message in each direction, then both
// together through serialised bytes, and last the code names and schemas they rest on. Expected
// messages are written in text format, which shows only the fields that are set. SetUp runs before
// each test, so its two calls must bear repeating within one process: RegisterSpace panics on a
// name it already holds.
class StatusProtoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitStatus();
    RegisterTestSpaces();
  }
};

TEST_F(StatusProtoTest, ToProto) {
  // Code 0 outside the canonical space: ToProto leaves out code and space but still writes the
  // message and the canonical code, which is 4 for this space.
  Status zero_other(&TestPlainSpace(), 0, "m");
  struct Case {
    const char* name;
    const Status* st;
    std::string want;  // text format of the message
  };
  Status not_found = New(5, "x");
  Status ok = New(0, "");
  Status other(&TestNetSpace(), 3, "m");
  // The code is 4294967301, or 2 to the power 32 plus 5; the wire field takes the low 32 bits,
  // which are 5.
  Status wide = New((Code{1} << 32) | 5, "");
  const Case cases[] = {
      {"missing", nullptr, ""},
      {"ok", &ok, ""},
      {"canonical", &not_found, "code: 5 space: \"generic\" message: \"x\""},
      {"other space", &other, "code: 3 space: \"TESTNET\" message: \"m\" canonical_code: 10"},
      {"other space, code 0", &zero_other, "message: \"m\" canonical_code: 4"},
      {"cut to 32 bits", &wide, "code: 5 space: \"generic\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Proto(c.st).ShortDebugString(), c.want) << c.name;
}

TEST_F(StatusProtoTest, ToProtoResetsTheTarget) {
  util::StatusProto target;
  // A canonical-space status writes no canonical code, so only the Clear in ToProto can remove
  // this old value.
  target.set_canonical_code(9);
  Status st = New(5, "");
  ToProto(&st, target);
  EXPECT_FALSE(target.has_canonical_code());
}

TEST_F(StatusProtoTest, RoundTrips) {
  Status with_ext = New(5, "x");
  // StatusProto declares itself as a message set extension, so it can serve as the payload here.
  util::StatusProto inner;
  inner.set_message("inner");
  ASSERT_TRUE(with_ext.SetExtension(util::StatusProto::message_set_extension, inner).ok());
  Status cached(&TestNetSpace(), 3, "m");
  // TESTNET maps code 3 to 10; the cached 13 differs from that, so equality after the trip shows
  // that the cached value was sent and restored.
  cached.SetCanonicalCode(kInternal);
  // Code 99 has no name in the canonical space, yet it must come back as 99 and not as unknown.
  for (const Status& st : {New(5, "x"), with_ext, cached, New(99, "")}) {
    util::StatusProto wire = Proto(&st);
    util::StatusProto reread;
    ASSERT_TRUE(reread.ParseFromString(wire.SerializeAsString()));
    EXPECT_TRUE(FromProto(&reread).Equal(st)) << st.String();
  }
}

// ToProto writes the space's own answer, 10 for code 3, and FromProto puts it in the cache. Equal
// then compares 10 with 0 and fails, while ShallowEqual looks only at code and space name.
TEST_F(StatusProtoTest, UncachedSpaceReadsBackWithTheCacheSet) {
  Status st(&TestNetSpace(), 3, "m");
  const util::StatusProto wire = Proto(&st);
  Status back = FromProto(&wire);
  EXPECT_EQ(back.cached_canonical_code(), kAborted);
  EXPECT_FALSE(back.Equal(st));
  EXPECT_TRUE(back.ShallowEqual(st));
}

TEST_F(StatusProtoTest, FromProto) {
  struct Case {
    const char* name;
    const char* text;  // text format of the message
    std::string want;  // String() of the result
    Code want_canonical;
  };
  // The registered space gives 13 where TESTNET itself would give 10, because the wire value is
  // cached. For an unknown space the result's code is the canonical code, 5 here or unknown when
  // absent, and the original 7 survives only in the message text.
  const Case cases[] = {
      {"empty", "", "OK", kOk},
      {"code 0 ignores the rest", "space: \"TESTNET\" message: \"m\"", "OK", kOk},
      {"no space", "code: 5 message: \"x\"", "generic::not_found: x", kNotFound},
      {"generic ignores canonical_code", "code: 5 space: \"generic\" canonical_code: 9", "generic::not_found",
       kNotFound},
      {"registered space", "code: 3 space: \"TESTNET\" canonical_code: 13", "TESTNET::three", kInternal},
      {"unknown space", "code: 7 space: \"nosuch\" canonical_code: 5 message: \"m\"",
       "generic::not_found: invalid status nosuch::7: m", kNotFound},
      {"unknown space, no canonical code", "code: 7 space: \"nosuch\" message: \"m\"",
       "generic::unknown: invalid status nosuch::7: m", kUnknown},
  };
  for (const Case& c : cases) {
    util::StatusProto m;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.text, &m)) << c.name;
    Status st = FromProto(&m);
    EXPECT_EQ(st.String(), c.want) << c.name;
    EXPECT_EQ(st.CanonicalCode(), c.want_canonical) << c.name;
  }
  // A null message reads as the default instance, whose code is 0.
  EXPECT_TRUE(FromProto(nullptr).Equal(Status()));
}

TEST_F(StatusProtoTest, UnknownSpaceKeepsExtensions) {
  util::StatusProto m;
  m.set_code(7);
  m.set_space("nosuch");
  m.mutable_message_set()->MutableExtension(util::StatusProto::message_set_extension)->set_code(1);
  // The extensions are attached after the space is resolved, so the fallback for an unknown space
  // does not lose them.
  EXPECT_TRUE(FromProto(&m).HasExtension(util::StatusProto::message_set_extension));
}

TEST_F(StatusProtoTest, CodeNames) {
  // The named codes have a gap: 17 has no name and gives its digits, while 20 is a named value and
  // so counts as canonical.
  EXPECT_EQ(CodeString(20), "DO_NOT_USE_RESERVED_FOR_FUTURE_EXPANSION_USE_DEFAULT_IN_SWITCH_INSTEAD_");
  EXPECT_EQ(CodeString(17), "17");
  EXPECT_EQ(CodeString(5), "NOT_FOUND");
  EXPECT_EQ(CodeString(Code{-1}), "-1");
  EXPECT_EQ(core::schema::EnumValueName(util::error::UNAUTHENTICATED), "UNAUTHENTICATED");
  EXPECT_TRUE(IsCanonicalCode(20));
  EXPECT_FALSE(IsCanonicalCode(17));
}

TEST_F(StatusProtoTest, SchemasAreRegistered) {
  const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
  // The lookup finds a schema only if its generated file is linked into the program, which is what
  // InitStatusSchemas ensures.
  const google::protobuf::Descriptor* message = pool->FindMessageTypeByName("util.StatusProto");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->file()->name(), "util/task/status.proto");
  EXPECT_EQ(message->FindFieldByNumber(5)->message_type()->full_name(), "proto2.bridge.MessageSet");
  EXPECT_EQ(message->FindFieldByNumber(4), nullptr);
  EXPECT_EQ(message->FindFieldByName("code")->options().GetExtension(datapol::semantic_type),
            datapol::ST_SYSTEM_DIAGNOSTIC_INFO);
  // A message set identifies each item by its extension number, so this number is part of the wire
  // form.
  const google::protobuf::FieldDescriptor* ext =
      pool->FindExtensionByNumber(proto2::bridge::MessageSet::descriptor(), 10071);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->full_name(), "util.StatusProto.message_set_extension");
  const google::protobuf::EnumDescriptor* codes = pool->FindEnumTypeByName("util.error.Code");
  ASSERT_NE(codes, nullptr);
  EXPECT_EQ(codes->file()->name(), "util/task/codes.proto");
  // Codes 0 to 16 make 17 values, and 20 is the eighteenth.
  EXPECT_EQ(codes->value_count(), 18);
}

}  // namespace
}  // namespace status
