// Wire forms, defaults, presence and registration of the tracing schemas.
#include "perftools/tracing/proto/tracing_schemas.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "core/schema/schema_names.h"
#include "net/base/qos.pb.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "perftools/tracing/proto/annotation_value.pb.h"
#include "perftools/tracing/proto/channel_id.pb.h"
#include "perftools/tracing/proto/rpc_trace_info.pb.h"
#include "perftools/tracing/proto/rpc_traced_request.pb.h"
#include "perftools/tracing/proto/source_location.pb.h"
#include "perftools/tracing/proto/span_link.pb.h"
#include "perftools/tracing/proto/tracecontext.pb.h"
#include "perftools/tracing/proto/tracerecord.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using perftools::tracing::channels::ChannelIDValues;

// Pins down what other readers and writers of the tracing messages depend on: exact wire bytes,
// default values, required fields, enum aliases, reserved numbers and the registered names. The
// fixture registers the schemas before each test, so InitTracingSchemas has to accept repeated
// calls in one process. The encoding tests build a message, compare its bytes and in several cases
// parse them back. The descriptor tests read the declarations through reflection, and the last one
// searches the process-wide pool by name and by extension number.
class TracingSchemasTest : public testing::Test {
 protected:
  void SetUp() override { perftools::tracing::InitTracingSchemas(); }
};

// Taking int lets one list mix numbers above 127 with characters such as 'k' without a narrowing
// error. Appending byte by byte keeps the zeros.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

TEST_F(TracingSchemasTest, ChannelAndAnnotationEntriesAreGroups) {
  TraceRecord record;
  // Both ids are set before serialising, as a record that lacks a required field is not complete;
  // see RequiredFieldsAreChecked.
  record.set_rpc_id(1);
  record.set_global_id(2);
  TraceRecord::ChannelEntry* channel = record.add_channelentry();
  channel->set_channel_id(4);
  channel->add_annotationentry()->set_key("k");

  // The first two parts are fields 1 and 2 as fixed64, little-endian. Then 0x4B opens group 9,
  // 0x55 is field 10 as fixed32 holding 4, and 0x5B opens group 11. DA 01 is the two-byte tag 218,
  // field 27 with a length (27 * 8 + 2), and 0x5C and 0x4C close the groups, the inner one first.
  const std::string expected =
      Bytes({0x09, 1, 0, 0, 0, 0, 0, 0, 0}) + Bytes({0x11, 2, 0, 0, 0, 0, 0, 0, 0}) +
      Bytes({0x4B, 0x55, 4, 0, 0, 0, 0x5B, 0xDA, 0x01, 1, 'k', 0x5C, 0x4C});
  EXPECT_EQ(record.SerializeAsString(), expected);

  TraceRecord decoded;
  ASSERT_TRUE(decoded.ParseFromString(expected));
  // Guards the indexed access below, which needs an entry to exist.
  ASSERT_EQ(decoded.channelentry_size(), 1);
  EXPECT_EQ(decoded.channelentry(0).annotationentry(0).key(), "k");
}

TEST_F(TracingSchemasTest, Int32ListIsExpandedNotPacked) {
  perftools::tracing::AnnotationValue value;
  value.mutable_int32_list()->add_value(1);
  value.mutable_int32_list()->add_value(2);
  // Tag 0x08 is repeated before each value. A packed list would be 0x0A, the length 2, then 1 and
  // 2.
  EXPECT_EQ(value.int32_list().SerializeAsString(), Bytes({0x08, 1, 0x08, 2}));
}

