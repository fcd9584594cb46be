// The appliance API schema: what is registered, the option values of its
// service and methods, the service descriptor, the registration log, and the
// encodings of the edge cases.
#include "cloud/rezeza/appliance/qrfe/api/v1alpha1/rezezaappliance_schema.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>

#include "base/velmor/init.h"
#include "cloud/rezeza/appliance/qrfe/api/v1alpha1/rezezaappliance.pb.h"
#include "cloud/rezeza/appliance/qrfe/api/v1alpha1/rezezaappliance.rillet.h"
#include "core/schema/schema_names.h"
#include "java/com/velmor/cloud/zarvik/clientapi/flows/api/proto/data_governance.pb.h"
#include "net/rpc/registry/registry.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"
#include "velmor/api/annotations.pb.h"
#include "velmor/api/visibility.pb.h"
#include "velmor/internal/cloud/control2/annotations.pb.h"
#include "velmor/longrunning/operations.pb.h"

namespace cloud::rezeza::appliance::qrfe::api::v1alpha1 {
namespace {

using google::protobuf::DescriptorPool;
namespace flows = ::java::com::velmor::cloud::zarvik::clientapi::flows::api;
namespace control2 = ::velmor::internal::cloud::control2;

// Checks the appliance API schema from several sides after InitRezezaApplianceSchema has run.
// Descriptor tests read counts and option values from the generated pool, registry tests look the
// service up in the RPC core, and encoding tests compare exact bytes and JSON. The fixture repeats
// the initialisation before each of its tests, so it has to be repeatable. The log test stays
// outside the fixture, because its registration must happen in a child process whose standard
// error is already captured.
constexpr char kFile[] = "cloud/rezeza/appliance/qrfe/api/v1alpha1/rezezaappliance.proto";
constexpr char kFullName[] = "cloud.rezeza.appliance.qrfe.api.v1alpha1.RezezaAppliance";

class RezezaApplianceSchemaTest : public testing::Test {
 protected:
  void SetUp() override {
    InitRezezaApplianceSchema();
  }
};

TEST_F(RezezaApplianceSchemaTest, RegistersTheFileWithItsCounts) {
  const auto* file = DescriptorPool::generated_pool()->FindFileByName(kFile);
  ASSERT_NE(file, nullptr);
  // Starts from the top-level enums. The walk below adds those declared inside messages.
  int messages = 0, nested = 0, map_entries = 0, enums = file->enum_type_count();
  std::vector<const google::protobuf::Descriptor*> pending;
  for (int i = 0; i < file->message_type_count(); ++i) pending.push_back(file->message_type(i));
  // Walks the message tree with an explicit stack. A message is pushed once, either by the loop
  // above or by its parent, and the visiting order does not matter because only totals are kept.
  while (!pending.empty()) {
    const auto* m = pending.back();
    pending.pop_back();
    ++messages;
    enums += m->enum_type_count();
    if (m->containing_type() != nullptr) ++nested;
    if (m->options().map_entry()) ++map_entries;
    for (int i = 0; i < m->nested_type_count(); ++i) pending.push_back(m->nested_type(i));
  }
  EXPECT_EQ(file->message_type_count(), 45);
  // The totals depend on each other: 45 top-level messages plus 18 nested ones make 63, and 9 of
  // the nested ones are entry types generated for map fields. A new map field therefore raises
  // messages, nested and map_entries by one each.
  EXPECT_EQ(messages, 63);
  EXPECT_EQ(nested, 18);
  EXPECT_EQ(map_entries, 9);
  EXPECT_EQ(enums, 18);
  EXPECT_EQ(file->extension_count(), 0);
  // Fatal on mismatch, because the next line takes service 0.
  ASSERT_EQ(file->service_count(), 1);
  EXPECT_EQ(file->service(0)->method_count(), 20);
  EXPECT_EQ(file->enum_type(0)->full_name(), "cloud.rezeza.appliance.qrfe.api.v1alpha1.LinkType");
  EXPECT_EQ(file->options().GetExtension(::datapol::file_vetting_status), "latest");
  for (const char* name : {"cloud.rezeza.appliance.qrfe.api.v1alpha1.OperationMetadata",
                           "cloud.rezeza.appliance.qrfe.api.v1alpha1.Parameter.Value"}) {
    EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName(name), nullptr) << name;
  }
}

TEST_F(RezezaApplianceSchemaTest, ServiceAndMethodOptions) {
  const auto* service = Appliance::descriptor()->file()->FindServiceByName("RezezaAppliance");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->options().GetExtension(control2::frontend).public_operation_metadata_type(),
            "cloud.rezeza.appliance.qrfe.api.v1alpha1.OperationMetadata");

