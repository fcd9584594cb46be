// The producer appliance service: the records only it uses, its method
// options, the method descriptors and handler stubs of the generated glue, and
// its registration after the two customer-facing packages.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "cloud/rezeza/appliance/qrfe/api/v1alpha1/rezezaappliance.rillet.h"
#include "cloud/rezeza/appliance/qrfe/api/v1main/rezezaappliance.rillet.h"
#include "cloud/rezeza/appliance/qrfe/producerapi/v1internal/v1internal.rillet.h"
#include "cloud/rezeza/appliance/qrfe/producerapi/v1internal/v1internal_schema.h"
#include "cloud/rezeza/appliance/qrfe/service_testing.h"
#include "core/schema/schema_names.h"
#include "net/rpc/registry/registry.h"
#include "velmor/api/annotations.pb.h"
#include "velmor/api/auditing.pb.h"
#include "velmor/api/policy.pb.h"
#include "velmor/api/resource.pb.h"
#include "velmor/api/visibility.pb.h"
#include "velmor/internal/cloud/control2/annotations.pb.h"
#include "velmor/longrunning/operations.pb.h"

namespace cloud::rezeza::appliance::qrfe::producerapi::v1internal {
namespace {

using google::protobuf::Descriptor;

// Held without a trailing dot. TheCompletedFile appends the dot itself when it builds full enum
// names, while the service_testing helpers receive the bare package, so adding a dot here would
// give names with two dots.
constexpr char kServicePackage[] = "cloud.rezeza.appliance.qrfe.producerapi.v1internal";

// The schema is brought up before anything is read from the descriptors. The service is then
// reached through the file that defines ProducerAppliance, not through the RPC registry, so the
// short name "RezezaAppliance" is looked up within that one file and cannot land on the service of
// the same name in v1main or v1alpha1.
const google::protobuf::ServiceDescriptor* Service() {
  // Several tests in this binary come through here in one process, so the initialiser has to
  // tolerate being called again after the first time.
  InitV1internalSchema();
  // FindServiceByName returns null when the file has no such service, and the callers use the
  // result straight away, so renaming the service means changing this string too.
  return ProducerAppliance::descriptor()->file()->FindServiceByName("RezezaAppliance");
}

// Adds one message and everything nested in it to running totals. The counters and the list are
// only added to, never reset, so the caller starts them at zero and can pass the same ones for a
// whole series of top-level messages.
void Walk(const Descriptor* m, int& messages, int& oneofs, std::vector<std::string>& enums) {
  // Counts m itself, so a message with two nested messages and nothing deeper adds three.
  ++messages;
  // oneof_decl_count also includes the synthetic oneof that protobuf makes for a proto3 optional
  // field, so a total of zero rules out those fields as well as written oneofs.
  oneofs += m->oneof_decl_count();
  // A message's own enums are appended before those of its nested messages, which fixes the order
  // that the expected list must follow.
  for (int i = 0; i < m->enum_type_count(); ++i) enums.push_back(m->enum_type(i)->full_name());
  // The nested types include the entry messages protobuf generates for map fields, so adding a map
  // field to a record raises the message total by one even though no message was written.
  for (int i = 0; i < m->nested_type_count(); ++i) Walk(m->nested_type(i), messages, oneofs, enums);
}

// Pins the overall shape of the file descriptor: totals over nested types, the order of the last
// messages, the types of selected fields, and which requests carry a resource reference on their
// name. A schema change that adds or moves a message has to update these numbers.
TEST(V1internalServiceTest, TheCompletedFile) {
  const auto* file = Service()->file();
  int messages = 0, oneofs = 0;
  std::vector<std::string> enums;
  // Enums declared at file level are gathered before the walk, so they come ahead of nested ones
  // in the list whatever their position in the file.
  for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->full_name());
  for (int i = 0; i < file->message_type_count(); ++i) Walk(file->message_type(i), messages, oneofs, enums);
  const std::string package = std::string(kServicePackage) + ".";
  // The comparison is exact in both content and order. CancellationFeeType is at file level and
  // comes first; UpdateState follows with its enclosing messages in its name, because it sits in
  // UpdateInfo inside ProducerAppliance.
  EXPECT_EQ(enums, (std::vector<std::string>{package + "CancellationFeeType",
                                             package + "ProducerAppliance.UpdateInfo.UpdateState"}));
  // This total includes nested messages. With the 39 top-level messages required below, it leaves
  // 14 that are nested, generated map entries included.
  EXPECT_EQ(messages, 53);
  EXPECT_EQ(oneofs, 0);
  // Covers extensions declared at file level; those declared inside a message would belong to that
  // message's descriptor and are not counted here.
  EXPECT_EQ(file->extension_count(), 0);
  // Fatal on mismatch, because the loop below indexes messages by position and relies on there
  // being exactly 39.
  ASSERT_EQ(file->message_type_count(), 39);
  const char* last[] = {"OperationMetadata", "StartSubscriptionRequest", "StartSubscriptionResponse",
                        "GetProducerApplianceSubscriptionRequest", "GetProducerApplianceSubscriptionResponse",
                        "ModifyProducerApplianceSubscriptionRequest"};
  // The six names are the tail of the file: indexes 33 to 38, where 38 is the last of 39 messages.
  // A message added anywhere before them shifts this offset as well as the count.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(file->message_type(33 + i)->name(), last[i]);
  ASSERT_EQ(file->service_count(), 1);
  // The same 25 appears in the descriptor, registry and stub tests, so adding a method means
  // changing it in each of them and adding a row to kMethods.
  EXPECT_EQ(file->service(0)->method_count(), 25);