TEST_F(TracingSchemasTest, TraceRecordRidesInAMessageSet) {
  proto2::bridge::MessageSet set;
  // MutableExtension adds the record to the set if it is absent and returns a pointer owned by the
  // set.
  TraceRecord* record = set.MutableExtension(TraceRecord::message_set_extension);
  record->set_rpc_id(7);
  record->set_global_id(8);
  const std::string wire = set.SerializeAsString();
  // The type id FE F0 F2 02 is the varint for 6076542, the first extension number looked up in
  // FilesAndExtensionsAreInTheProcessPool. Just the first seven bytes are compared, as the
  // payload's length and content follow.
  EXPECT_EQ(wire.substr(0, 7), Bytes({0x0B, 0x10, 0xFE, 0xF0, 0xF2, 0x02, 0x1A}));

  proto2::bridge::MessageSet decoded;
  ASSERT_TRUE(decoded.ParseFromString(wire));
  // Finding a typed extension shows that the parser knew the number; an unregistered one would end
  // up among the unknown fields.
  ASSERT_TRUE(decoded.HasExtension(TraceRecord::message_set_extension));
  EXPECT_EQ(decoded.GetExtension(TraceRecord::message_set_extension).rpc_id(), 7u);
}

TEST_F(TracingSchemasTest, StringsAreNotCheckedAsText) {
  TraceRecord record;
  record.set_rpc_id(1);
  record.set_global_id(2);
  // The byte 0xFF cannot occur in valid UTF-8, so a parser that checked text would reject or
  // report this name.
  record.set_name("\xFF");
  const std::string wire = record.SerializeAsString();
  TraceRecord decoded;
  ASSERT_TRUE(decoded.ParseFromString(wire));
  EXPECT_EQ(decoded.name(), "\xFF");
  // Serialising again must give the same bytes, which shows that the name was neither replaced nor
  // repaired on the way.
  EXPECT_EQ(decoded.SerializeAsString(), wire);
}

// A getter on an unset field returns the default declared in the schema, which is not zero for
// several of these. Changing such a default changes what existing records without the field mean.
TEST_F(TracingSchemasTest, DefaultsOfUnsetFields) {
  const TraceRecord record;
  EXPECT_EQ(record.trace_mask(), 1);
  EXPECT_EQ(record.span_type(), TraceRecord::SPAN_UNKNOWN);
  // The deprecated fields are read through reflection, as their accessors are
  // marked deprecated.
  const google::protobuf::Reflection* reflection = record.GetReflection();
  EXPECT_EQ(reflection->GetDouble(record, TraceRecord::descriptor()->FindFieldByName("trace_period")), 1024.0);
  EXPECT_EQ(reflection->GetEnumValue(record, TraceRecord::descriptor()->FindFieldByName("span_id_version")),
            TraceRecord::SPAN_ID_VERSION_SAME_FOR_CLIENT_SERVER);
  EXPECT_EQ(perftools::tracing::ChildSpanLink().child_trace_system(), perftools::tracing::DRAVEL);
  EXPECT_EQ(perftools::tracing::ParentSpanLink().parent_trace_system(), perftools::tracing::DRAVEL);
  EXPECT_EQ(perftools::tracing::RPCClientRequestInfo().flags(), 1);
  EXPECT_EQ(perftools::tracing::RPCServerResponseInfo().flags(), 1);
  EXPECT_EQ(net_base::qos::TrafficClassValue().value(), net_base::qos::BE1);

  const perftools::tracing::RPCTracedRequest traced;
  EXPECT_EQ(traced.parent_span_id(), 0u);
  // Reading a default does not make the field present, so nothing is written.
  EXPECT_EQ(traced.SerializeAsString(), "");

  perftools::tracing::SourceLocation location;
  // The order matters: name and hash belong to one oneof, so setting the hash clears the name,
  // which then reads as empty.
  location.set_name("file.cc");
  location.set_hash(9);
  EXPECT_EQ(location.path_case(), perftools::tracing::SourceLocation::kHash);
  EXPECT_EQ(location.name(), "");
}