  const auto* get = service->FindMethodByName("GetAppliance");
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get->options().GetExtension(::velmor::api::http).get(),
            "/v1alpha1/{name=projects/*/locations/*/appliances/*}");
  // Reading a oneof member that is not selected gives an empty default, so a handler of another
  // kind would fail this comparison rather than crash.
  EXPECT_EQ(get->options().GetExtension(control2::handler).get_resource().iam_permission(),
            "rezezaappliance.appliances.get");

  const auto* del = service->FindMethodByName("DeleteOrder");
  const auto& handler = del->options().GetExtension(control2::handler);
  // The case is checked first, because the getters below would return defaults if another kind of
  // handler were selected.
  EXPECT_EQ(handler.method_case(), control2::HandlerConfig::kDeleteResource);
  EXPECT_EQ(handler.delete_resource().etag_template(), "{etag}");
  // The backend operation names a method of a different service from the one that carries this
  // option.
  EXPECT_EQ(handler.delete_resource().backend_operation().method_name(), "RezezaApplianceCLHV1Main.DeleteOrder");
  const auto& op = del->options().GetExtension(::velmor::longrunning::operation_info);
  // Empty is written with its package because it lies outside this one, while OperationMetadata
  // and Order are given by their short names. The service option above spells OperationMetadata
  // out in full.
  EXPECT_EQ(op.response_type(), "google.protobuf.Empty");
  EXPECT_EQ(op.metadata_type(), "OperationMetadata");
  EXPECT_EQ(service->FindMethodByName("SubmitOrder")->options().GetExtension(::velmor::longrunning::operation_info)
                .response_type(),
            "Order");

  // The reference points into the options held by the generated pool, which live as long as the
  // process, so no copy is needed.
  const auto& update = service->FindMethodByName("UpdateSavedAddress")->options().GetExtension(control2::handler);
  EXPECT_EQ(update.update_resource().queueing_config().queue_id(), "fifo_queue");
  EXPECT_EQ(update.update_resource().queueing_config().priority(), 10);
  EXPECT_EQ(service->FindMethodByName("GetDownloadLinks")
                ->options()
                .GetExtension(::velmor::api::method_visibility)
                .restriction(),
            "VELMOR_INTERNAL");

  EXPECT_EQ(Appliance::descriptor()->options().GetExtension(flows::flows_data_classification_message).semantic_context(),
            6);
}

