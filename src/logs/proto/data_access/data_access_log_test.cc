// The data-access log record as the pool registers it: its fields, required
// fields, defaults, one-of, unpacked repeated fields and the numbers it keeps
// as unknown fields. Deprecated fields are reached through reflection only.
#include "logs/proto/data_access/data_access_schemas.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <memory>
#include <string>
#include <vector>

#include "logs/eventid/eventid.pb.h"
#include "logs/proto/data_access/data_access_log.pb.h"
#include "net/proto2/options.h"
#include "security/credentials/proto/principal.pb.h"
#include "security/credentials/proto/wire_testing.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace security::data_access {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using security::wire_testing::Bytes;
using security::wire_testing::DeclaredNumbers;
using security::wire_testing::Encode;

// Each test calls this first, and those that work only with the generated classes drop the result,
// since registration is what they need.
const Descriptor* Log() {
  InitDataAccessLogSchema();
  proto2::InitOptions();
  return DataAccessLogProto::descriptor();
}

// The condition is a pointer to a FieldDescriptor member function, such as is_required, and is
// called on each field in turn. Names come back in declaration order, so expected lists must
// follow the schema and not the alphabet.
std::vector<std::string> Names(const Descriptor* type, bool (FieldDescriptor::*test)() const) {
  std::vector<std::string> out;
  for (int i = 0; i < type->field_count(); ++i) {
    if ((type->field(i)->*test)()) out.push_back(type->field(i)->name());
  }
  return out;
}

// Deprecation is a field option and not a member function of FieldDescriptor, so Names cannot take
// it as a condition and the caller runs its own loop.
bool IsDeprecated(const FieldDescriptor* field) { return field->options().deprecated(); }

// A record with the five required fields, each complete.
DataAccessLogProto Complete() {
  DataAccessLogProto log;
  // Calling the mutable accessor is enough to mark the submessage as present, even though it stays
  // empty.
  log.mutable_caller_id();
  log.set_action("read");
  log.set_success(DataAccessLogProto::SUCCESS);
  log.set_accessing_process_name("p");
  // event_id has required fields of its own. Without its process_id, for example, the whole record
  // counts as incomplete, as RequiredFields shows.
  log.mutable_event_id()->set_time_usec(1);
  log.mutable_event_id()->set_server_ip(2);
  log.mutable_event_id()->set_process_id(3);
  return log;
}

