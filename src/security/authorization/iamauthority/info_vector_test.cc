// The IAM authority info record's bytes and the guarded list that copies the
// records into an original authority record.
#include "security/authorization/iamauthority/info_vector.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>
#include <thread>
#include <vector>

#include "security/authorization/iam/iam_authority_info_schema.h"
#include "security/credentials/proto/loggable_original_authority.pb.h"
#include "security/credentials/proto/original_authority.pb.h"
#include "security/credentials/proto/wire_testing.h"
#include "util/status/classify.h"
#include "util/status/code.h"
#include "util/status/status.h"

namespace iamauthority {
namespace {

using security::credentials::OriginalAuthority;
using security::wire_testing::Bytes;
using security::wire_testing::Hex;
using security_iam::IAMAuthorityInfo;

// Encodes as 08 01 (field 1, varint, value 1), the bytes by which the list tests below recognise
// this record.
IAMAuthorityInfo Granted() {
  IAMAuthorityInfo info;
  info.set_success(true);
  return info;
}

// Hex form keeps an entry of no bytes visible: it becomes an empty string and still counts when
// the lists are compared.
std::vector<std::string> Entries(const OriginalAuthority& oa) {
  std::vector<std::string> out;
  for (const std::string& entry : oa.iam_authority_info()) out.push_back(Hex(entry));
  return out;
}

TEST(IAMAuthorityInfoTest, RegisteredWithImplicitPresence) {
  security_iam::InitIAMAuthorityInfoSchema();
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
      "security/authorization/iam/iam_authority_info.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "security/credentials/proto/authenticator.proto");
  ASSERT_EQ(file->message_type_count(), 1);
  EXPECT_EQ(file->message_type(0)->full_name(), "security_iam.IAMAuthorityInfo");

  // Worked bytes: field 2 as a varint has tag 2<<3 = 10, then 01; field 3 is length-delimited, tag
  // 3<<3|2 = 1A, length 02, and holds 08 05 for the id. The empty row gives no bytes because
  // scalars at their default are left out.
  IAMAuthorityInfo reasons;
  reasons.set_data_access_logging_required(true);
  reasons.add_data_access_reasons()->set_kesvane_id(5);
  const struct {
    const char* name;
    IAMAuthorityInfo record;
    const char* bytes;
  } rows[] = {
      {"empty", IAMAuthorityInfo(), ""},
      {"granted", Granted(), "08 01"},
      {"logging required with a reason", reasons, "10 01 1A 02 08 05"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Hex(row.record.SerializeAsString()), row.bytes);
  }
  // The loggable twin reads the same numbers.
  security::credentials::LoggableOriginalAuthority::IAMAuthorityInfo twin;
  // Reads bytes written by the other type, so a field number that differed between the two would
  // show here. The input has no field 1, hence success reads as false.
  ASSERT_TRUE(twin.ParseFromString(Bytes("10 01 1A 02 08 05")));
  EXPECT_FALSE(twin.success());
  EXPECT_TRUE(twin.data_access_logging_required());
  ASSERT_EQ(twin.data_access_reasons_size(), 1);
  EXPECT_EQ(twin.data_access_reasons(0).kesvane_id(), 5);
}

TEST(InfoVectorTest, AppendsAfterTheRecordsEntries) {
  // An empty list has to succeed and keep what the record already holds; "x" is 78 in hex.
  InfoVector none;
  OriginalAuthority untouched;
  untouched.add_iam_authority_info("x");
  EXPECT_TRUE(none.AppendToOriginalAuthority(&untouched).ok());
  EXPECT_EQ(Entries(untouched), std::vector<std::string>{"78"});

  InfoVector list;
  list.Append(Granted());
  // A record with only defaults serializes to nothing yet must still take a place, which is the
  // empty last entry expected below.
  list.Append(IAMAuthorityInfo());
  OriginalAuthority oa;
  oa.add_iam_authority_info("x");
  ASSERT_TRUE(list.AppendToOriginalAuthority(&oa).ok());
  EXPECT_EQ(Entries(oa), (std::vector<std::string>{"78", "08 01", ""}));
  // Each call appends every record again.
  ASSERT_TRUE(list.AppendToOriginalAuthority(&oa).ok());
  EXPECT_EQ(Entries(oa), (std::vector<std::string>{"78", "08 01", "", "08 01", ""}));
}

TEST(InfoVectorTest, AFailedRecordLeavesTheRecordAsItWas) {
  InfoVector list;
  list.Append(Granted());
  list.Append(IAMAuthorityInfo());
  int calls = 0;
  // Fails on the second call, so one record has already been serialized when the error comes. The
  // counter is captured by reference and declared first, so it outlives the replacement.
  auto failing = SerializeRecord().ScopedReplace([&calls](const IAMAuthorityInfo& record) -> core::Result<std::string> {
    if (++calls == 2) return core::New("too large");
    return record.SerializeAsString();
  });
  OriginalAuthority oa;
  oa.add_iam_authority_info("x");
  // Compared after the failure: the first record's bytes must not stay behind, so the append is
  // all or nothing.
  const std::string before = oa.SerializeAsString();
  const core::Error err = list.AppendToOriginalAuthority(&oa);
  ASSERT_TRUE(err);
  EXPECT_EQ(status::CanonicalCode(err), status::kInternal);
  // The error must itself be a status, not merely classify as internal, and must carry the
  // serializer's text after the fixed prefix.
  const auto* st = core::As<status::Status>(err);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code(), status::kInternal);
  EXPECT_EQ(st->msg(), "encountered error when serializing a member of InfoVector: too large");
  EXPECT_EQ(oa.SerializeAsString(), before);
  EXPECT_EQ(calls, 2);
}

TEST(InfoVectorTest, ConcurrentAppendsEachGetTheWholeList) {
  InfoVector list;
  for (int i = 0; i < 3; ++i) {
    IAMAuthorityInfo info;
    // Records 0 and 2 set success and record 1 does not, so the three encodings differ and a
    // changed order would be seen.
    info.set_success(i % 2 == 0);
    // Id 0 is still written, as 08 00 in the first expected string, so this field has presence
    // while success has none.
    info.add_data_access_reasons()->set_kesvane_id(i);
    list.Append(info);
  }
  // Both vectors get their full size before the threads start; each thread then writes only its
  // own slot and needs no lock.
  std::vector<OriginalAuthority> records(8);
  std::vector<core::Error> errors(records.size());
  {
    // The enclosing block ends before the checks because a jthread joins when destroyed, so all
    // slots are filled by the time they are read.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < records.size(); ++i) {
      threads.emplace_back([&, i] { errors[i] = list.AppendToOriginalAuthority(&records[i]); });
    }
  }
  const std::vector<std::string> want = {"08 01 1A 02 08 00", "1A 02 08 01", "08 01 1A 02 08 02"};
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_TRUE(errors[i].ok()) << i;
    EXPECT_EQ(Entries(records[i]), want) << i;
  }
}

}  // namespace
}  // namespace iamauthority