TEST_F(RezezaApplianceSchemaTest, ServiceDescriptorUnderBothNames) {
  const rpc::ServiceDesc* short_name = rpc::LookupService("RezezaAppliance");
  ASSERT_NE(short_name, nullptr);
  // Compares pointers: both names must lead to the same descriptor object, not to two equal ones.
  EXPECT_EQ(rpc::LookupService(kFullName), short_name);
  EXPECT_EQ(short_name->Filename, kFile);
  EXPECT_EQ(short_name->FullName, kFullName);
  EXPECT_EQ(short_name->OptionalFields, 1);
  // Fatal on mismatch, because the code below indexes up to entry 19.
  ASSERT_EQ(short_name->Methods.size(), 20u);
  EXPECT_TRUE(short_name->Streams.empty());
  const char* order[] = {"ListAppliances", "GetAppliance", "GetCredential", "GetCredentialMetadata",
                         "CreateAppliance", "UpdateAppliance", "DeleteAppliance", "ListOrders",
                         "GetOrder", "CreateOrder", "UpdateOrder", "DeleteOrder",
                         "ListSavedAddresses", "GetSavedAddress", "CreateSavedAddress", "UpdateSavedAddress",
                         "DeleteSavedAddress", "SubmitOrder", "GetDownloadLinks", "ExportApplianceUserData"};
  // The position of each method is part of the expectation, so inserting or moving one in the
  // schema means updating the list above.
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(short_name->Methods[i].MethodName, order[i]);

  // Entry 11 is DeleteOrder in the order just checked. A method added before it would shift this
  // index.
  const rpc::MethodDesc& del = short_name->Methods[11];
  EXPECT_EQ(del.PackageName, "cloud.rezeza.appliance.qrfe.api.v1alpha1");
  EXPECT_EQ(del.LegacyClientInitialTokens, -1);
  EXPECT_EQ(del.LegacyServerInitialTokens, -1);
  EXPECT_EQ(del.ClientMaxTokens, 16000000);
  EXPECT_EQ(del.ServerMaxTokens, 16000000);
  // 0xF000 has exactly bits 12 to 15 set.
  EXPECT_EQ(del.OptionalFields, 0xF000);
  EXPECT_EQ(del.Deadline, 0);
  EXPECT_FALSE(del.FailFast);
}

TEST_F(RezezaApplianceSchemaTest, ModelTextsAndUndeclaredEnumNumbers) {
  const struct {
    int number;
    const char* text;
  } models[] = {{0, "TYPE_UNSPECIFIED"}, {4, "LA300_STANDALONE"}, {6, "FA_STORAGE_7"},
                {7, "FA_GPU_T4"},        {8, "8"},                {-1, "-1"}};
  // Numbers without a declared name come back in decimal, sign included, so 8 gives "8" and -1
  // gives "-1".
  for (const auto& m : models) EXPECT_EQ(ApplianceModelString(m.number), m.text);

  const struct {
    const google::protobuf::EnumDescriptor* type;
    int number;
    const char* text;
  } cases[] = {
      {OfflineImportFeature::State_descriptor(), 6, "TRANSFERRING"},
      {OfflineImportFeature::State_descriptor(), 8, "8"},
      {Order::State_descriptor(), 5, "FULFILLING"},
      {Order::DatacenterLocation_descriptor(), 3, "SGP"},
      {Order::DatacenterLocation_descriptor(), 7, "7"},
      {LinkType_descriptor(), 2, "2"},
      {Subscription::State_descriptor(), 7, "7"},
  };
  // Number 3 of DatacenterLocation has two names, SGP and SIN, as JsonNamesAndAliases shows. The
  // lookup has to settle on SGP.
  for (const auto& c : cases) EXPECT_EQ(core::schema::EnumValueName(c.type, c.number), c.text);

  // Case numbers of a oneof are field numbers, with 0 meaning that no member is set. Like an
  // undeclared enum number, 5 has no member and comes back as digits.
  const auto* kind = Parameter::Value::descriptor()->FindOneofByName("kind");
  EXPECT_EQ(core::schema::OneofCaseName(kind, 0), "not set");
  EXPECT_EQ(core::schema::OneofCaseName(kind, 2), "int64_value");
  EXPECT_EQ(core::schema::OneofCaseName(kind, 5), "5");
}