TEST(DataAccessLogTest, RegisteredFileAndFields) {
  const Descriptor* log = Log();
  const auto* file = log->file();
  EXPECT_EQ(file->name(), "logs/proto/data_access/data_access_log.proto");
  EXPECT_EQ(file->options().GetExtension(datapol::file_vetting_status), "latest");
  int messages = 0;
  int enums = 0;
  // Walks the nested types with an explicit stack. Only enums declared inside messages are added
  // up; file-level enums are not part of the total.
  std::vector<const Descriptor*> stack;
  for (int i = 0; i < file->message_type_count(); ++i) stack.push_back(file->message_type(i));
  while (!stack.empty()) {
    const Descriptor* d = stack.back();
    stack.pop_back();
    ++messages;
    enums += d->enum_type_count();
    for (int i = 0; i < d->nested_type_count(); ++i) stack.push_back(d->nested_type(i));
  }
  EXPECT_EQ(messages, 12);
  EXPECT_EQ(enums, 10);
  EXPECT_NE(google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName(
                "security.data_access.DataAccessLogProto.LurrowInternalData.ReconstructionStage.Status"),
            nullptr);

  const std::vector<int> order = {6,  32, 30, 3,  31, 10, 38, 46, 39, 49, 47, 43, 44, 45, 16, 4,  26, 1,  13, 33,
                                  37, 27, 5,  36, 34, 35, 56, 54, 8,  25, 7,  17, 21, 14, 19, 28, 42, 53, 22, 52,
                                  15, 40, 41, 23, 50, 2,  9,  11, 12, 20, 24, 29, 18, 55, 58, 57, 59, 9099};
  EXPECT_EQ(DeclaredNumbers(log), order);
  // For two booleans, != means exactly one is true. Each number from 1 to 59 must be either a
  // field or reserved, so dropping a field without reserving its number fails here. 9099 lies
  // outside this run and is checked by name below.
  for (int n = 1; n <= 59; ++n) {
    EXPECT_TRUE((log->FindFieldByNumber(n) != nullptr) != log->IsReservedNumber(n)) << n;
  }
  EXPECT_TRUE(log->IsReservedNumber(48));
  EXPECT_TRUE(log->IsReservedNumber(51));
  EXPECT_EQ(log->FindFieldByNumber(9099)->name(), "ptoken");
  EXPECT_EQ(Names(log, &FieldDescriptor::is_required),
            (std::vector<std::string>{"caller_id", "action", "success", "accessing_process_name", "event_id"}));

  const struct {
    const Descriptor* type;
    std::vector<std::string> deprecated;
  } deprecated[] = {
      {log,
       {"sensitivity_of_log_records", "sensitivity_of_resource", "authenticator_type", "authenticator_description",
        "deprecated_usage", "loggable_authenticator", "caller_chosen_jobname", "primary_role"}},
      {DataAccessLogProto::AppSpecificData::descriptor(), {"deprecated_requested_token_scope"}},
      {ResourceId::descriptor(), {"semantic_type", "user_id", "customer_id"}},
  };
  for (const auto& d : deprecated) {
    std::vector<std::string> got;
    for (int i = 0; i < d.type->field_count(); ++i) {
      if (IsDeprecated(d.type->field(i))) got.push_back(d.type->field(i)->name());
    }
    // Compares the complete list for each type, so newly deprecating a field, or lifting a
    // deprecation, needs a change to the table.
    EXPECT_EQ(got, d.deprecated) << d.type->full_name();
  }
  EXPECT_EQ(DeclaredNumbers(ResourceId::descriptor()), (std::vector<int>{1, 3, 5, 6, 7, 2, 4}));

  const auto* handler = DataAccessLogProto::DalHandler_descriptor();
  // The count must hold before the values are indexed. They run from 0 to 24 without a gap, which
  // makes 25 the first undeclared number; UnknownNumbersAreKept relies on that.
  ASSERT_EQ(handler->value_count(), 25);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(handler->value(i)->number(), i);
  EXPECT_EQ(handler->value(0)->name(), "DAL_HANDLER_UNKNOWN");

  const Descriptor* app = DataAccessLogProto::AppSpecificData::descriptor();
  // Slot 2 and slots 4 to 42 make 1 + 39 = 40, which agrees with one range per slot. 3 is left
  // out, and 43 is just past the end.
  EXPECT_EQ(app->extension_range_count(), 40);
  EXPECT_TRUE(app->IsExtensionNumber(2));
  for (int n = 4; n <= 42; ++n) EXPECT_TRUE(app->IsExtensionNumber(n)) << n;
  EXPECT_FALSE(app->IsExtensionNumber(3));
  EXPECT_FALSE(app->IsExtensionNumber(43));
  for (int i = 0; i < app->extension_range_count(); ++i) {
    const auto decl = proto2::ReadOptions(*app->extension_range(i)).metadata();
    EXPECT_FALSE(decl.name().empty()) << app->extension_range(i)->start;
    EXPECT_FALSE(decl.type().empty()) << app->extension_range(i)->start;
  }
}

TEST(DataAccessLogTest, Annotations) {
  const Descriptor* log = Log();
  const struct {
    const Descriptor* type;
    const char* field;
    datapol::SemanticType semantic;
    bool velmor;
  } fields[] = {
      {log, "query", datapol::ST_IDENTIFYING_ID, false},
      {log, "request_url", datapol::ST_IDENTIFYING_ID, false},
      {log, "tool_commandline", datapol::ST_IDENTIFYING_ID, false},
      {log, "caller_hostname", datapol::ST_NETWORK_ENDPOINT, false},
      {log, "error_message", datapol::ST_DEBUG_INFO, true},
      {DataAccessLogProto::RelatedEventSummary::descriptor(), "last_time_usec", datapol::ST_TIMESTAMP, true},
      {ResourceId::descriptor(), "customer_id", datapol::ST_CUSTOMER_ID, false},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(f.field);
    const auto& options = f.type->FindFieldByName(f.field)->options();
    EXPECT_EQ(options.GetExtension(datapol::semantic_type), f.semantic);
    // When a field has no qualifier, GetExtension returns an empty one, so false covers both a
    // missing qualifier and one that leaves is_velmor unset.
    EXPECT_EQ(options.GetExtension(datapol::qualifier).is_velmor(), f.velmor);
  }
  // query carries a second annotation next to the semantic type checked in the table: its field
  // details add exactly one more type.
  const auto& query = log->FindFieldByName("query")->options().GetExtension(datapol::field_details);
  ASSERT_EQ(query.semantic_type_size(), 1);
  EXPECT_EQ(query.semantic_type(0), datapol::ST_PERSONAL_DATA);
  EXPECT_EQ(log->FindFieldByName("request_url")->options().GetExtension(datapol::data_format), datapol::DF_URL);
}