TEST_F(TracingSchemasTest, RequiredFieldsAreChecked) {
  TraceRecord record;
  record.set_global_id(2);
  // rpc_id is the one missing here, as setting it below completes the record.
  EXPECT_FALSE(record.IsInitialized());
  record.set_rpc_id(1);
  EXPECT_TRUE(record.IsInitialized());
  // The check goes down into nested messages, so an empty channel entry makes the whole record
  // incomplete. The error text gives the path with the entry's index.
  record.add_channelentry();
  EXPECT_FALSE(record.IsInitialized());
  EXPECT_EQ(record.InitializationErrorString(), "channelentry[0].channel_id");

  perftools::tracing::TraceContextProto context;
  context.set_trace_id(1);
  context.set_trace_mask(1);
  perftools::tracing::TraceContextProto decoded;
  // The partial calls skip the check for required fields, so an incomplete message can make the
  // round trip and then be tested with IsInitialized.
  ASSERT_TRUE(decoded.ParsePartialFromString(context.SerializePartialAsString()));
  EXPECT_FALSE(decoded.IsInitialized());
  // With span_id set the ordinary calls succeed, which shows that parent_span_id is optional; it
  // reads as 0.
  context.set_span_id(2);
  ASSERT_TRUE(decoded.ParseFromString(context.SerializeAsString()));
  EXPECT_EQ(decoded.parent_span_id(), 0u);

  perftools::tracing::ChildSpanLink link;
  link.set_child_trace_id(1);
  perftools::tracing::ChildSpanLink link_decoded;
  ASSERT_TRUE(link_decoded.ParsePartialFromString(link.SerializePartialAsString()));
  EXPECT_FALSE(link_decoded.IsInitialized());
  // The text names the missing fields, so child_span_id alone means that the link needs nothing
  // else.
  EXPECT_EQ(link_decoded.InitializationErrorString(), "child_span_id");
}