TEST_F(RezezaApplianceSchemaTest, EncodingsOfTheEdgeCasesRoundTrip) {
  // Each wire form decodes and re-encodes byte for byte.
  const struct {
    // The default instance serves only as a prototype for New. Tags above 15 need two bytes: 0xf8
    // 0x07 is 0x78 plus 7 times 128, or 1016, which is field 127 as a varint.
    const google::protobuf::Message& prototype;
    std::string wire;
  } cases[] = {
      {Appliance::default_instance(), std::string("\x40\x04", 2)},    // state 4: reserved, kept as a number
      {Appliance::default_instance(), std::string("\x40\x0d", 2)},    // state 13: undeclared
      {Appliance::default_instance(), std::string("\x6a\x00", 2)},    // empty shipment_info
      {Appliance::default_instance(), std::string("\xf8\x07\x01", 3)},  // unknown field 127
      {TransferResults::default_instance(), std::string("\x72\x02\x08\x01", 4)},  // start_time is 14
      {Parameter::Value::default_instance(), std::string("\x1a\x00", 2)},        // empty string_value
      {OfflineImportFeature::default_instance(), std::string("\x10\x07", 2)},    // reserved 2 stays unknown
      {flows::FlowsDataClassification::default_instance(), std::string("\x08\x00", 2)},
  };
  for (const auto& c : cases) {
    std::unique_ptr<google::protobuf::Message> message(c.prototype.New());
    ASSERT_TRUE(message->ParseFromString(c.wire)) << c.prototype.GetTypeName();
    // Covers three kinds of data that could get lost: unknown fields, undeclared enum numbers, and
    // empty or zero values in fields that track presence.
    EXPECT_EQ(message->SerializeAsString(), c.wire) << c.prototype.GetTypeName();
  }

  Appliance appliance;
  ASSERT_TRUE(appliance.ParseFromString(std::string("\x40\x04", 2)));
  EXPECT_EQ(core::schema::EnumValueName(Appliance::State_descriptor(), appliance.state()), "4");
  appliance.Clear();
  // Both values are the defaults of fields without presence, false and number 0, so nothing is
  // written.
  appliance.set_online_enabled(false);
  appliance.set_model(Appliance::TYPE_UNSPECIFIED);
  EXPECT_EQ(appliance.SerializeAsString(), "");
  // A message field tracks presence even when empty, and clearing it is what removes it again.
  appliance.mutable_shipment_info();
  EXPECT_TRUE(appliance.has_shipment_info());
  appliance.clear_shipment_info();
  EXPECT_FALSE(appliance.has_shipment_info());

  Parameter::Value value;
  value.set_double_value(2.5);
  // Choosing another member drops the double, whose getter then returns 0. The false is still
  // written, as tag 0x20 (field 4) and value 0, because a oneof member records that it was set.
  value.set_bool_value(false);
  EXPECT_EQ(value.kind_case(), Parameter::Value::kBoolValue);
  EXPECT_EQ(value.double_value(), 0);
  EXPECT_EQ(value.SerializeAsString(), std::string("\x20\x00", 2));

  flows::FlowsDataClassification unset;
  // Together with the bytes 08 00 in the table above, this shows that an unset context and an
  // explicit zero stay distinct.
  EXPECT_EQ(unset.SerializeAsString(), "");
  EXPECT_FALSE(unset.has_semantic_context());
}

