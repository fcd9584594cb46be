// Message-set wire form, extension ranges and the missing-extension contract.
#include "net/proto2/bridge/message_set.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <google/protobuf/descriptor.pb.h>

#include "proto2test/carried.pb.h"

namespace {

using proto2::bridge::MessageSet;
using proto2test::Carried;
using proto2test::FarCarried;

// The item group of one extension: start group 1, type_id (2), message (3), end.
std::string ItemGroup(std::string type_id_varint, const std::string& message) {
  // A tag byte is the field number shifted left by three plus the wire type, so group 1 opens with
  // 1 * 8 + 3 = 0x0b and closes with 1 * 8 + 4 = 0x0c.
  std::string out = "\x0b";
  // The caller passes type_id already encoded, low seven bits first: 10099 = 78 * 128 + 115, so
  // 115 with the continuation bit gives f3, and 78 gives 4e.
  out += "\x10" + type_id_varint;
  out += '\x1a';
  // The length is written as one byte, which is a valid varint only for messages shorter than 128
  // bytes.
  out += static_cast<char>(message.size());
  out += message;
  out += "\x0c";
  return out;
}

class MessageSetTest : public testing::Test {
 protected:
  // Runs before each test, so the registration is requested several times in one process.
  void SetUp() override { proto2::bridge::InitMessageSet(); }
};

TEST_F(MessageSetTest, EmptySetIsZeroBytesBothWays) {
  MessageSet set;
  EXPECT_EQ(set.SerializeAsString(), "");
  MessageSet parsed;
  ASSERT_TRUE(parsed.ParseFromString(""));
  EXPECT_EQ(parsed.ByteSizeLong(), 0u);
}

TEST_F(MessageSetTest, ExtensionEncodesAsOneItemGroupAndDecodesBack) {
  MessageSet set;
  // The set owns the returned message; the pointer is used again below to produce the expected
  // payload bytes.
  Carried* carried = set.MutableExtension(Carried::message_set_extension);
  carried->set_text("hi");
  carried->set_count(3);

  // 10099 as a varint is f3 4e.
  EXPECT_EQ(set.SerializeAsString(), ItemGroup("\xf3\x4e", carried->SerializeAsString()));

  MessageSet decoded;
  ASSERT_TRUE(decoded.ParseFromString(set.SerializeAsString()));
  ASSERT_TRUE(decoded.HasExtension(Carried::message_set_extension));
  EXPECT_EQ(decoded.GetExtension(Carried::message_set_extension).text(), "hi");
  EXPECT_EQ(decoded.GetExtension(Carried::message_set_extension).count(), 3);
}

// Ordinary field numbers stop at 2^29 - 1 = 536870911 because they share a tag with the wire type.
// A message set carries the number as the type_id value instead, so it can go higher.
TEST_F(MessageSetTest, NumbersAboveTheFieldLimitRoundTrip) {
  MessageSet set;
  set.MutableExtension(FarCarried::message_set_extension)->set_text("far");
  MessageSet decoded;
  ASSERT_TRUE(decoded.ParseFromString(set.SerializeAsString()));
  EXPECT_EQ(decoded.GetExtension(FarCarried::message_set_extension).text(), "far");
}

TEST_F(MessageSetTest, DescriptorAdmitsFourToInt32MaxMinusOne) {
  const google::protobuf::Descriptor* type = MessageSet::descriptor();
  EXPECT_EQ(type->full_name(), "proto2.bridge.MessageSet");
  EXPECT_TRUE(type->options().message_set_wire_format());
  EXPECT_TRUE(type->options().deprecated());
  // Fatal on a mismatch, since the loop below indexes exactly three ranges.
  ASSERT_EQ(type->extension_range_count(), 3);
  // Range ends are exclusive and each range starts where the previous one ends, so 4 to 2147483646
  // is covered without a gap.
  const int kBounds[][2] = {{4, 525000000}, {525000000, 525100000},
                            {525100000, std::numeric_limits<int32_t>::max()}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(type->extension_range(i)->start, kBounds[i][0]) << i;
    EXPECT_EQ(type->extension_range(i)->end, kBounds[i][1]) << i;
  }
}

TEST_F(MessageSetTest, MissingExtensionContract) {
  std::unique_ptr<MessageSet> set;
  EXPECT_FALSE(protolegacyextension::HasExtension(set.get(), Carried::message_set_extension));
  auto absent = protolegacyextension::GetExtension(set.get(), Carried::message_set_extension);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), protolegacyextension::ErrMissing());
  EXPECT_EQ(absent.error().Message(), "proto: missing extension");

  // Writing through the null holder creates the set, which the next assertion confirms.
  protolegacyextension::MutableExtension(set, Carried::message_set_extension)->set_text("x");
  ASSERT_NE(set, nullptr);
  auto present = protolegacyextension::GetExtension(set.get(), Carried::message_set_extension);
  ASSERT_TRUE(present.ok());
  EXPECT_EQ((*present)->text(), "x");

  // The set now exists but holds another extension, the second way to reach ErrMissing.
  auto other = protolegacyextension::GetExtension(set.get(), FarCarried::message_set_extension);
  EXPECT_EQ(other.error(), protolegacyextension::ErrMissing());
}

}  // namespace
