// The generated tag key IDs and the edge cases of the stats tag schemas.
#include "stats/numora/proto/tag_schemas.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "core/schema/schema_names.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "stats/numora/proto/key_id.pb.h"
#include "stats/numora/proto/grpclb_data.pb.h"
#include "stats/numora/proto/numora.pb.h"
#include "stats/numora/proto/view.pb.h"
#include "stats/numora/proto/tag_metadata.pb.h"
#include "stats/numora/proto/tag_set.pb.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace stats_numora {
namespace {

using google::protobuf::DescriptorPool;

// Pins down the generated stats schemas: their presence in the descriptor pool, the numbering of
// the key and resource enums, and the exact bytes of selected messages. Tests that look files up
// by path call InitTagSchemas first, while the others work directly on generated classes. The byte
// strings are written by hand, so a changed field number, type or packing shows up as a mismatch
// even when a round trip would still succeed.
TEST(TagSchemasTest, FilesAreInThePoolUnderTheirPaths) {
  InitTagSchemas();
  for (const char* path : {"stats/numora/proto/tag_propagation.proto", "stats/numora/proto/tag_set.proto",
                           "stats/numora/proto/tag_metadata.proto", "stats/numora/proto/key_id.proto"}) {
    EXPECT_NE(DescriptorPool::generated_pool()->FindFileByName(path), nullptr) << path;
  }
  const auto* tag = TagSetProto::descriptor()->FindFieldByName("tag");
  EXPECT_EQ(tag->options().GetExtension(datapol::semantic_type), datapol::ST_IDENTIFYING_ID);
  const auto* metadata = TagMetadata::descriptor();
  // Two ranges are expected because 2 and 12 are reserved separately; numbers between them, such
  // as 8 for allow_propagation_via, are in use.
  EXPECT_EQ(metadata->reserved_range_count(), 2);
  EXPECT_TRUE(metadata->IsReservedNumber(2));
  EXPECT_TRUE(metadata->IsReservedNumber(12));
  EXPECT_TRUE(metadata->FindFieldByName("allow_propagation_via")->is_packed());
  EXPECT_EQ(TagSetProtoWithAdditionalMetadata::descriptor()->FindFieldByName("serialization_time")->message_type()
                ->full_name(),
            "google.protobuf.Timestamp");
}

TEST(TagSchemasTest, GeneratedKeyIds) {
  const auto* key_id = DescriptorPool::generated_pool()->FindEnumTypeByName("stats_numora.key_id_internal.KeyId");
  ASSERT_NE(key_id, nullptr);
  // With 2699 values, each in 0 to 2698 and none repeated, the loop below also proves that the
  // numbering has no gaps.
  ASSERT_EQ(key_id->value_count(), 2699);
  EXPECT_EQ(key_id->value(0)->name(), "UNKNOWN_KEY_ID");
  std::vector<bool> numbered(2699);
  int deprecated = 0;
  for (int i = 0; i < key_id->value_count(); ++i) {
    const auto* value = key_id->value(i);
    // Both bounds are fatal assertions because the number indexes the numbered vector right after
    // them.
    ASSERT_GE(value->number(), 0);
    ASSERT_LT(value->number(), 2699);
    EXPECT_FALSE(numbered[value->number()]) << value->number();
    numbered[value->number()] = true;
    if (value->options().deprecated()) ++deprecated;
    // Name order is checked from index 2, comparing it with index 1, so UNKNOWN_KEY_ID at index 0
    // is exempt: it comes first as the default, not by its name.
    if (i > 1) {
      EXPECT_LT(key_id->value(i - 1)->name(), value->name()) << "declared out of name order";
    }
  }
  EXPECT_EQ(deprecated, 5);
  const std::pair<int, const char*> named[] = {
      {0, "UNKNOWN_KEY_ID"}, {1, "PELLARUSER"}, {2, "PELLARJOB"}, {3, "PELLARCELL"}, {4, "PELLARTASK"},
      {5, "ORIGINATOR"},     {6, "CALLER"},     {7, "METHOD"},    {8, "CID"},        {9, "CIDC"},
      {10, "NIC"},           {11, "RPC"},       {12, "INCOMING_METHOD"}, {13, "OP_STATUS"}};
  for (const auto& [number, name] : named) EXPECT_EQ(core::schema::EnumValueName(key_id, number), name);
  // 2699 is one past the highest declared number, so the lookup falls back to the number's decimal
  // text.
  EXPECT_EQ(core::schema::EnumValueName(key_id, 2699), "2699");
}

TEST(TagSchemasTest, MetadataWireEdgeCases) {
  TagMetadata unset;
  // The getter of an unset enum field answers the default, so only has_key_id tells an absent key
  // from an explicit UNKNOWN_KEY_ID.
  EXPECT_EQ(unset.key_id(), key_id_internal::UNKNOWN_KEY_ID);
  EXPECT_FALSE(unset.has_key_id());

  TagMetadata packed;
  packed.add_allow_propagation_via(TagPropagation::RPC);
  packed.add_allow_propagation_via(TagPropagation::QUEUE);
  // 0x42 is field 8 with wire type 2 (8 * 8 + 2), 0x02 is the payload length, and the last two
  // bytes are RPC (3) and QUEUE (2) in the order they were added.
  EXPECT_EQ(packed.SerializeAsString(), std::string("\x42\x02\x03\x02", 4));

  struct Case {
    const char* name;
    std::string wire;
    std::vector<int> want;
    int unknown;  // undeclared values kept as unknown fields
  };
  // A parser has to accept both encodings of a repeated enum: 0x42 starts one packed run, while
  // 0x40 (field 8, varint) is repeated before each unpacked value. The undeclared value 4 leaves
  // the list and becomes an unknown field, so packed 4, 1 reads as a list of 1 with one unknown
  // field.
  const Case cases[] = {
      {"packed", std::string("\x42\x02\x03\x01", 4), {3, 1}, 0},
      {"unpacked", std::string("\x40\x03\x40\x02", 4), {3, 2}, 0},
      {"undeclared 4 unpacked", std::string("\x40\x04\x40\x03", 4), {3}, 1},
      {"undeclared 4 packed", std::string("\x42\x02\x04\x01", 4), {1}, 1},
  };
  for (const Case& c : cases) {
    TagMetadata read;
    ASSERT_TRUE(read.ParseFromString(c.wire)) << c.name;
    EXPECT_EQ(std::vector<int>(read.allow_propagation_via().begin(), read.allow_propagation_via().end()), c.want)
        << c.name;
    EXPECT_EQ(read.GetReflection()->GetUnknownFields(read).field_count(), c.unknown) << c.name;
  }
}

TEST(ResourceUsageSchemaTest, GeneratedResourceIds) {
  InitTagSchemas();
  EXPECT_NE(DescriptorPool::generated_pool()->FindFileByName("stats/numora/proto/numora.proto"), nullptr);
  const auto* ids = ResourceId_descriptor();
  ASSERT_EQ(ids->value_count(), 285);
  EXPECT_EQ(ids->value(0)->name(), "NONE");
  // As with the key IDs, 285 values in the range 0 to 284 without repeats leave no number unused.
  std::vector<bool> numbered(285);
  int deprecated = 0;
  bool numeric_order = true;
  for (int i = 0; i < ids->value_count(); ++i) {
    const int number = ids->value(i)->number();
    ASSERT_TRUE(number >= 0 && number < 285);
    EXPECT_FALSE(numbered[number]);
    numbered[number] = true;
    if (ids->value(i)->options().deprecated()) ++deprecated;
    // One step down between neighbours is enough to show that declaration order differs from
    // numeric order, so a value's index cannot stand in for its number.
    if (i > 0 && number < ids->value(i - 1)->number()) numeric_order = false;
  }
  EXPECT_EQ(deprecated, 97);
  EXPECT_FALSE(numeric_order);
  const std::pair<const char*, int> generic[] = {{"NONE", 0},   {"CPU", 1},        {"DISK_IO", 2},   {"HTTP_SERVER", 3},
                                                 {"MEMORY", 4}, {"RPC_SERVER", 8}, {"RPC_CLIENT", 9}};
  for (const auto& [name, number] : generic) EXPECT_EQ(ids->FindValueByName(name)->number(), number) << name;
  EXPECT_EQ(ResourceDefinition().id(), NONE) << "the first declared value is the default";
}

TEST(ResourceUsageSchemaTest, RequiredFieldsListsAndOneOfs) {
  struct Case {
    const char* name;
    std::unique_ptr<google::protobuf::Message> message;
  };
  ResourceDefinition without_name;
  without_name.set_id(CPU);
  ResourceDefinition without_id;
  without_id.set_name("n");
  // Each case leaves out a required field; the two partly filled messages are copied to the heap
  // so that the loop can treat every case as a plain Message.
  Case cases[] = {{"BasicUnit without type", std::make_unique<BasicUnit>()},
                  {"ResourceDefinition without name", std::make_unique<ResourceDefinition>(without_name)},
                  {"ResourceDefinition without id", std::make_unique<ResourceDefinition>(without_id)}};
  for (Case& c : cases) {
    EXPECT_FALSE(c.message->IsInitialized()) << c.name;
    // The partial form is used because ordinary serialization expects the required fields to be
    // set.
    const std::string wire = c.message->SerializePartialAsString();
    // New() makes an empty message of the same concrete type, which lets one loop cover different
    // message classes.
    std::unique_ptr<google::protobuf::Message> read(c.message->New());
    // The same bytes fail the full parse, which checks required fields, and pass the partial one,
    // which does not. The failure therefore comes from the missing field and not from malformed
    // input.
    EXPECT_FALSE(read->ParseFromString(wire)) << c.name;
    EXPECT_TRUE(read->ParsePartialFromString(wire)) << c.name;
  }

  ResourceUsageHistogram histogram;
  histogram.add_bucket(1);
  histogram.add_bucket(2);
  // The field is written unpacked: the tag 0x10 (field 2, varint) comes before each of the values
  // 1 and 2.
  EXPECT_EQ(histogram.SerializeAsString(), std::string("\x10\x01\x10\x02", 4));
  ResourceUsageHistogram packed;
  // The packed form, 0x12 with a length of 2, must still be read although the writer never
  // produces it for this field.
  ASSERT_TRUE(packed.ParseFromString(std::string("\x12\x02\x01\x02", 4)));
  EXPECT_EQ(packed.bucket_size(), 2);

  ResourceMeasureDefinition measure;
  measure.mutable_linear_buckets()->set_width(1);
  // Both bucket kinds share a oneof, so touching the explicit one clears the linear one set just
  // before.
  measure.mutable_explicit_buckets()->add_bound(2);
  EXPECT_FALSE(measure.has_linear_buckets());
  EXPECT_EQ(measure.bucket_options_case(), ResourceMeasureDefinition::kExplicitBuckets);
  NumoraDravelInfo info;
  info.mutable_record_usage()->set_resource_id(1);
  // Calling the mutable accessor is enough to select flush_usage and clear record_usage, even
  // though no field inside it is set.
  info.mutable_flush_usage();
  EXPECT_FALSE(info.has_record_usage());
  EXPECT_EQ(info.op_case(), NumoraDravelInfo::kFlushUsage);
}

TEST(ResourceUsageSchemaTest, MessageSetExtensions) {
  InitTagSchemas();
  proto2::bridge::MessageSet set;
  // The three extensions share one set and are told apart by their extension numbers, so each must
  // come back with its own content after the round trip.
  set.MutableExtension(ResourceRecord::message_set_extension)->set_interval(2);
  set.MutableExtension(NumoraCID::message_set_extension)->set_user("u");
  set.MutableExtension(NumoraDravelInfo::message_set_extension)->mutable_flush_usage();
  proto2::bridge::MessageSet read;
  ASSERT_TRUE(read.ParseFromString(set.SerializeAsString()));
  EXPECT_EQ(read.GetExtension(ResourceRecord::message_set_extension).interval(), 2);
  EXPECT_EQ(read.GetExtension(NumoraCID::message_set_extension).user(), "u");
  EXPECT_TRUE(read.GetExtension(NumoraDravelInfo::message_set_extension).has_flush_usage());
  // The extension number is the type ID written in the message set, so changing it would make
  // previously serialized data unreadable as that type.
  EXPECT_EQ(ResourceRecord::message_set_extension.number(), 10956605);
  EXPECT_EQ(NumoraCID::message_set_extension.number(), 24283191);
  EXPECT_EQ(NumoraDravelInfo::message_set_extension.number(), 77214381);
}

TEST(ViewSchemasTest, FilesDefaultsAndUnpackedData) {
  InitTagSchemas();
  for (const char* path : {"stats/numora/proto/view.proto", "stats/numora/proto/builtin_views.proto",
                           "stats/numora/proto/grpclb_data.proto"}) {
    EXPECT_NE(DescriptorPool::generated_pool()->FindFileByName(path), nullptr) << path;
  }
  EXPECT_EQ(TallyzTargetSchemaProto::LabelMapping().type(), TallyzTargetSchemaProto::STRING);
  EXPECT_TRUE(ViewProto::descriptor()->FindFieldByName("resource")->options().deprecated());
  EXPECT_TRUE(ViewProto::descriptor()->IsReservedNumber(13));

  ViewDataProto::TableRow row;
  row.add_data(1);
  row.add_data(2);
  // These are 1.0 and 2.0 as little-endian doubles. The explicit length of 8 is needed because a
  // plain C string would end at the first zero byte.
  const std::string one("\0\0\0\0\0\0\xf0\x3f", 8), two("\0\0\0\0\0\0\0\x40", 8);
  // 0x11 is field 2 with the 64-bit wire type, repeated before each value because the field is
  // unpacked.
  EXPECT_EQ(row.SerializeAsString(), "\x11" + one + "\x11" + two);
  ViewDataProto::TableRow packed;
  // The packed form has one tag, 0x12, and the length 0x10, which is 16 bytes or two doubles.
  ASSERT_TRUE(packed.ParseFromString("\x12\x10" + one + two));
  EXPECT_EQ(packed.data_size(), 2);
}

}  // namespace
}  // namespace stats_numora