TEST_F(RezezaApplianceSchemaTest, JsonNamesAndAliases) {
  Order order;
  // SIN is accepted on input and yields the same number as SGP.
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(R"({"datacenterLocation":"SIN"})", &order).ok());
  EXPECT_EQ(order.datacenter_location(), Order::SGP);
  Appliance appliance;
  (*appliance.mutable_self_serve_flow_step_finished())[3] = true;
  appliance.set_at_secure_customer_location(true);
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(appliance, &json).ok());
  // The output follows the schema's field order, not the order of the two assignments. The integer
  // map key 3 becomes the text "3", since JSON object keys are strings, and fields at their
  // defaults are left out.
  EXPECT_EQ(json, R"({"atSecureCustomerLocation":true,"selfServeFlowStepFinished":{"3":true}})");

  const struct {
    const google::protobuf::Descriptor* message;
    const char* field;
    const char* json_name;
  } names[] = {
      {CreateSavedAddressRequest::descriptor(), "saved_address_id", "savedAddressId"},
      {UpdateOrderRequest::descriptor(), "allow_missing", "allowMissing"},
      {SubmitOrderRequest::descriptor(), "validate_only", "validateOnly"},
      {OperationMetadata::descriptor(), "requested_cancellation", "requestedCancellation"},
      {ListAppliancesResponse::descriptor(), "next_page_token", "nextPageToken"},
  };
  for (const auto& n : names) EXPECT_EQ(n.message->FindFieldByName(n.field)->json_name(), n.json_name);
  const struct {
    const char* extension;
    const char* json_name;
  } extensions[] = {
      {"flows_data_classification_field", "flowsDataClassificationField"},
      {"flows_data_classification_message", "flowsDataClassificationMessage"},
      {"is_flows_dg_annotation", "isFlowsDgAnnotation"},
  };
  for (const auto& e : extensions) {
    // Finds the extensions by full name in the pool, which also shows that their file was
    // registered along with this schema.
    const auto* found = DescriptorPool::generated_pool()->FindExtensionByName(
        std::string("java.com.velmor.cloud.zarvik.clientapi.flows.api.") + e.extension);
    ASSERT_NE(found, nullptr) << e.extension;
    EXPECT_EQ(found->json_name(), e.json_name);
  }
}

// The child process of the log tests: runs Init with `verbosity`, the process
// log on standard error captured into a file, and answers whether the two
// registration records of this service appear, short name first.
bool LogsRegistrations(const char* verbosity) {
  std::FILE* captured = std::tmpfile();
  // Redirects the descriptor itself, so writes that bypass stdio are captured as well. It is not
  // restored, which is why this function belongs in a child process.
  dup2(fileno(captured), STDERR_FILENO);
  // Registration runs before Init has seen the flags, so its records must still reach the log by
  // the time Init returns, and must follow the level given there.
  InitRezezaApplianceSchema();
  // argv needs writable characters, so the arguments live in named strings that outlast the call
  // to Init.
  std::string program = "rezezaappliance_schema_test", level = verbosity, to_stderr = "--logtostderr";
  char* argv[] = {program.data(), level.data(), to_stderr.data(), nullptr};
  velmor::Init(3, argv);
  std::fflush(stderr);
  // The duplicated descriptor shares its file position with the stream, so after logging it stands
  // at the end and reading would find nothing.
  std::rewind(captured);
  std::string text;
  for (int ch; (ch = std::fgetc(captured)) != EOF;) text += static_cast<char>(ch);
  // The opening quote keeps this pattern from matching the record of the full name, which ends in
  // the same word. The search stops after the comma and leaves the rest of the record open.
  const size_t first = text.find("RegisterServiceDesc(\"RezezaAppliance\", ");
  const size_t second = text.find(std::string("RegisterServiceDesc(\"") + kFullName + "\", ");
  return first != std::string::npos && second != std::string::npos && first < second;
}

TEST(RegistrationLogDeathTest, RecordsBothNamesAtVerbosityThreeOnly) {
  // This style runs the test program afresh for the child, so registrations made by earlier tests
  // are not carried over and the records are produced again.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The exit code carries the answer out of the child, and the empty pattern accepts whatever it
  // printed. _Exit ends it without running exit handlers or static destructors.
  EXPECT_EXIT(std::_Exit(LogsRegistrations("--v=3") ? 0 : 1), testing::ExitedWithCode(0), "");
  // At level 2 the function must answer false, which it does as soon as either record is absent.
  EXPECT_EXIT(std::_Exit(LogsRegistrations("--v=2") ? 0 : 1), testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace cloud::rezeza::appliance::qrfe::api::v1alpha1