  // The subscription fields use the message of the v1main package, not a copy in this one. That is
  // why the expected type is spelled out in full instead of being built from kServicePackage.
  const std::string subscription = "cloud.rezeza.appliance.qrfe.api.v1main.Subscription";
  // Each row ties one field to the full name of its message type. The type is a std::string
  // because some rows take the shared subscription name and others a literal.
  const struct {
    const Descriptor* message;
    const char* field;
    std::string type;
  } types[] = {
      {StartSubscriptionRequest::descriptor(), "subscription", subscription},
      {StartSubscriptionResponse::descriptor(), "subscription", subscription},
      {GetProducerApplianceSubscriptionResponse::descriptor(), "subscription", subscription},
      {ModifyProducerApplianceSubscriptionRequest::descriptor(), "subscription", subscription},
      {ModifyProducerApplianceSubscriptionRequest::descriptor(), "update_mask", "google.protobuf.FieldMask"},
      {OperationMetadata::descriptor(), "create_time", "google.protobuf.Timestamp"},
      {OperationMetadata::descriptor(), "end_time", "google.protobuf.Timestamp"},
  };
  // A row must name an existing field of message type: FindFieldByName gives null for an unknown
  // name and message_type() gives null for a scalar field, and both results are dereferenced here.
  // The message name is printed on failure because several rows share the field name
  // "subscription".
  for (const auto& t : types) {
    EXPECT_EQ(t.message->FindFieldByName(t.field)->message_type()->full_name(), t.type) << t.message->name();
  }
  // Tells whether a request's name field carries the resource_reference option. Only the presence
  // of the option is tested, not its contents, and the request passed in must have a field called
  // "name".
  const auto references = [](const Descriptor* request) {
    return request->FindFieldByName("name")->options().HasExtension(::velmor::api::resource_reference);
  };
  EXPECT_TRUE(references(StartSubscriptionRequest::descriptor()));
  EXPECT_TRUE(references(GetProducerApplianceSubscriptionRequest::descriptor()));
  // The modify request differs from the two above: its name field is a plain string without the
  // annotation, and this expectation keeps that difference from being evened out unnoticed.
  EXPECT_FALSE(references(ModifyProducerApplianceSubscriptionRequest::descriptor()));
}

// One row per method, in declaration order, as the service's tables give them.
struct MethodRow {
  // Also used as the trace label, so a failure inside the loop names the method it belongs to.
  const char* name;
  // Messages of this package are written by their short name, without kServicePackage.
  const char* request;
  // Short for this package's messages, but written with its package for
  // velmor.longrunning.Operation, which long-running methods return in place of the resource
  // itself.
  const char* response;
  const char* http;  // the binding's text form
  // The field names of the method's single signature, joined by commas without spaces, for example
  // "parent,producer_order,producer_order_id".
  const char* signature;
  // The two type names are joined by a semicolon and one space, and the test rebuilds exactly that
  // form. Types of this package are short here, while a delete names google.protobuf.Empty in
  // full.
  const char* operation;  // "response; metadata", empty when not long-running
  // The custom reads, such as the one with the "links" verb, do have text here: a request policy,
  // but without the active_developer_method flag that the long-running rows carry.
  const char* policy;     // the policy's text form; empty but present on list and get
  // Begins with the kind of handler: list_resources, get_resource, create_resource,
  // update_resource, delete_resource or passthrough. It is compared as one string, so the order of
  // fields and the single spaces matter.
  const char* handler;    // the handler option's text form
};

// A row's position is the method's index in the service, so rows cannot be regrouped. Four
// resources have list, get, create, update and delete, which makes 20 rows, and five custom
// methods follow. Some rows break the pattern and should not be evened out: listing credentials
// uses "iam.permissions.none", deleting a credential has no etag_template although the other three
// deletes do, and the start and modify subscription methods are update_resource handlers with a
// verb but no labels, mask or etag template.
const MethodRow kMethods[] = {
    {"ListProducerAppliances", "ListProducerAppliancesRequest", "ListProducerAppliancesResponse",
     "get: \"/v1internal/{parent=projects/*/locations/*}/appliances\"",
     "parent", "",
     "",
     "list_resources { collection_name_template: \"{parent}/appliances\" results_field: "
     "\"producer_appliances\" filter_field: \"filter\" sort_order_field: \"order_by\" iam_permission: "
     "\"rezezaapplianceproducer.appliances.list\" labels_template: \"{labels}\" unreachable_field: "
     "\"unreachable\" }"},
    {"GetProducerAppliance", "GetProducerApplianceRequest", "ProducerAppliance",
     "get: \"/v1internal/{name=projects/*/locations/*/appliances/*}\"",
     "name", "",
     "",
     "get_resource { name_template: \"{name}\" iam_permission: \"rezezaapplianceproducer.appliances.get\" "
     "labels_template: \"{labels}\" }"},
    {"CreateProducerAppliance", "CreateProducerApplianceRequest", "velmor.longrunning.Operation",
     "post: \"/v1internal/{parent=projects/*/locations/*}/appliances\" body: \"producer_appliance\"",
     "parent,producer_appliance,producer_appliance_id", "ProducerAppliance; OperationMetadata",
     "request_policies { selector: \"parent\" resource_type: \"RESOURCE\" location_selector: \"parent\" } "
     "active_developer_method: true",
     "create_resource { name_template: \"{parent}/appliances/{producer_appliance_id}\" backend_preprocess "
     "{ method_name: \"ProducerRezezaApplianceCLH.PrepareCreateProducerAppliance\" } backend_operation { "
     "method_name: \"ProducerRezezaApplianceCLH.CreateProducerAppliance\" } iam_permission: "
     "\"rezezaapplianceproducer.appliances.create\" labels_template: \"{producer_appliance.labels}\" }"},
    {"UpdateProducerAppliance", "UpdateProducerApplianceRequest", "velmor.longrunning.Operation",
     "patch: \"/v1internal/{producer_appliance.name=projects/*/locations/*/appliances/*}\" body: "
     "\"producer_appliance\"",
     "producer_appliance,update_mask", "ProducerAppliance; OperationMetadata",
     "request_policies { selector: \"producer_appliance.name\" resource_type: \"RESOURCE\" } "
     "active_developer_method: true",
     "update_resource { name_template: \"{producer_appliance.name}\" backend_preprocess { method_name: "
     "\"ProducerRezezaApplianceCLH.PrepareUpdateProducerAppliance\" } backend_operation { method_name: "
     "\"ProducerRezezaApplianceCLH.UpdateProducerAppliance\" } iam_permission: "
     "\"rezezaapplianceproducer.appliances.update\" labels_template: \"{producer_appliance.labels}\" "
     "update_mask_template: \"{update_mask}\" queueing_config { queue_id: \"fifo_queue\" priority: 10 } "
     "etag_template: \"{producer_appliance.etag}\" }"},
    {"DeleteProducerAppliance", "DeleteProducerApplianceRequest", "velmor.longrunning.Operation",
     "delete: \"/v1internal/{name=projects/*/locations/*/appliances/*}\"",
     "name", "google.protobuf.Empty; OperationMetadata",
     "request_policies { selector: \"name\" resource_type: \"RESOURCE\" } active_developer_method: true",
     "delete_resource { name_template: \"{name}\" backend_preprocess { method_name: "
     "\"ProducerRezezaApplianceCLH.PrepareDeleteProducerAppliance\" } backend_operation { method_name: "
     "\"ProducerRezezaApplianceCLH.DeleteProducerAppliance\" } iam_permission: "
     "\"rezezaapplianceproducer.appliances.delete\" etag_template: \"{etag}\" }"},
    {"ListProducerCredentials", "ListProducerCredentialsRequest", "ListProducerCredentialsResponse",
     "get: \"/v1internal/{parent=projects/*/locations/*/appliances/*}/credentials\"",
     "parent", "",
     "",
     "list_resources { collection_name_template: \"{parent}/credentials\" results_field: "
     "\"producer_credentials\" filter_field: \"filter\" sort_order_field: \"order_by\" iam_permission: "
     "\"iam.permissions.none\" labels_template: \"{labels}\" unreachable_field: \"unreachable\" }"},
    {"GetProducerCredential", "GetProducerCredentialRequest", "ProducerCredential",
     "get: \"/v1internal/{name=projects/*/locations/*/appliances/*/credentials/*}\"",
     "name", "",
     "",
     "get_resource { name_template: \"{name}\" iam_permission: "
     "\"rezezaapplianceproducer.credentials.get\" labels_template: \"{labels}\" }"},
    {"CreateProducerCredential", "CreateProducerCredentialRequest", "velmor.longrunning.Operation",
     "post: \"/v1internal/{parent=projects/*/locations/*/appliances/*}/credentials\" body: "
     "\"producer_credential\"",
     "parent,producer_credential,producer_credential_id", "ProducerCredential; OperationMetadata",
     "request_policies { selector: \"parent\" resource_type: \"RESOURCE\" location_selector: \"parent\" } "
     "active_developer_method: true",
     "create_resource { name_template: \"{parent}/credentials/{producer_credential_id}\" "
     "backend_preprocess { method_name: \"ProducerRezezaApplianceCLH.PrepareCreateProducerCredential\" } "
     "backend_operation { method_name: \"ProducerRezezaApplianceCLH.CreateProducerCredential\" } "
     "iam_permission: \"rezezaapplianceproducer.credentials.create\" labels_template: "
     "\"{producer_credential.labels}\" }"},
    {"UpdateProducerCredential", "UpdateProducerCredentialRequest", "velmor.longrunning.Operation",
     "patch: \"/v1internal/{producer_credential.name=projects/*/locations/*/appliances/*/credentials/*}\" "
     "body: \"producer_credential\"",
     "producer_credential,update_mask", "ProducerCredential; OperationMetadata",
     "request_policies { selector: \"producer_credential.name\" resource_type: \"RESOURCE\" } "
     "active_developer_method: true",
     "update_resource { name_template: \"{producer_credential.name}\" backend_preprocess { method_name: "
     "\"ProducerRezezaApplianceCLH.PrepareUpdateProducerCredential\" } backend_operation { method_name: "
     "\"ProducerRezezaApplianceCLH.UpdateProducerCredential\" } iam_permission: "
     "\"rezezaapplianceproducer.credentials.update\" labels_template: \"{producer_credential.labels}\" "
     "update_mask_template: \"{update_mask}\" queueing_config { queue_id: \"fifo_queue\" priority: 10 } "
     "etag_template: \"{producer_credential.etag}\" }"},
    {"DeleteProducerCredential", "DeleteProducerCredentialRequest", "velmor.longrunning.Operation",
     "delete: \"/v1internal/{name=projects/*/locations/*/appliances/*/credentials/*}\"",
     "name", "google.protobuf.Empty; OperationMetadata",
     "request_policies { selector: \"name\" resource_type: \"RESOURCE\" } active_developer_method: true",
     "delete_resource { name_template: \"{name}\" backend_preprocess { method_name: "
     "\"ProducerRezezaApplianceCLH.PrepareDeleteProducerCredential\" } backend_operation { method_name: "
     "\"ProducerRezezaApplianceCLH.DeleteProducerCredential\" } iam_permission: "
     "\"rezezaapplianceproducer.credentials.delete\" }"},
    {"ListProducerOrders", "ListProducerOrdersRequest", "ListProducerOrdersResponse",
     "get: \"/v1internal/{parent=projects/*/locations/*}/orders\"",
     "parent", "",
     "",
     "list_resources { collection_name_template: \"{parent}/orders\" results_field: \"producer_orders\" "
     "filter_field: \"filter\" sort_order_field: \"order_by\" iam_permission: "
     "\"rezezaapplianceproducer.orders.list\" labels_template: \"{labels}\" unreachable_field: "
     "\"unreachable\" }"},
    {"GetProducerOrder", "GetProducerOrderRequest", "ProducerOrder",
     "get: \"/v1internal/{name=projects/*/locations/*/orders/*}\"",
     "name", "",
     "",
     "get_resource { name_template: \"{name}\" iam_permission: \"rezezaapplianceproducer.orders.get\" "
     "labels_template: \"{labels}\" }"},
    {"CreateProducerOrder", "CreateProducerOrderRequest", "velmor.longrunning.Operation",
     "post: \"/v1internal/{parent=projects/*/locations/*}/orders\" body: \"producer_order\"",
     "parent,producer_order,producer_order_id", "ProducerOrder; OperationMetadata",
     "request_policies { selector: \"parent\" resource_type: \"RESOURCE\" location_selector: \"parent\" } "
     "active_developer_method: true",
     "create_resource { name_template: \"{parent}/orders/{producer_order_id}\" backend_preprocess { "
     "method_name: \"ProducerRezezaApplianceCLH.PrepareCreateProducerOrder\" } backend_operation { "
     "method_name: \"ProducerRezezaApplianceCLH.CreateProducerOrder\" } iam_permission: "
     "\"rezezaapplianceproducer.orders.create\" labels_template: \"{producer_order.labels}\" }"},
    {"UpdateProducerOrder", "UpdateProducerOrderRequest", "velmor.longrunning.Operation",
     "patch: \"/v1internal/{producer_order.name=projects/*/locations/*/orders/*}\" body: "
     "\"producer_order\"",
     "producer_order,update_mask", "ProducerOrder; OperationMetadata",
     "request_policies { selector: \"producer_order.name\" resource_type: \"RESOURCE\" } "
     "active_developer_method: true",
     "update_resource { name_template: \"{producer_order.name}\" backend_preprocess { method_name: "
     "\"ProducerRezezaApplianceCLH.PrepareUpdateProducerOrder\" } backend_operation { method_name: "
     "\"ProducerRezezaApplianceCLH.UpdateProducerOrder\" } iam_permission: "
     "\"rezezaapplianceproducer.orders.update\" labels_template: \"{producer_order.labels}\" "
     "update_mask_template: \"{update_mask}\" queueing_config { queue_id: \"fifo_queue\" priority: 10 } "
     "etag_template: \"{producer_order.etag}\" }"},
    {"DeleteProducerOrder", "DeleteProducerOrderRequest", "velmor.longrunning.Operation",
     "delete: \"/v1internal/{name=projects/*/locations/*/orders/*}\"",
     "name", "google.protobuf.Empty; OperationMetadata",
     "request_policies { selector: \"name\" resource_type: \"RESOURCE\" } active_developer_method: true",
     "delete_resource { name_template: \"{name}\" backend_preprocess { method_name: "
     "\"ProducerRezezaApplianceCLH.PrepareDeleteProducerOrder\" } backend_operation { method_name: "
     "\"ProducerRezezaApplianceCLH.DeleteProducerOrder\" } iam_permission: "
     "\"rezezaapplianceproducer.orders.delete\" etag_template: \"{etag}\" }"},
    {"ListProducerSavedAddresses", "ListProducerSavedAddressesRequest", "ListProducerSavedAddressesResponse",
     "get: \"/v1internal/{parent=projects/*/locations/*}/savedAddresses\"",
     "parent", "",
     "",
     "list_resources { collection_name_template: \"{parent}/savedAddresses\" results_field: "
     "\"producer_saved_addresses\" filter_field: \"filter\" sort_order_field: \"order_by\" "
     "iam_permission: \"rezezaapplianceproducer.savedAddresses.list\" labels_template: \"{labels}\" "
     "unreachable_field: \"unreachable\" }"},
    {"GetProducerSavedAddress", "GetProducerSavedAddressRequest", "ProducerSavedAddress",
     "get: \"/v1internal/{name=projects/*/locations/*/savedAddresses/*}\"",
     "name", "",
     "",
     "get_resource { name_template: \"{name}\" iam_permission: "
     "\"rezezaapplianceproducer.savedAddresses.get\" labels_template: \"{labels}\" }"},
    {"CreateProducerSavedAddress", "CreateProducerSavedAddressRequest", "velmor.longrunning.Operation",
     "post: \"/v1internal/{parent=projects/*/locations/*}/savedAddresses\" body: "
     "\"producer_saved_address\"",
     "parent,producer_saved_address,producer_saved_address_id", "ProducerSavedAddress; OperationMetadata",
     "request_policies { selector: \"parent\" resource_type: \"RESOURCE\" location_selector: \"parent\" } "
     "active_developer_method: true",
     "create_resource { name_template: \"{parent}/savedAddresses/{producer_saved_address_id}\" "
     "backend_preprocess { method_name: \"ProducerRezezaApplianceCLH.PrepareCreateProducerSavedAddress\" "
     "} backend_operation { method_name: \"ProducerRezezaApplianceCLH.CreateProducerSavedAddress\" } "
     "iam_permission: \"rezezaapplianceproducer.savedAddresses.create\" labels_template: "
     "\"{producer_saved_address.labels}\" }"},
    {"UpdateProducerSavedAddress", "UpdateProducerSavedAddressRequest", "velmor.longrunning.Operation",
     "patch: \"/v1internal/{producer_saved_address.name=projects/*/locations/*/savedAddresses/*}\" body: "
     "\"producer_saved_address\"",
     "producer_saved_address,update_mask", "ProducerSavedAddress; OperationMetadata",
     "request_policies { selector: \"producer_saved_address.name\" resource_type: \"RESOURCE\" } "
     "active_developer_method: true",
     "update_resource { name_template: \"{producer_saved_address.name}\" backend_preprocess { "
     "method_name: \"ProducerRezezaApplianceCLH.PrepareUpdateProducerSavedAddress\" } backend_operation { "
     "method_name: \"ProducerRezezaApplianceCLH.UpdateProducerSavedAddress\" } iam_permission: "
     "\"rezezaapplianceproducer.savedAddresses.update\" labels_template: "
     "\"{producer_saved_address.labels}\" update_mask_template: \"{update_mask}\" queueing_config { "
     "queue_id: \"fifo_queue\" priority: 10 } etag_template: \"{producer_saved_address.etag}\" }"},
    {"DeleteProducerSavedAddress", "DeleteProducerSavedAddressRequest", "velmor.longrunning.Operation",
     "delete: \"/v1internal/{name=projects/*/locations/*/savedAddresses/*}\"",
     "name", "google.protobuf.Empty; OperationMetadata",
     "request_policies { selector: \"name\" resource_type: \"RESOURCE\" } active_developer_method: true",
     "delete_resource { name_template: \"{name}\" backend_preprocess { method_name: "
     "\"ProducerRezezaApplianceCLH.PrepareDeleteProducerSavedAddress\" } backend_operation { method_name: "
     "\"ProducerRezezaApplianceCLH.DeleteProducerSavedAddress\" } iam_permission: "
     "\"rezezaapplianceproducer.savedAddresses.delete\" etag_template: \"{etag}\" }"},
    {"StartSubscription", "StartSubscriptionRequest", "velmor.longrunning.Operation",
     "post: \"/v1internal/{name=projects/*/locations/*/appliances/*}:startSubscription\" body: \"*\"",
     "name", "ProducerAppliance; OperationMetadata",
     "request_policies { selector: \"name\" resource_type: \"RESOURCE\" } active_developer_method: true",
     "update_resource { name_template: \"{name}\" verb: \"startSubscription\" backend_preprocess { "
     "method_name: \"ProducerRezezaApplianceCLH.PrepareStartSubscription\" } backend_operation { "
     "method_name: \"ProducerRezezaApplianceCLH.StartSubscription\" } iam_permission: "
     "\"rezezaapplianceproducer.appliances.update\" queueing_config { queue_id: \"fifo_queue\" priority: "
     "10 } }"},
    {"GetProducerApplianceSubscription", "GetProducerApplianceSubscriptionRequest", "GetProducerApplianceSubscriptionResponse",
     "get: \"/v1internal/{name=projects/*/locations/*/appliances/*}:subscription\"",
     "name,subscription", "",
     "request_policies { selector: \"name\" resource_type: \"RESOURCE\" }",
     "passthrough { name_template: \"{name}\" iam_permission: \"rezezaapplianceproducer.appliances.get\" "
     "backend_passthrough { method_name: \"ProducerRezezaApplianceCLH.GetProducerApplianceSubscription\" "
     "} resource_operation: READ_ONLY verb: \"subscription\" }"},
    {"ModifyProducerApplianceSubscription", "ModifyProducerApplianceSubscriptionRequest", "velmor.longrunning.Operation",
     "post: \"/v1internal/{name=projects/*/locations/*/appliances/*}:modifySubscription\" body: \"*\"",
     "name", "ProducerAppliance; OperationMetadata",
     "request_policies { selector: \"name\" resource_type: \"RESOURCE\" } active_developer_method: true",
     "update_resource { name_template: \"{name}\" verb: \"modifySubscription\" backend_preprocess { "
     "method_name: \"ProducerRezezaApplianceCLH.PrepareModifyProducerApplianceSubscription\" } "
     "backend_operation { method_name: \"ProducerRezezaApplianceCLH.ModifyProducerApplianceSubscription\" "
     "} iam_permission: \"rezezaapplianceproducer.appliances.update\" queueing_config { queue_id: "
     "\"fifo_queue\" priority: 10 } }"},
    {"FetchProducerApplianceDownloadLinks", "FetchProducerApplianceDownloadLinksRequest", "FetchProducerApplianceDownloadLinksResponse",
     "get: \"/v1internal/{name=projects/*/locations/*/appliances/*}:links\"",
     "name", "",
     "request_policies { selector: \"name\" resource_type: \"RESOURCE\" }",
     "passthrough { name_template: \"{name}\" iam_permission: \"rezezaapplianceproducer.appliances.get\" "
     "backend_passthrough { method_name: "
     "\"ProducerRezezaApplianceCLH.FetchProducerApplianceDownloadLinks\" } resource_operation: READ_ONLY "
     "verb: \"links\" }"},
    {"ExportProducerApplianceUserData", "ExportProducerApplianceUserDataRequest", "ExportProducerApplianceUserDataResponse",
     "get: \"/v1internal/{name=projects/*/locations/*/appliances/*}:export\"",
     "name", "",
     "request_policies { selector: \"name\" resource_type: \"RESOURCE\" }",
     "passthrough { name_template: \"{name}\" iam_permission: \"rezezaapplianceproducer.appliances.get\" "
     "backend_passthrough { method_name: \"ProducerRezezaApplianceCLH.ExportProducerApplianceUserData\" } "
     "resource_operation: READ_ONLY verb: \"export\" }"},
};

// Compares the options of the service and of each method with the rows above. Options are compared
// in text form, so a value that is added, removed or changed inside a compared option fails the
// test as well.
TEST(V1internalServiceTest, MethodOptionsFollowTheTables) {
  const auto* service = Service();
  // The whole of the service's options is compared, not just the frontend extension, so setting
  // any other service option would also break this expectation.
  EXPECT_EQ(service->options().ShortDebugString(),
            "[velmor.internal.cloud.control2.frontend] { admin_only: true public_operation_metadata_type: "
            "\"cloud.rezeza.appliance.qrfe.producerapi.v1internal.OperationMetadata\" }");
  // The match in length is fatal because the loop takes its bound from the service but uses the
  // same index for kMethods; a longer service would read past the end of the array.
  ASSERT_EQ(service->method_count(), static_cast<int>(std::size(kMethods)));
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    const MethodRow& row = kMethods[i];
    // The expectations below repeat for 25 methods, and this label is what tells them apart in the
    // output.
    SCOPED_TRACE(row.name);
    // The method's identity, its message types and its HTTP binding go through the shared helper;
    // the options that follow are compared here because their expected values come from this
    // table.
    service_testing::ExpectMethodHead(method, kServicePackage, row.name, row.request, row.response, row.http);
    const auto& options = method->options();
    // Exactly one signature is required. The assertion stops the test before entry 0 is read from
    // an empty list, and it also fails if a second signature is added.
    ASSERT_EQ(options.ExtensionSize(::velmor::api::method_signature), 1);
    EXPECT_EQ(options.GetExtension(::velmor::api::method_signature, 0), row.signature);
    // The option must be present exactly when the row has operation text. That holds for the 14
    // methods that return an Operation, namely twelve creates, updates and deletes plus the two
    // subscription changes, and the other 11 must not have it.
    EXPECT_EQ(options.HasExtension(::velmor::longrunning::operation_info), *row.operation != '\0');
    if (*row.operation != '\0') {
      const auto& operation = options.GetExtension(::velmor::longrunning::operation_info);
      // Rebuilds the table's form: response type "ProducerAppliance" and metadata type
      // "OperationMetadata" become "ProducerAppliance; OperationMetadata".
      EXPECT_EQ(operation.response_type() + "; " + operation.metadata_type(), row.operation);
    }
    // Auditing and visibility must be absent from each method, so adding either option to a single
    // method fails here even though the table has no column for it.
    EXPECT_FALSE(options.HasExtension(::velmor::api::method_auditing));
    EXPECT_FALSE(options.HasExtension(::velmor::api::method_visibility));
    // Presence needs its own expectation. GetExtension returns an empty default for an unset
    // extension, and its text is the empty string, so on a list or get row the comparison below
    // would pass without the policy being there.
    EXPECT_TRUE(options.HasExtension(::velmor::api::method_policy));
    EXPECT_EQ(options.GetExtension(::velmor::api::method_policy).ShortDebugString(), row.policy);
    // No separate presence test is needed here, since each row has handler text and an unset
    // option would print as an empty string and fail to match.
    EXPECT_EQ(options.GetExtension(::velmor::internal::cloud::control2::handler).ShortDebugString(), row.handler);
  }
}

