// The event identifier and agent metadata schemas as the pool registers them,
// their bytes and required fields, and the log-annotation options read on
// schemas that set them.
#include "logs/eventid/eventid_schema.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>

#include <string>
#include <vector>

#include "base/log/log_init.h"
#include "logs/eventid/eventid.pb.h"
#include "logs/proto/cloud_iam/agent_metadata.pb.h"
#include "logs/proto/cloud_iam/agent_metadata_schema.h"
#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "logs/proto/logs_annotations/logs_annotations_schema.h"
#include "logstest/logs_annotated.pb.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "net/proto2/option_numbers.h"
#include "security/credentials/proto/original_authority_schema.h"
#include "security/credentials/proto/wire_testing.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using security::wire_testing::Bytes;
using security::wire_testing::Imports;
using security::wire_testing::Hex;

// Makes both registration calls before handing out the pool, so a test that looks up names through
// it does not depend on another test having run first.
const DescriptorPool& Pool() {
  eventid::InitEventIdSchema();
  logs::proto::cloud_iam::InitAgentMetadataSchema();
  return *DescriptorPool::generated_pool();
}


TEST(EventIdSchemaTest, FilesAreRegisteredWithTheirImportsAndOptions) {
  const FileDescriptor* eventid = Pool().FindFileByName("logs/eventid/eventid.proto");
  const FileDescriptor* agent = Pool().FindFileByName("logs/proto/cloud_iam/agent_metadata.proto");
  ASSERT_NE(eventid, nullptr);
  ASSERT_NE(agent, nullptr);
  // Imports are compared as ordered lists, so both their set and their order are fixed here.
  EXPECT_EQ(Imports(eventid), (std::vector<std::string>{"net/proto2/bridge/proto/message_set.proto",
                                                       "storage/datapol/annotations/proto/semantic_annotations.proto"}));
  EXPECT_EQ(Imports(agent),
            (std::vector<std::string>{"storage/datapol/annotations/proto/semantic_annotations.proto"}));
  for (const FileDescriptor* file : {eventid, agent}) {
    SCOPED_TRACE(file->name());
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(file->options().GetExtension(datapol::file_vetting_status), "latest");
  }
  EXPECT_EQ(eventid->package(), "");
  // eventid.proto has no package, so its messages are found by bare name. The comparison is by
  // address: the pool must return the descriptor that the generated class uses.
  EXPECT_EQ(Pool().FindMessageTypeByName("EventIdMessage"), EventIdMessage::descriptor());
  EXPECT_EQ(Pool().FindMessageTypeByName("ClientEventIdMessage"), ClientEventIdMessage::descriptor());

  // Extension numbers belong to the message they extend, so the lookup passes MessageSet along
  // with the number. The extension itself is declared inside EventIdMessage, which is why that
  // name prefixes it.
  const auto* item = Pool().FindExtensionByNumber(proto2::bridge::MessageSet::descriptor(), 4156379);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->full_name(), "EventIdMessage.message_set_extension");
  EXPECT_EQ(item->message_type(), EventIdMessage::descriptor());

  const auto& server_ip = EventIdMessage::descriptor()->FindFieldByName("server_ip")->options();
  EXPECT_EQ(server_ip.GetExtension(datapol::semantic_type), datapol::ST_IP_ADDRESS);
  EXPECT_TRUE(server_ip.GetExtension(datapol::qualifier).is_velmor());
  const auto* agent_name = logs::proto::cloud_iam::AgentMetadata::descriptor()->FindFieldByName("agent_name");
  EXPECT_EQ(agent_name->number(), 2);
  EXPECT_EQ(agent_name->options().GetExtension(datapol::semantic_type), datapol::ST_VELMOR_OPERATIONAL_DATA);
  EXPECT_EQ(security::wire_testing::ReservedNumbers(logs::proto::cloud_iam::AgentMetadata::descriptor()),
            std::vector<int>{1});
}

