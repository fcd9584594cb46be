// The raw message through the library's interface, its text form, its
// private descriptor and its view.
#include "net/proto2/protoraw/protoraw.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "base/log/log_init.h"

namespace protoraw {
namespace {

// A duplicate field 1, fields out of number order (2 before 1), and a
// length that runs past the end.
const std::string kDuplicate("\x08\x01\x08\x02", 4);
// Tag 0x10 is field 2 and 0x08 is field 1, both varints: field 2 = 5, then field 1 = 1.
const std::string kOutOfOrder("\x10\x05\x08\x01", 4);
// Tag 0x0a announces field 1 with 5 bytes, but only "ab" follows.
const std::string kMalformed("\x0a\x05\x61\x62", 4);

TEST(MessageTest, RoundTripsByteForByte) {
  // The 2000 bytes of 0xff form a varint that never ends; they survive because parsing does not
  // decode.
  for (const std::string& bytes : {kDuplicate, kOutOfOrder, kMalformed, std::string(2000, '\xff')}) {
    Message m;
    ASSERT_TRUE(m.ParseFromString(bytes));
    EXPECT_EQ(m.ByteSizeLong(), bytes.size());
    EXPECT_EQ(m.SerializeAsString(), bytes);
    EXPECT_EQ(m.Bytes(), bytes);
  }
  Message empty;
  EXPECT_EQ(empty.ByteSizeLong(), 0u);
  EXPECT_EQ(empty.SerializeAsString(), "");
  EXPECT_EQ(NewMessage(kOutOfOrder).SerializeAsString(), kOutOfOrder);
}

TEST(MessageTest, MergesAppend) {
  Message a(kDuplicate), b(kOutOfOrder);
  // MergeFromString keeps the existing bytes, whereas ParseFromString further down clears them
  // first.
  ASSERT_TRUE(a.MergeFromString(b.Raw));
  EXPECT_EQ(a.Raw, kDuplicate + kOutOfOrder);
  Message c(kDuplicate);
  c.CheckTypeAndMergeFrom(b);
  EXPECT_EQ(c.Raw, kDuplicate + kOutOfOrder);
  Merge(c, nullptr);
  EXPECT_EQ(c.Raw, kDuplicate + kOutOfOrder);
  ASSERT_TRUE(c.ParseFromString(kMalformed));
  EXPECT_EQ(c.Raw, kMalformed) << "a parse replaces";
  Unmarshal(kDuplicate, c, /*merge=*/true);
  EXPECT_EQ(c.Raw, kMalformed + kDuplicate);
  // The old bytes are cleared and the new ones dropped, so nothing remains.
  Unmarshal(kDuplicate, c, /*merge=*/false, /*discardUnknown=*/true);
  EXPECT_EQ(c.Raw, "");
  EXPECT_TRUE(c.IsInitialized());
}

TEST(MessageTest, Text) {
  Message malformed;
  ASSERT_TRUE(malformed.ParseFromString(kMalformed));
  EXPECT_EQ(String(&malformed), "\"\\n\\x05ab\"");
  // The appended bytes open group 3 (0x1b), hold field 1 = 1 and close group 3 (0x1c), which
  // covers matched nesting.
  const Message wellFormed(kDuplicate + kOutOfOrder + std::string("\x1b\x08\x01\x1c", 4));
  EXPECT_EQ(String(&wellFormed), "");
  EXPECT_EQ(String(nullptr), "<nil>");
  const Message empty;
  EXPECT_EQ(String(&empty), "");
  const Message quoted(std::string("\t\"", 2));
  EXPECT_EQ(String(&quoted), "\"\\t\\\"\"");
  // In order: a group left open, a group end without a start, a tag without its value, the
  // unassigned wire type 6, and field number 0.
  for (const std::string& bad : {std::string("\x1b\x08\x01", 3), std::string("\x1c", 1), std::string("\x08", 1),
                                 std::string("\x0e", 1), std::string("\x00\x01", 2)}) {
    const Message m(bad);
    EXPECT_NE(String(&m), "") << "malformed " << bad.size();
  }
  // A value of each wire type that ends exactly at the end of the data is
  // whole; one byte less is not.
  const std::pair<const char*, std::string> kLastValues[] = {
      {"varint", std::string("\x08\x96\x01", 3)},
      {"fixed64", "\x09" + std::string(8, 'x')},
      {"length-delimited", std::string("\x0a\x02" "ab", 4)},
      {"group", std::string("\x0b\x08\x01\x0c", 4)},
      {"fixed32", "\x0d" + std::string(4, 'x')},
  };
  for (const auto& [type, bytes] : kLastValues) {
    const Message whole(bytes);
    EXPECT_EQ(String(&whole), "") << type;
    // Without its last byte the group stays open, and the varint ends on 0x96, whose top bit
    // promises another byte.
    const Message cut(bytes.substr(0, bytes.size() - 1));
    EXPECT_TRUE(String(&cut).starts_with('"')) << type << ": " << String(&cut);
  }
}

TEST(DescriptorTest, PrivatePool) {
  const google::protobuf::Descriptor* d = Descriptor();
  ASSERT_NE(d, nullptr);
  // The last 8 characters are exactly ".Message", which leaves the package part unchecked here.
  EXPECT_EQ(d->full_name().substr(d->full_name().size() - 8), ".Message");
  EXPECT_EQ(d->field_count(), 0);
  EXPECT_EQ(d->oneof_decl_count(), 0);
  EXPECT_EQ(d->extension_range_count(), 0);
  EXPECT_EQ(d->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  // Finding the name here would mean the descriptor had reached the process-wide pool.
  EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(d->full_name()), nullptr);
  EXPECT_EQ(Type::Descriptor(), d);
  // GetTypeName assembles its text from constants, so it has to be held equal to the descriptor's
  // name.
  EXPECT_EQ(Message().GetTypeName(), d->full_name());
}

TEST(ViewTest, NoFields) {
  EXPECT_TRUE(Type::Zero().IsValid());
  EXPECT_EQ(Type::Zero().GetUnknown(), "");
  Message m(kDuplicate);
  View v(&m);
  EXPECT_EQ(v.GetUnknown(), kDuplicate);
  // The view writes through its pointer, so the change shows in `m` itself.
  v.SetUnknown(kOutOfOrder);
  EXPECT_EQ(m.Raw, kOutOfOrder);
  int visited = 0;
  v.Range([&](auto&&...) { ++visited; });
  EXPECT_EQ(visited, 0);
}

TEST(ViewDeathTest, FieldAccessEndsTheProcess) {
  // Borrowed from another message, since the raw one has no fields to offer.
  const google::protobuf::FieldDescriptor* fd = google::protobuf::FileDescriptorProto::descriptor()->field(0);
  // Null is enough: WhichOneof ends the process without looking at its argument.
  const google::protobuf::OneofDescriptor* od = nullptr;
  Message m;
  View v(&m);
  // The statement runs in a child process, so logging is brought up inside it.
  EXPECT_DEATH(
      {
        logging::InitLog();
        v.Get(fd);
      },
      "invalid field descriptor");
  EXPECT_DEATH(
      {
        logging::InitLog();
        v.WhichOneof(od);
      },
      "invalid oneof descriptor");
}

}  // namespace
}  // namespace protoraw