// Looks at the hand-over from schema to RPC layer: the static service descriptor must list its
// methods in the same order as the proto service, because both are indexed with the same number
// below.
TEST(V1internalServiceTest, MethodDescriptorsInDeclarationOrder) {
  const auto* service = Service();
  // Resolves to the descriptor of this namespace; v1main and v1alpha1 each have one of the same
  // name, which the registration test reaches by qualified name.
  const rpc::ServiceDesc& desc = RezezaApplianceServiceDesc;
  // The template arguments name the implementation interface and the GRPC-prefixed type of this
  // package, and the path is the proto file the descriptor is expected to give as its source.
  service_testing::ExpectUnaryServiceDesc<RezezaApplianceServer, GRPCRezezaApplianceServer>(
      desc, "cloud/rezeza/appliance/qrfe/producerapi/v1internal/v1internal.proto", kServicePackage,
      "RezezaAppliance");
  // The full name is the package and the short name joined by a dot. It is the key by which the
  // registry finds this service apart from its namesakes.
  EXPECT_EQ(desc.FullName, "cloud.rezeza.appliance.qrfe.producerapi.v1internal.RezezaAppliance");
  ASSERT_EQ(desc.Methods.size(), 25u);
  for (size_t i = 0; i < desc.Methods.size(); ++i) {
    const rpc::MethodDesc& m = desc.Methods[i];
    // The method descriptor takes an int index and the vector a size_t, hence the cast. Pairing by
    // index instead of by name is what makes a swapped pair of methods show up as a failure.
    const auto* method = service->method(static_cast<int>(i));
    SCOPED_TRACE(m.MethodName);
    service_testing::ExpectDefaultUnaryMethod(m, method, kServicePackage);
  }
}