TEST(EventIdSchemaTest, TravelsInAMessageSet) {
  // Called for the registration alone; the returned pool is not needed.
  Pool();
  proto2::bridge::MessageSet set;
  EventIdMessage* id = set.MutableExtension(EventIdMessage::message_set_extension);
  id->set_time_usec(1);
  id->set_server_ip(2);
  id->set_process_id(3);
  // 0B and 0C open and close group 1. After tag 10, the varint DB D7 FD 01 is 4156379, the
  // extension number. 1A 0C announces a payload of 12 bytes: 08 01 for the time, then tags 15 and
  // 1D, each followed by four little-endian bytes holding 2 and 3.
  const std::string want = "0B 10 DB D7 FD 01 1A 0C 08 01 15 02 00 00 00 1D 03 00 00 00 0C";
  EXPECT_EQ(Hex(set.SerializeAsString()), want);
  proto2::bridge::MessageSet back;
  ASSERT_TRUE(back.ParseFromString(Bytes(want)));
  ASSERT_TRUE(back.HasExtension(EventIdMessage::message_set_extension));
  const EventIdMessage& read = back.GetExtension(EventIdMessage::message_set_extension);
  EXPECT_EQ(read.time_usec(), 1);
  EXPECT_EQ(read.server_ip(), 2u);
  EXPECT_EQ(read.process_id(), 3u);
}

TEST(EventIdSchemaTest, RequiredFields) {
  Pool();
  EventIdMessage partial;
  partial.set_time_usec(1);
  partial.set_server_ip(2);
  EXPECT_FALSE(partial.IsInitialized());
  // The error string lists just the missing required fields, so the two that were set do not
  // appear.
  EXPECT_EQ(partial.InitializationErrorString(), "process_id");

  // The same partial message on the wire: time 1 and address 2, with no process id. The ordinary
  // parse rejects it for the missing required field, while the partial parse accepts it and keeps
  // the two values that were read.
  const std::string bytes = Bytes("08 01 15 02 00 00 00");
  EventIdMessage complete;
  EXPECT_FALSE(complete.ParseFromString(bytes));
  EventIdMessage kept;
  ASSERT_TRUE(kept.ParsePartialFromString(bytes));
  EXPECT_EQ(kept.time_usec(), 1);
  EXPECT_EQ(kept.server_ip(), 2u);
  EXPECT_FALSE(kept.has_process_id());

  ClientEventIdMessage client;
  client.mutable_base()->set_server_ip(2);
  client.mutable_base()->set_process_id(3);
  // The check descends into the submessage: base is present, but it lacks its time, so the outer
  // message counts as incomplete until that is set.
  EXPECT_FALSE(client.IsInitialized());
  client.mutable_base()->set_time_usec(1);
  EXPECT_TRUE(client.IsInitialized());

  const EventIdMessage& none = EventIdMessage::default_instance();
  EXPECT_EQ(none.time_usec(), 0);
  EXPECT_EQ(none.server_ip(), 0u);
  EXPECT_EQ(none.process_id(), 0u);
  // Reading an unset submessage returns the shared default instance, so the addresses are equal
  // and nothing is allocated.
  EXPECT_EQ(&ClientEventIdMessage::default_instance().base(), &EventIdMessage::default_instance());
}