// Some numbers have two names. Looking up a number must give the channel's name, while parsing
// must accept the alias as well: 0 gives TEXT_CHANNEL, and RESERVED_MIN parses to 0.
TEST_F(TracingSchemasTest, ChannelNamesAndAliases) {
  const struct {
    int number;
    const char* name;
  } cases[] = {
      {0, "TEXT_CHANNEL"},
      {127, "COLLECTOR_CHANNEL"},
      {200, "REQUESTZ_ACTIVE_CLIENT_CHANNEL"},
      {1073741824, "LEGACY_CHANNEL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::schema::EnumValueName(ChannelIDValues::Values_descriptor(), c.number), c.name);
  }
  ChannelIDValues::Values value;
  ASSERT_TRUE(ChannelIDValues::Values_Parse("RESERVED_MIN", &value));
  EXPECT_EQ(value, 0);
  ASSERT_TRUE(ChannelIDValues::Values_Parse("RESERVED_MAX", &value));
  EXPECT_EQ(value, 127);
  const google::protobuf::EnumDescriptor* values = ChannelIDValues::Values_descriptor();
  // Without this option protoc rejects an enum in which two names share a number.
  EXPECT_TRUE(values->options().allow_alias());
  EXPECT_TRUE(values->IsReservedNumber(2));
  EXPECT_TRUE(values->IsReservedNumber(6));
  // 7 lies just past the reserved 6, so this catches a reserved range that reaches one too far.
  EXPECT_FALSE(values->IsReservedNumber(7));
}

TEST_F(TracingSchemasTest, DeclarationsReadThroughTheDescriptors) {
  const google::protobuf::Descriptor* record = TraceRecord::descriptor();
  // A reserved number cannot be given to a new field, so data written with a former field is not
  // misread.
  for (int number : {3, 4, 5, 6, 7, 8, 12, 19, 20, 25, 31, 35, 58}) {
    EXPECT_TRUE(record->IsReservedNumber(number)) << number;
  }
  EXPECT_TRUE(TraceRecord::ChannelEntry::AnnotationEntry::descriptor()->IsReservedNumber(12));
  for (const char* name : {"grandparent_span_id", "sampling_probability", "trace_period", "is_leaf", "error",
                           "span_id_version"}) {
    EXPECT_TRUE(record->FindFieldByName(name)->options().deprecated()) << name;
  }
  // A counterpart to the loop above: it shows that the option is set per field and not on the
  // whole message.
  EXPECT_FALSE(record->FindFieldByName("trace_mask")->options().deprecated());
  const google::protobuf::Descriptor* parent = perftools::tracing::ParentSpanLink::descriptor();
  EXPECT_TRUE(parent->IsReservedNumber(6));
  EXPECT_TRUE(parent->IsReservedName("parent_owner"));
  // The enum comes from another package, so the full name shows that the field uses that shared
  // type and not a local copy.
  EXPECT_EQ(perftools::tracing::RPCClientResponseInfo::descriptor()
                ->FindFieldByName("rcvd_traffic_class")
                ->enum_type()
                ->full_name(),
            "net_base.qos.TrafficClass");
  EXPECT_EQ(perftools::tracing::RPCServerRequestInfo::descriptor()
                ->FindFieldByName("rcvd_traffic_class")
                ->enum_type()
                ->full_name(),
            "net_base.qos.TrafficClass");
}

TEST_F(TracingSchemasTest, FilesAndExtensionsAreInTheProcessPool) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // Pairs a schema file with messages that it must declare. Some names have no package prefix, as
  // TraceRecord lies outside any package.
  const struct {
    const char* file;
    std::vector<const char*> names;
  } files[] = {
      {"net/base/qos.proto", {"net_base.qos.TrafficClassValue"}},
      {"perftools/tracing/proto/tracerecord.proto",
       {"TraceRecord", "TraceRecord.ChannelEntry", "TraceRecord.ChannelEntry.AnnotationEntry",
        "TraceRecord.AnnotationsLocation", "EncryptedAnnotationPlaceholder"}},
      {"perftools/tracing/proto/local_trace_record.proto", {"perftools.tracing.LocalTraceRecord"}},
      {"perftools/tracing/proto/tracecontext.proto", {"perftools.tracing.TraceContextProto"}},
      {"perftools/tracing/proto/rpc_trace_info.proto",
       {"perftools.tracing.RPCFlags", "perftools.tracing.RPCClientRequestInfo",
        "perftools.tracing.RPCServerProcessingInfo", "perftools.tracing.RPCClientResponseInfo",
        "perftools.tracing.RPCServerRequestInfo", "perftools.tracing.RPCServerResponseInfo",
        "perftools.tracing.RPCStreamingResponseInfo"}},
      {"perftools/tracing/proto/span_link.proto",
       {"perftools.tracing.ChildSpanLink", "perftools.tracing.ParentSpanLink"}},
      {"perftools/tracing/proto/annotation_value.proto",
       {"perftools.tracing.AnnotationValue", "perftools.tracing.AnnotationValue.Int32List"}},
      {"perftools/tracing/proto/source_location.proto", {"perftools.tracing.SourceLocation"}},
      {"perftools/tracing/proto/channel_id.proto", {"perftools.tracing.channels.ChannelIDValues"}},
      {"perftools/tracing/proto/rpc_traced_request.proto", {"perftools.tracing.RPCTracedRequest"}},
  };
  for (const auto& f : files) {
    const google::protobuf::FileDescriptor* file = pool->FindFileByName(f.file);
    // Stops at the first missing file and names it, as the comparison below needs the descriptor.
    ASSERT_NE(file, nullptr) << f.file;
    for (const char* name : f.names) {
      const google::protobuf::Descriptor* message = pool->FindMessageTypeByName(name);
      ASSERT_NE(message, nullptr) << name;
      // A pool holds one descriptor per file, so comparing pointers is enough to show that the
      // message is declared there.
      EXPECT_EQ(message->file(), file) << name;
    }
  }
  EXPECT_NE(pool->FindEnumTypeByName("perftools.tracing.TraceSystem"), nullptr);
  EXPECT_NE(pool->FindEnumTypeByName("net_base.qos.TrafficClass"), nullptr);

  const google::protobuf::Descriptor* message_set = proto2::bridge::MessageSet::descriptor();
  // The extensions share the simple name message_set_extension, each inside its own message, so
  // the number is what tells them apart here.
  for (int number : {6076542, 444581584, 14610079, 6120541, 6128373, 6131050, 6145233, 6815927, 13616823,
                     13768969}) {
    const google::protobuf::FieldDescriptor* extension = pool->FindExtensionByNumber(message_set, number);
    ASSERT_NE(extension, nullptr) << number;
    EXPECT_EQ(extension->name(), "message_set_extension");
  }
}

}  // namespace