// Three packages register a service with the short name "RezezaAppliance". The short name leads to
// the one registered last, while each full name keeps leading to its own descriptor. The outcome
// therefore depends on the order of initialisation, and bringing this package up before the others
// would leave the short name on a different descriptor.
TEST(V1internalServiceTest, TheShortNameEndsOnTheProducerDescriptor) {
  InitV1internalSchema();  // brings v1alpha1 and the main version up first
  const rpc::ServiceDesc* short_name = rpc::LookupService("RezezaAppliance");
  // Addresses are compared, not contents, so the registry has to hand back the global descriptor
  // itself; an equal copy would not do.
  EXPECT_EQ(short_name, &RezezaApplianceServiceDesc);
  // Stops the test on a failed lookup, because the next line dereferences the pointer.
  ASSERT_NE(short_name, nullptr);
  EXPECT_EQ(short_name->Methods.size(), 25u);
  EXPECT_EQ(rpc::LookupService("cloud.rezeza.appliance.qrfe.producerapi.v1internal.RezezaAppliance"),
            &RezezaApplianceServiceDesc);
  // Taking over the short name must not disturb the earlier registrations, so both customer-facing
  // services are still expected under their full names.
  EXPECT_EQ(rpc::LookupService("cloud.rezeza.appliance.qrfe.api.v1main.RezezaAppliance"),
            &api::v1main::RezezaApplianceServiceDesc);
  EXPECT_EQ(rpc::LookupService("cloud.rezeza.appliance.qrfe.api.v1alpha1.RezezaAppliance"),
            &api::v1alpha1::RezezaApplianceServiceDesc);
}