TEST(DataAccessLogTest, RequiredFields) {
  Log();
  EXPECT_TRUE(Complete().IsInitialized());
  for (const char* name : {"caller_id", "action", "success", "accessing_process_name", "event_id"}) {
    SCOPED_TRACE(name);
    DataAccessLogProto log = Complete();
    // Clearing by name through reflection lets one loop handle five fields of different types.
    log.GetReflection()->ClearField(&log, log.GetDescriptor()->FindFieldByName(name));
    EXPECT_FALSE(log.IsInitialized());
    // The error string lists the paths of the missing required fields, so equality with the name
    // shows that nothing else is missing.
    EXPECT_EQ(log.InitializationErrorString(), name);
    DataAccessLogProto parsed;
    // The partial serializer skips the check for required fields, which is how an incomplete
    // record can be written at all. The same bytes are refused by the strict parser and accepted
    // by the partial one, so the missing field, not malformed data, causes the refusal.
    EXPECT_FALSE(parsed.ParseFromString(log.SerializePartialAsString()));
    EXPECT_TRUE(parsed.ParsePartialFromString(log.SerializePartialAsString()));
  }
  const struct {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*spoil)(DataAccessLogProto&);
  } nested[] = {
      {"related events without last_time_usec", [](DataAccessLogProto& l) { l.mutable_related_events(); }},
      {"resource without scope", [](DataAccessLogProto& l) { l.add_resource_id(); }},
      {"event without process_id", [](DataAccessLogProto& l) { l.mutable_event_id()->clear_process_id(); }},
      {"user without name", [](DataAccessLogProto& l) { l.mutable_caller_id()->mutable_wendril_user(); }},
  };
  for (const auto& n : nested) {
    SCOPED_TRACE(n.name);
    DataAccessLogProto log = Complete();
    n.spoil(log);
    // In these rows the five top-level fields are still present. The check descends into
    // submessages, so an empty one that was merely touched makes the record incomplete if it has a
    // required field of its own.
    EXPECT_FALSE(log.IsInitialized());
    DataAccessLogProto parsed;
    EXPECT_FALSE(parsed.ParseFromString(log.SerializePartialAsString()));
    EXPECT_TRUE(parsed.ParsePartialFromString(log.SerializePartialAsString()));
  }
}

TEST(DataAccessLogTest, DefaultsAndOneOf) {
  Log();
  const DataAccessLogProto empty;
  EXPECT_EQ(empty.action_type(), DataAccessLogProto::UNKNOWN_ACTION_TYPE);
  EXPECT_EQ(empty.process_type(), DataAccessLogProto::UNKNOWN_PROCESS_TYPE);
  // A record without success reads as FAILURE. Only has_success() tells a missing outcome from a
  // recorded failure.
  EXPECT_EQ(empty.success(), DataAccessLogProto::FAILURE);
  EXPECT_FALSE(empty.has_action_type() || empty.has_process_type() || empty.has_success());

  DataAccessLogProto::RelatedEventSummary summary;
  EXPECT_EQ(summary.num_events(), 1);
  EXPECT_FALSE(summary.has_num_events());
  // The default is 1, so a zero has to travel on the wire: 08 00 is field 1 holding 0. If it were
  // left out, the reader would see one event instead of none.
  summary.set_num_events(0);
  summary.set_last_time_usec(9);
  EXPECT_EQ(Encode(summary), "08 00 10 09");
  DataAccessLogProto::RelatedEventSummary back;
  ASSERT_TRUE(back.ParseFromString(Bytes("08 00 10 09")));
  EXPECT_EQ(back.num_events(), 0);

  AuthorizationInfo info;
  info.mutable_iam_authorization_info();
  // Touching the second member is enough to switch the one-of and discard the first, though no
  // value is set in either.
  info.mutable_reconstructed_admin_access_control_authorization_info();
  EXPECT_EQ(info.authorization_detail_case(),
            AuthorizationInfo::kReconstructedAdminAccessControlAuthorizationInfo);
  EXPECT_FALSE(info.has_iam_authorization_info());
}