TEST(EventIdSchemaTest, LogAnnotationOptionsOnTheirExtendees) {
  Pool();
  // The file loop below looks up loggable_original_authority.proto by name, so that schema has to
  // be registered along with the annotations.
  security::credentials::InitLoggableOriginalAuthoritySchema();
  logs_proto::InitLogsAnnotationsSchema();
  const auto* record = logstest::EncryptedRecord::descriptor();
  // One number, a bool on fields and a string on messages.
  const auto& field_options = record->FindFieldByName("secret")->options();
  EXPECT_TRUE(field_options.GetExtension(logs_proto::is_encrypted));
  EXPECT_EQ(record->options().GetExtension(logs_proto::field_encryption_key_name), "k");
  constexpr int kNumber = proto2::option_numbers::kLogsIsEncrypted;
  // Extension numbers need to be unique only within one extended message. FieldOptions and
  // MessageOptions can therefore both use kNumber with different types, and a lookup has to say
  // which of them it means.
  EXPECT_EQ(Pool().FindExtensionByNumber(google::protobuf::FieldOptions::descriptor(), kNumber)->type(),
            google::protobuf::FieldDescriptor::TYPE_BOOL);
  EXPECT_EQ(Pool().FindExtensionByNumber(google::protobuf::MessageOptions::descriptor(), kNumber)->type(),
            google::protobuf::FieldDescriptor::TYPE_STRING);
  EXPECT_EQ(Pool().FindExtensionByName("logs_proto.is_encrypted")->containing_type(),
            google::protobuf::FieldOptions::descriptor());
  EXPECT_EQ(Pool().FindExtensionByName("logs_proto.field_encryption_key_name")->containing_type(),
            google::protobuf::MessageOptions::descriptor());

  // The rows cover three states: option absent, set to false and set to true. The value reads
  // false in the first two, so only the presence check separates them.
  const struct {
    const char* file;
    bool present;
    bool value;
  } files[] = {
      {"logs/eventid/eventid.proto", false, false},
      {"logstest/logs_annotated.proto", true, false},
      {"security/credentials/proto/loggable_original_authority.proto", true, true},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    const FileDescriptor* file = Pool().FindFileByName(f.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->options().HasExtension(logs_proto::file_not_used_for_logging_except_enums), f.present);
    EXPECT_EQ(file->options().GetExtension(logs_proto::file_not_used_for_logging_except_enums), f.value);
  }

  // An identifier kind outside the closed enum stays an unknown field.
  const std::string bytes = Bytes("E0 B2 EA 52 E7 07");
  google::protobuf::FieldOptions options;
  ASSERT_TRUE(options.ParseFromString(bytes));
  EXPECT_FALSE(options.HasExtension(logs_proto::id_type));
  // Since the field was never set, reading it gives the enum's default instead of 999.
  EXPECT_EQ(options.GetExtension(logs_proto::id_type), logs_proto::LOGSID_NONE);
  const auto& unknown = options.GetReflection()->GetUnknownFields(options);
  ASSERT_EQ(unknown.field_count(), 1);
  // The first four bytes are the tag, 21713708 << 3 with wire type 0, and E7 07 is the varint 999
  // (103 + 7 * 128). Serializing the options again must reproduce all six bytes, so the
  // unrecognized value is not lost.
  EXPECT_EQ(unknown.field(0).number(), proto2::option_numbers::kLogsIdType);
  EXPECT_EQ(unknown.field(0).varint(), 999u);
  EXPECT_EQ(options.SerializeAsString(), bytes);
}

TEST(EventIdSchemaTest, AgentMetadataBytes) {
  Pool();
  logging::InitLog();
  using logs::proto::cloud_iam::AgentMetadata;
  AgentMetadata named;
  named.set_agent_name("x");
  // 12 is field 2 with a length prefix, 01 is the length and 78 is the letter x.
  EXPECT_EQ(Hex(named.SerializeAsString()), "12 01 78");

  AgentMetadata reserved;
  ASSERT_TRUE(reserved.ParseFromString(Bytes("0A 01 78")));
  EXPECT_FALSE(reserved.has_agent_name());
  // 0A is the length-prefixed tag of field 1, which is reserved. The value stays out of agent_name
  // and is written back unchanged.
  EXPECT_EQ(reserved.GetReflection()->GetUnknownFields(reserved).field(0).number(), 1);
  EXPECT_EQ(Hex(reserved.SerializeAsString()), "0A 01 78");

  // FF and FE cannot occur in valid UTF-8, yet a proto2 string must accept them and return them
  // unchanged. Stderr is captured around both the parse and the write, to show that neither prints
  // a libprotobuf message.
  testing::internal::CaptureStderr();
  AgentMetadata raw;
  const bool parsed = raw.ParseFromString(Bytes("12 02 FF FE"));
  const std::string written = raw.SerializeAsString();
  const std::string err = testing::internal::GetCapturedStderr();
  // Asserted only after the capture has ended, because a fatal failure returns from the test at
  // once and would leave stderr redirected.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(raw.agent_name(), "\xff\xfe");
  EXPECT_EQ(Hex(written), "12 02 FF FE");
  EXPECT_EQ(err.find("[libprotobuf"), std::string::npos) << err;
}

}  // namespace