// An implementation that keeps the last request it was given and leaves the
// response as it is.
#define FAKE(Method, Request, Response)                                                       \
  core::Error Method(const core::Context&, const Request& request, Response*) override {  \
    last.reset(request.New());                                                                \
    last->CopyFrom(request);                                                                  \
    ++calls;                                                                                  \
    return {};                                                                                \
  }
// Stands in for a real implementation, with one override per service method generated by FAKE.
// Each override replaces the stored request and adds to the same counter, so a test reads the
// outcome of the latest call from the object after the handler returns. A new service method needs
// another FAKE line to be recorded here.
class FakeProducer : public RezezaApplianceServer {
 public:
  // The macro arguments are the method, its request type and its response type, and they must
  // match the virtual function's signature; the override keyword turns a mismatch into a compile
  // error. New() makes an empty message of the request's own type, which CopyFrom then fills, so
  // the stored copy outlives the caller's request.
  FAKE(ListProducerAppliances, ListProducerAppliancesRequest, ListProducerAppliancesResponse)
  FAKE(GetProducerAppliance, GetProducerApplianceRequest, ProducerAppliance)
  FAKE(CreateProducerAppliance, CreateProducerApplianceRequest, ::velmor::longrunning::Operation)
  FAKE(UpdateProducerAppliance, UpdateProducerApplianceRequest, ::velmor::longrunning::Operation)
  FAKE(DeleteProducerAppliance, DeleteProducerApplianceRequest, ::velmor::longrunning::Operation)
  FAKE(ListProducerCredentials, ListProducerCredentialsRequest, ListProducerCredentialsResponse)
  FAKE(GetProducerCredential, GetProducerCredentialRequest, ProducerCredential)
  FAKE(CreateProducerCredential, CreateProducerCredentialRequest, ::velmor::longrunning::Operation)
  FAKE(UpdateProducerCredential, UpdateProducerCredentialRequest, ::velmor::longrunning::Operation)
  FAKE(DeleteProducerCredential, DeleteProducerCredentialRequest, ::velmor::longrunning::Operation)
  FAKE(ListProducerOrders, ListProducerOrdersRequest, ListProducerOrdersResponse)
  FAKE(GetProducerOrder, GetProducerOrderRequest, ProducerOrder)
  FAKE(CreateProducerOrder, CreateProducerOrderRequest, ::velmor::longrunning::Operation)
  FAKE(UpdateProducerOrder, UpdateProducerOrderRequest, ::velmor::longrunning::Operation)
  FAKE(DeleteProducerOrder, DeleteProducerOrderRequest, ::velmor::longrunning::Operation)
  FAKE(ListProducerSavedAddresses, ListProducerSavedAddressesRequest, ListProducerSavedAddressesResponse)
  FAKE(GetProducerSavedAddress, GetProducerSavedAddressRequest, ProducerSavedAddress)
  FAKE(CreateProducerSavedAddress, CreateProducerSavedAddressRequest, ::velmor::longrunning::Operation)
  FAKE(UpdateProducerSavedAddress, UpdateProducerSavedAddressRequest, ::velmor::longrunning::Operation)
  FAKE(DeleteProducerSavedAddress, DeleteProducerSavedAddressRequest, ::velmor::longrunning::Operation)
  FAKE(StartSubscription, StartSubscriptionRequest, ::velmor::longrunning::Operation)
  FAKE(GetProducerApplianceSubscription, GetProducerApplianceSubscriptionRequest, GetProducerApplianceSubscriptionResponse)
  FAKE(ModifyProducerApplianceSubscription, ModifyProducerApplianceSubscriptionRequest, ::velmor::longrunning::Operation)
  FAKE(FetchProducerApplianceDownloadLinks, FetchProducerApplianceDownloadLinksRequest, FetchProducerApplianceDownloadLinksResponse)
  FAKE(ExportProducerApplianceUserData, ExportProducerApplianceUserDataRequest, ExportProducerApplianceUserDataResponse)
  std::unique_ptr<google::protobuf::Message> last;
  // Counts calls over all methods together, so it shows how many calls arrived but not which
  // methods received them.
  int calls = 0;
};
#undef FAKE