TEST(DataAccessLogTest, RepeatedScalarsReadBothFormsAndWriteUnpacked) {
  const Descriptor* log = Log();
  DataAccessLogProto codes;
  codes.add_api_scope_code(5);
  codes.add_api_scope_code(7);
  // 90 02 is 0x10 + 2 * 128 = 272, or 34 * 8 + 0: field 34 as a varint. The tag is repeated before
  // each element.
  EXPECT_EQ(Encode(codes), "90 02 05 90 02 07");
  DataAccessLogProto packed;
  // 92 02 is the same field 34 with a length, followed by two bytes holding 5 and 7. Partial
  // parsing is needed because the record lacks its required fields.
  ASSERT_TRUE(packed.ParsePartialFromString(Bytes("92 02 02 05 07")));
  EXPECT_EQ(Encode(packed), "90 02 05 90 02 07");

  // Each field, holding 1 and 2, from its packed and its unpacked bytes.
  const struct {
    const Message& prototype;
    // Unpacked and packed tags differ only in wire type, 0 against 2. In the two semantic_type
    // rows the values are E7 07 = 999 and CC 08 = 1100; each takes two bytes, so the packed length
    // there is 04 and not 02.
    const FieldDescriptor* field;
    const char* unpacked;
    const char* packed;
  } fields[] = {
      {DataAccessLogProto::default_instance(), log->FindFieldByName("dal_handler"), "90 03 01 90 03 02",
       "92 03 02 01 02"},
      {DataAccessLogProto::LurrowInternalData::default_instance(),
       DataAccessLogProto::LurrowInternalData::descriptor()->FindFieldByName("removed_fields"), "50 01 50 02",
       "52 02 01 02"},
      {DataAccessLogProto::FieldMetadata::default_instance(),
       DataAccessLogProto::FieldMetadata::descriptor()->FindFieldByName("semantic_type"), "10 E7 07 10 CC 08",
       "12 04 E7 07 CC 08"},
      {ResourceId::default_instance(), ResourceId::descriptor()->FindFieldByName("semantic_type"),
       "28 E7 07 28 CC 08", "2A 04 E7 07 CC 08"},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(f.field->full_name());
    for (const char* bytes : {f.unpacked, f.packed}) {
      std::unique_ptr<Message> m(f.prototype.New());
      ASSERT_TRUE(m->ParsePartialFromString(Bytes(bytes)));
      EXPECT_EQ(m->GetReflection()->FieldSize(*m, f.field), 2);
      // Whichever form was read, the unpacked form is written, so packed input does not come back
      // byte for byte.
      EXPECT_EQ(Encode(*m), f.unpacked);
    }
  }
}

TEST(DataAccessLogTest, UnknownNumbersAreKept) {
  Log();
  const struct {
    const char* name;
    const Message& prototype;
    const char* bytes;
    // The tags give the numbers: 12 is 2 * 8 + 2, 80 03 is 48 * 8, 90 03 is 50 * 8 and 98 03 is 51
    // * 8. The handler row sends 19 hex, which is 25, one past the last declared handler.
    int unknown;
  } rows[] = {
      {"app-specific payload", DataAccessLogProto::AppSpecificData::default_instance(), "12 00", 2},
      {"handler past the enum", DataAccessLogProto::default_instance(), "90 03 19", 50},
      {"reserved 48", DataAccessLogProto::default_instance(), "80 03 01", 48},
      {"reserved 51", DataAccessLogProto::default_instance(), "98 03 01", 51},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Message> m(row.prototype.New());
    ASSERT_TRUE(m->ParsePartialFromString(Bytes(row.bytes)));
    const auto& unknown = m->GetReflection()->GetUnknownFields(*m);
    // Stops before field(0) is read if the bytes did not end up as exactly one unknown field.
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), row.unknown);
    EXPECT_EQ(Encode(*m), row.bytes);
  }
  DataAccessLogProto handler;
  ASSERT_TRUE(handler.ParsePartialFromString(Bytes("90 03 19")));
  // For a repeated closed enum, an undeclared element is left out of the list, so code that walks
  // the handlers does not see it, although it is written back with the record.
  EXPECT_EQ(handler.dal_handler_size(), 0);
}

}  // namespace
}  // namespace security::data_access
