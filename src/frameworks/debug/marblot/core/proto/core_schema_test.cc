// The Marblot core schemas: one-ofs, explicit presence, wire order and sizes,
// strings that are not UTF-8, the request extension in a message set, enum
// text forms, options, JSON names, and registration.
#include "frameworks/debug/marblot/core/proto/core_schema.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "core/schema/schema_names.h"
#include <google/protobuf/util/message_differencer.h>

#include "frameworks/debug/marblot/core/proto/data_id.pb.h"
#include "frameworks/debug/marblot/core/proto/legacy_request_metadata.pb.h"
#include "frameworks/debug/marblot/core/proto/marblot_entry.pb.h"
#include "frameworks/debug/marblot/core/proto/request_extension.pb.h"
#include "frameworks/debug/marblot/core/proto/request_metadata.pb.h"
#include "frameworks/debug/marblot/core/proto/severity.pb.h"
#include "frameworks/debug/marblot/core/proto/trace_owner.pb.h"
#include "frameworks/debug/marblot/core/proto/tracer_metadata.pb.h"
#include "frameworks/debug/marblot/core/proto/tracing_state.pb.h"
#include "security/narv/l2/internal/securewrapper/multihop_clients/boundary_proxy.pb.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace marblot {
namespace {

using google::protobuf::DescriptorPool;

// Takes ints so that a wire image can be written as hex, decimal and character literals side by
// side. Each is narrowed to one char, so 0xff becomes a single byte, and zeros are kept because
// they are appended one at a time rather than read from a C string.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

// The two one-ofs are checked through their side effects. Setting quillop_id clears aldune_id
// because both belong to the user_id one-of, while setting wendril_user lands in secondary_user_id
// and must leave the 9 in place.
TEST(MarblotCoreSchemas, TraceOwnerOneofsAreIndependent) {
  core::TraceOwner owner;
  owner.set_aldune_id(7);
  owner.set_quillop_id(9);
  EXPECT_FALSE(owner.has_aldune_id());
  EXPECT_EQ(owner.user_id_case(), core::TraceOwner::kQuillopId);
  owner.set_wendril_user("w");
  EXPECT_EQ(owner.quillop_id(), 9u);
  EXPECT_EQ(owner.secondary_user_id_case(), core::TraceOwner::kWendrilUser);
  EXPECT_FALSE(owner.has_user_consent_token());
}

// A field that was set to its default must still be written, and one that was never set must not
// be. The expected bytes pin field numbers and wire types as well, so renumbering a field or
// changing its type breaks this test even when the accessors still work.
TEST(MarblotCoreSchemas, ExplicitPresenceOnTheWire) {
  core::TraceOwner owner;
  EXPECT_EQ(owner.SerializeAsString(), "");
  owner.set_user_consent_token("");
  EXPECT_TRUE(owner.has_user_consent_token());
  // 0x12 is field 2 with wire type 2 (2 * 8 + 2 = 18), followed by a length of zero: an empty
  // string that is present.
  EXPECT_EQ(owner.SerializeAsString(), Bytes({0x12, 0x00}));

  core::TracerMetadata zero;
  zero.set_trace_id(0);
  // 0x09 is field 1 with wire type 1, a fixed 64-bit value, so a zero id still takes eight bytes
  // after the tag.
  EXPECT_EQ(zero.SerializeAsString(), Bytes({0x09, 0, 0, 0, 0, 0, 0, 0, 0}));

  // Declared with end_time_micro fourth; encoded in field-number order.
  core::TracerMetadata all;
  // Each integer equals its own field number, which makes a swapped field visible in the bytes.
  // The end time is set before system and name, yet its tag 0x31 (6 * 8 + 1 = 49) has to come
  // last.
  all.set_trace_id(1);
  all.set_span_id(2);
  all.set_start_time_micro(3);
  all.set_end_time_micro(6);
  all.set_system("s");
  all.set_name("n");
  EXPECT_EQ(all.SerializeAsString(), Bytes({0x09, 1, 0, 0, 0, 0, 0, 0, 0,  //
                                            0x11, 2, 0, 0, 0, 0, 0, 0, 0,  //
                                            0x19, 3, 0, 0, 0, 0, 0, 0, 0,  //
                                            0x22, 1, 's', 0x2a, 1, 'n',    //
                                            0x31, 6, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(MarblotCoreSchemas, StringsThatAreNotUtf8RoundTrip) {
  // Field 4 (0x22) holding one byte, 0xff, which can't occur in UTF-8. Parsing would fail here if
  // the field enforced UTF-8, and the second check shows that the byte isn't replaced on the way
  // out.
  const std::string wire = Bytes({0x22, 0x01, 0xff});
  core::TracerMetadata parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  EXPECT_EQ(parsed.system(), "\xff");
  EXPECT_EQ(parsed.SerializeAsString(), wire);
}

TEST(MarblotCoreSchemas, EnumTextsAndJsonNames) {
  EXPECT_EQ(::core::schema::EnumValueName(static_cast<LogSeverity>(45)), "TRACE");
  // A number without a declared name falls back to its decimal text, so 35 prints as "35" where 45
  // prints as "TRACE".
  EXPECT_EQ(::core::schema::EnumValueName(static_cast<LogSeverity>(35)), "35");
  // value(1) is an index in declaration order, not a number: the second declared value is the one
  // numbered 14.
  EXPECT_EQ(DataIDType::Type_descriptor()->value(1)->number(), 14);
  EXPECT_EQ(DataIDType::Type_descriptor()->value(1)->name(), "MARBLOT_TEST");
  const std::pair<const google::protobuf::Descriptor*, const char*> fields[] = {
      {core::TracerMetadata::descriptor(), "startTimeMicro"},
      {core::TracerMetadata::descriptor(), "endTimeMicro"},
      {core::TraceOwner::descriptor(), "userConsentToken"},
      {core::DataID::descriptor(), "accessTag"},
  };
  for (const auto& [type, json] : fields) {
    bool found = false;
    // The fields are scanned by their JSON name, so the test depends on neither their position nor
    // their C++ spelling.
    for (int i = 0; i < type->field_count(); ++i) found |= type->field(i)->json_name() == json;
    EXPECT_TRUE(found) << json;
  }
}

TEST(MarblotCoreSchemas, RequestRecordsKeepWhatWasSet) {
  // Reading an unset field gives 0 without marking it present, so only has_token_format can tell
  // an absent format from an explicit zero.
  RequestExtensionProto ext;
  EXPECT_EQ(ext.token_format(), 0);
  EXPECT_FALSE(ext.has_token_format());
  // The field takes plain integers, so a format outside the named ones has to survive a round
  // trip. A reader can then report the number it received.
  ext.set_token_format(7);
  RequestExtensionProto parsed;
  ASSERT_TRUE(parsed.ParseFromString(ext.SerializeAsString()));
  EXPECT_EQ(parsed.token_format(), 7);

  core::RequestMetadata metadata;
  metadata.set_state(core::TRACING_STATE_UNSPECIFIED);
  EXPECT_TRUE(metadata.has_state());
  // 0x10 is field 2 as a varint (2 * 8 + 0 = 16), and the zero after it is the unspecified state,
  // written because it was set explicitly.
  EXPECT_EQ(metadata.SerializeAsString(), Bytes({0x10, 0x00}));

  proto2::bridge::MessageSet set;
  set.MutableExtension(RequestExtensionProto::message_set_extension)->set_token("t");
  const std::string wire = set.SerializeAsString();
  // The prefix is the message-set framing: 0x0b opens the item group, 0x10 introduces the type id,
  // four varint bytes carry it and 0x1a introduces the message bytes. Taking the low seven bits of
  // f2 8f a3 3a, least significant first, gives 114 + 1920 + 573440 + 121634816 = 122210290, the
  // extension's number.
  EXPECT_EQ(wire.substr(0, 7), Bytes({0x0b, 0x10, 0xf2, 0x8f, 0xa3, 0x3a, 0x1a}));
  proto2::bridge::MessageSet decoded;
  ASSERT_TRUE(decoded.ParseFromString(wire));
  ASSERT_TRUE(decoded.HasExtension(RequestExtensionProto::message_set_extension));
  EXPECT_EQ(decoded.GetExtension(RequestExtensionProto::message_set_extension).token(), "t");
}

TEST(MarblotCoreSchemas, EntryRecords) {
  core::TracerConnection connection;
  connection.mutable_parent()->set_trace_id(1);
  // Calling the mutable accessor is enough to select no_parent, and that drops the parent filled
  // in just before. No field of the empty message needs to be set.
  connection.mutable_no_parent();
  EXPECT_FALSE(connection.has_parent());
  EXPECT_EQ(connection.parent_info_case(), core::TracerConnection::kNoParent);

  core::MarblotEntry zero;
  zero.set_micro_timestamp(0);
  EXPECT_TRUE(zero.has_micro_timestamp());
  EXPECT_EQ(zero.SerializeAsString(), Bytes({0x10, 0x00}));

  core::MarblotEntry entry;
  // The entry nests a one-field user and a streamed payload several levels deep, so the comparison
  // after decoding covers submessages and repeated fields together.
  entry.mutable_current_user()->mutable_aldune_user()->set_user_id(42);
  core::RPCStream* stream = entry.mutable_payload()->mutable_rpc_payload()->add_request_stream();
  stream->mutable_payload()->set_proto_bytes("abc");
  stream->set_micro_timestamp(5);
  core::MarblotEntry decoded;
  ASSERT_TRUE(decoded.ParseFromString(entry.SerializeAsString()));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(entry, decoded));
}

TEST(MarblotCoreSchemas, RequestAndEntryEnumTexts) {
  EXPECT_EQ(::core::schema::EnumValueName(core::RPCMetadata::STRONG_PRIVACY_AND_INTEGRITY),
            "STRONG_PRIVACY_AND_INTEGRITY");
  // The number 3 and the named constant must give the same text, which ties the name to its wire
  // value.
  EXPECT_EQ(::core::schema::EnumValueName(static_cast<core::RPCMetadata::SecurityLevel>(3)),
            "STRONG_PRIVACY_AND_INTEGRITY");
  EXPECT_EQ(::core::schema::EnumValueName(static_cast<core::TracingState>(100)), "TRACING_STATE_DISABLED");
  // 3 has no name among the tracing states, so it prints as digits, whereas 100 is the declared
  // number of the disabled state.
  EXPECT_EQ(::core::schema::EnumValueName(static_cast<core::TracingState>(3)), "3");
  EXPECT_EQ(::core::schema::EnumValueName(static_cast<core::RPCMetadata::Direction>(2)), "OUTGOING");
}

TEST(MarblotCoreSchemas, RequestOptionsThroughDescriptors) {
  // The extension is declared inside a message, so its full name includes that message's name. The
  // lookup goes through the generated pool by text, as reflective code would do it.
  const google::protobuf::FieldDescriptor* ext = DescriptorPool::generated_pool()->FindExtensionByName(
      "marblot.RequestExtensionProto.message_set_extension");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->number(), 122210290);
  // Custom options are read back through the extension that defines them, which works only with
  // that option's generated header included.
  EXPECT_TRUE(ext->options().GetExtension(boundary_proxy::proto_modifier::alteration).remove_entirely());
  const google::protobuf::Descriptor* identity = core::LegacyRequestMetadata::Identity::descriptor();
  EXPECT_EQ(identity->FindFieldByName("quillop_id")->options().GetExtension(datapol::semantic_type), 1001);
  EXPECT_EQ(identity->FindFieldByName("aldune_id")->options().GetExtension(datapol::semantic_type), 1105);
  EXPECT_EQ(core::DebugSettingsExtension::MESSAGE_SET_EXTENSION, 157792538);
  // This message carries the extension number as a constant but declares no extension of its own.
  EXPECT_EQ(core::DebugSettingsExtension::descriptor()->extension_count(), 0);
}

TEST(MarblotCoreSchemas, FilesAreRegisteredAfterTheirImports) {
  // The schemas are registered before the pool is queried, and the lookups below go by path and
  // name rather than through generated types.
  InitCoreSchemas();
  const std::pair<const char*, const char*> files[] = {
      {"frameworks/debug/marblot/core/proto/processor_behavior.proto", "marblot"},
      {"frameworks/debug/marblot/core/proto/data_id_type.proto", "marblot"},
      {"frameworks/debug/marblot/core/proto/label.proto", "marblot.core"},
      {"frameworks/debug/marblot/core/proto/data_id.proto", "marblot.core"},
      {"frameworks/debug/marblot/core/proto/severity.proto", "marblot"},
      {"frameworks/debug/marblot/core/proto/source_code_location.proto", "marblot"},
      {"frameworks/debug/marblot/core/proto/trace_owner.proto", "marblot.core"},
      {"frameworks/debug/marblot/core/proto/tracer_metadata.proto", "marblot.core"},
      {"frameworks/debug/marblot/core/proto/request_extension.proto", "marblot"},
      {"frameworks/debug/marblot/core/proto/tracing_state.proto", "marblot.core"},
      {"frameworks/debug/marblot/core/proto/request_metadata.proto", "marblot.core"},
      {"frameworks/debug/marblot/core/proto/legacy_request_metadata.proto", "marblot.core"},
      {"frameworks/debug/marblot/core/proto/marblot_entry.proto", "marblot.core"},
  };
  for (const auto& [path, package] : files) {
    const google::protobuf::FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(path);
    // A missing file ends the test here, before the null descriptor is dereferenced for its
    // package.
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(file->package(), package) << path;
  }
  const google::protobuf::FileDescriptor* data_id =
      DescriptorPool::generated_pool()->FindFileByName("frameworks/debug/marblot/core/proto/data_id.proto");
  // The count is asserted before indexing, since dependency(i) is valid only below
  // dependency_count(). The indexes follow the order of the import statements, so reordering
  // imports fails the checks that follow.
  ASSERT_EQ(data_id->dependency_count(), 2);
  EXPECT_EQ(data_id->dependency(0)->name(), "frameworks/debug/marblot/core/proto/data_id_type.proto");
  EXPECT_EQ(data_id->dependency(1)->name(), "frameworks/debug/marblot/core/proto/label.proto");
  const google::protobuf::FileDescriptor* entry =
      DescriptorPool::generated_pool()->FindFileByName("frameworks/debug/marblot/core/proto/marblot_entry.proto");
  ASSERT_EQ(entry->dependency_count(), 8);
  EXPECT_EQ(entry->dependency(6)->name(), "security/credentials/proto/principal.proto");
  EXPECT_EQ(entry->dependency(7)->name(), "util/task/status.proto");
  // Nested messages are found by their dotted path through the enclosing messages, such as
  // ProcessorID.Uint128 inside LegacyRequestMetadata.
  for (const char* name : {"marblot.core.MarblotEntry", "marblot.core.TracerConnection.NoParent",
                           "marblot.core.LegacyRequestMetadata.ProcessorID.Uint128", "marblot.RequestExtensionProto",
                           "marblot.core.RequestMetadata", "marblot.core.NumoraServiceTag"}) {
    EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName(name), nullptr) << name;
  }
  EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName("marblot.DummyMessageForFileDescriptorLookup"),
            nullptr);
  EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName("marblot.SourceCodeLocation"), nullptr);
}

}  // namespace
}  // namespace marblot