// Runs the handlers against an implementation that returns success without touching the response,
// so what is stored for each call can only be the empty message the stub supplied.
TEST(V1internalServiceTest, StubsStoreAnEmptyResponseOfTheMethodsType) {
  const auto* service = Service();
  FakeProducer server;
  service_testing::ExpectStubsStoreEmptyResponses(RezezaApplianceServiceDesc, service, server);
  // The total equals one call per method. Without it, a stub that stored an empty response but
  // skipped the implementation could go unnoticed.
  EXPECT_EQ(server.calls, 25);
}

// Sends a create request with its producer_appliance_id left unset straight through the handler.
// The stub must neither reject it nor fill in an id, which leaves that decision to the
// implementation.
TEST(V1internalServiceTest, ACreateWithoutAnIdReachesTheImplementationUnchanged) {
  // Called for the schema initialisation alone; the returned descriptor is not needed.
  Service();
  FakeProducer server;
  CreateProducerApplianceRequest request;
  request.set_parent("projects/p/locations/l");
  request.mutable_producer_appliance()->set_display_name("shelf");
  // Builds the server side of a call without a client or a connection, so the handler can be
  // invoked directly.
  rpc::Call call = rpc::Call::ForServer(core::Context::Background());
  // Index 2 is CreateProducerAppliance, after the list at 0 and the get at 1. The handler is
  // picked by position, so inserting a method ahead of it would send this request to the wrong
  // stub.
  ASSERT_TRUE(RezezaApplianceServiceDesc.Methods[2].Handler(&server, &call, &request).ok());
  // A null pointer means that no override ran; the assertion ends the test before the pointer is
  // used.
  ASSERT_NE(server.last, nullptr);
  // The stored request is held as a plain Message, which has no equality operator, so the two are
  // compared by their serialised bytes. Any field the stub had added or altered would change them.
  EXPECT_EQ(server.last->SerializeAsString(), request.SerializeAsString());
  // The cast is valid because the create override made this object with New() on a
  // CreateProducerApplianceRequest. The id reads as an empty string, the default of a string field
  // that was never set.
  EXPECT_EQ(static_cast<CreateProducerApplianceRequest&>(*server.last).producer_appliance_id(), "");
}

// Two wire-format cases that are easily lost when messages are handled by hand: an enum number
// without a name, and a submessage that is present but has no fields set.
TEST(V1internalServiceTest, EdgeCases) {
  Service();
  ModifyProducerApplianceSubscriptionRequest modify;
  // Byte 0x20 is the tag of field 4 with wire type 0 (4 * 8 + 0 = 32), and 0x03 is the varint
  // value 3. So the input sets cancellation_fee_type to 3 and nothing else.
  ASSERT_TRUE(modify.ParseFromString(std::string("\x20\x03", 2)));
  // The number is kept in the field itself when no enum value has it, instead of being dropped or
  // reset to zero.
  EXPECT_EQ(modify.cancellation_fee_type(), 3);
  // With no name to give for 3, the lookup falls back to the number in decimal, so callers still
  // get printable text.
  EXPECT_EQ(core::schema::EnumValueName(CancellationFeeType_descriptor(), modify.cancellation_fee_type()), "3");
  // Writing the message again yields the same two bytes, so a value this build cannot name passes
  // through a read and a write unharmed.
  EXPECT_EQ(modify.SerializeAsString(), std::string("\x20\x03", 2));

  StartSubscriptionResponse response;
  // Calling the mutable accessor is enough to mark the submessage as present, even though nothing
  // is set in it.
  response.mutable_subscription();
  // 0x0a is the tag of field 1 with wire type 2 (1 * 8 + 2 = 10), and 0x00 is a length of zero.
  // The explicit size of 2 is needed because a string built from the literal alone would stop at
  // the zero byte and hold one byte. An absent subscription would give no bytes at all.
  EXPECT_EQ(response.SerializeAsString(), std::string("\x0a\x00", 2));
  StartSubscriptionResponse read;
  ASSERT_TRUE(read.ParseFromString(response.SerializeAsString()));
  // Presence survives the round trip, so a reader can tell an empty subscription from one that was
  // not sent.
  EXPECT_TRUE(read.has_subscription());
}

}  // namespace
}  // namespace cloud::rezeza::appliance::qrfe::producerapi::v1internal
