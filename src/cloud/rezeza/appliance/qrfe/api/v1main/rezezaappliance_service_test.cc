// The main-version appliance service: its method options, the method
// descriptors and handler stubs of the generated glue, and its registration
// beside the v1alpha1 copy.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "cloud/rezeza/appliance/qrfe/api/v1alpha1/rezezaappliance.rillet.h"
#include "cloud/rezeza/appliance/qrfe/api/v1alpha1/rezezaappliance_schema.h"
#include "cloud/rezeza/appliance/qrfe/api/v1main/rezezaappliance.rillet.h"
#include "cloud/rezeza/appliance/qrfe/api/v1main/rezezaappliance_schema.h"
#include "cloud/rezeza/appliance/qrfe/service_testing.h"
#include "net/rpc/registry/registry.h"
#include "velmor/api/annotations.pb.h"
#include "velmor/api/auditing.pb.h"
#include "velmor/api/policy.pb.h"
#include "velmor/api/visibility.pb.h"
#include "velmor/internal/cloud/control2/annotations.pb.h"
#include "velmor/longrunning/operations.pb.h"

namespace cloud::rezeza::appliance::qrfe::api::v1main {
namespace {

namespace control2 = ::velmor::internal::cloud::control2;

// Checks a generated RPC service from three sides: the options compiled into its protobuf
// descriptor, the RPC core's own descriptor of it, and the handler stubs that pass a call on to an
// implementation. The expected facts sit in one table, which the first test walks in step with the
// service by a shared index. Registration comes before the RPC descriptors are read or looked up,
// since it fills both their state and the registry. A fake that counts its calls stands behind the
// stubs, so the later tests can tell whether a call got through and what the stub left in the call
// object afterwards.
constexpr char kServicePackage[] = "cloud.rezeza.appliance.qrfe.api.v1main";

// Tests call this directly or through Service(), so the inits run several times in one process
// when the tests share it. The tests rely on a repeat changing nothing, above all not the
// descriptor that a name resolves to.
void Register() {
  // The appliance schemas' init brings v1alpha1 up first; this test links
  // only the two API packages and does the same.
  v1alpha1::InitRezezaApplianceSchema();
  // Comes second on purpose: the lookup test expects the short name to lead to this package's
  // descriptor after v1alpha1 has been registered. Swapping the two calls would put that
  // expectation at risk.
  InitRezezaApplianceSchema();
}

// Gives the protobuf view of the service, as opposed to the RPC core's RezezaApplianceServiceDesc.
// The result is null if the file declares no service of that name, so the first test asserts on it
// before use.
const google::protobuf::ServiceDescriptor* Service() {
  Register();
  // Any message of the file leads to the file descriptor; Appliance is just a handy one. The
  // lookup is within the file, so it takes the short service name without the package.
  return Appliance::descriptor()->file()->FindServiceByName("RezezaAppliance");
}

// One row per method, in declaration order, as the service's tables give them.
struct MethodRow {
  // Doubles as the trace label, so a failure inside the loop names the method and not just an
  // index.
  const char* name;
  // Short message name; the package is handed to the checking helper separately as
  // kServicePackage.
  const char* request;
  // A short name like the request's, except in the ten long-running rows, which hold kOp, a name
  // that already carries its package.
  const char* response;
  const char* http;  // the binding's text form
  // Compared with the output of Signature(), so the argument names stand in signature order with
  // commas and no spaces, as in "parent,order,order_id".
  const char* signature;
  // The separator must be exactly a semicolon and one space, because the test glues the two type
  // names together with it. Being empty also means that the annotation itself must be absent.
  const char* operation;  // "response; metadata", empty when not long-running
  // Enum value name of the auditing directive, compared as text.
  const char* auditing;
  bool internal;  // method_visibility "VELMOR_INTERNAL"
  // Path of the request field that the method policy selects. Updates reach into the nested
  // resource, as in "order.name", while lists and creates use "parent".
  const char* selector;
  // True for the three create methods. The extra selector then goes inside the request_policies
  // braces of the expected policy text.
  bool creates;  // location_selector "parent"
  // True in exactly the rows that have an operation: three creates, three updates, three deletes
  // and SubmitOrder. It adds its text after the closing brace of request_policies.
  bool mutates;  // active_developer_method
  // Compared character for character, so field order and single spaces matter, and a field added
  // to the option fails the test until the row gains it too.
  const char* handler;  // the handler option's text form
};

// Declared in another package, hence spelled in full where the other response types are short
// names.
constexpr char kOp[] = "velmor.longrunning.Operation";

// The order is part of what is tested: row i is compared with method i of the service. A new
// method needs its row at the same position, plus new values for the literal 20 and possibly the
// first and last names in the tests below.
const MethodRow kMethods[] = {
    {"ListAppliances", "ListAppliancesRequest", "ListAppliancesResponse",
     "get: \"/{$api_version}/{parent=projects/*/locations/*}/appliances\"", "parent", "",
     "AUDIT_REQUEST_AND_RESPONSE", false, "parent", false, false,
     "list_resources { collection_name_template: \"{parent}/appliances\" results_field: \"appliances\" "
     "filter_field: \"filter\" sort_order_field: \"order_by\" iam_permission: \"rezezaappliance.appliances.list\" "
     "labels_template: \"{labels}\" unreachable_field: \"unreachable\" resource_view: \"v1main\" }"},
    {"GetAppliance", "GetApplianceRequest", "Appliance",
     "get: \"/{$api_version}/{name=projects/*/locations/*/appliances/*}\"", "name", "", "AUDIT_REQUEST_ONLY", false,
     "name", false, false,
     "get_resource { name_template: \"{name}\" iam_permission: \"rezezaappliance.appliances.get\" "
     "labels_template: \"{labels}\" resource_view: \"v1main\" }"},
    {"GetCredential", "GetCredentialRequest", "Credential",
     "get: \"/{$api_version}/{name=projects/*/locations/*/appliances/*/credentials/*}\"", "name", "",
     "AUDIT_REQUEST_ONLY", false, "name", false, false,
     "get_resource { name_template: \"{name}\" iam_permission: \"rezezaappliance.credentials.get\" "
     "labels_template: \"{labels}\" resource_view: \"v1main\" }"},
    {"GetCredentialMetadata", "GetCredentialMetadataRequest", "GetCredentialMetadataResponse",
     "get: \"/{$api_version}/{name=projects/*/locations/*/appliances/*/credentials/*}:metadata\"", "name", "",
     "AUDIT_REQUEST_ONLY", true, "name", false, false,
     "passthrough { name_template: \"{name}\" iam_permission: \"rezezaappliance.credentials.get\" "
     "backend_passthrough { method_name: \"RezezaApplianceCLHV1Main.GetCredentialMetadata\" } "
     "resource_operation: READ_ONLY verb: \"metadata\" }"},
    {"CreateAppliance", "CreateApplianceRequest", kOp,
     "post: \"/{$api_version}/{parent=projects/*/locations/*}/appliances\" body: \"appliance\"",
     "parent,appliance,appliance_id", "Appliance; OperationMetadata", "AUDIT_REQUEST_AND_RESPONSE", false, "parent",
     true, true,
     "create_resource { name_template: \"{parent}/appliances/{appliance_id}\" backend_preprocess { method_name: "
     "\"RezezaApplianceCLHV1Main.PrepareCreateAppliance\" } backend_operation { method_name: "
     "\"RezezaApplianceCLHV1Main.CreateAppliance\" } iam_permission: \"rezezaappliance.appliances.create\" "
     "labels_template: \"{appliance.labels}\" }"},
    {"UpdateAppliance", "UpdateApplianceRequest", kOp,
     "patch: \"/{$api_version}/{appliance.name=projects/*/locations/*/appliances/*}\" body: \"appliance\"",
     "appliance,update_mask", "Appliance; OperationMetadata", "AUDIT_REQUEST_AND_RESPONSE", false, "appliance.name",
     false, true,
     "update_resource { name_template: \"{appliance.name}\" backend_preprocess { method_name: "
     "\"RezezaApplianceCLHV1Main.PrepareUpdateAppliance\" } backend_operation { method_name: "
     "\"RezezaApplianceCLHV1Main.UpdateAppliance\" } iam_permission: \"rezezaappliance.appliances.update\" "
     "labels_template: \"{appliance.labels}\" update_mask_template: \"{update_mask}\" queueing_config { queue_id: "
     "\"fifo_queue\" priority: 10 } etag_template: \"{appliance.etag}\" }"},
    {"DeleteAppliance", "DeleteApplianceRequest", kOp,
     "delete: \"/{$api_version}/{name=projects/*/locations/*/appliances/*}\"", "name",
     "google.protobuf.Empty; OperationMetadata", "AUDIT_REQUEST_ONLY", false, "name", false, true,
     "delete_resource { name_template: \"{name}\" backend_preprocess { method_name: "
     "\"RezezaApplianceCLHV1Main.PrepareDeleteAppliance\" } backend_operation { method_name: "
     "\"RezezaApplianceCLHV1Main.DeleteAppliance\" } iam_permission: \"rezezaappliance.appliances.delete\" "
     "etag_template: \"{etag}\" }"},
    {"ListOrders", "ListOrdersRequest", "ListOrdersResponse",
     "get: \"/{$api_version}/{parent=projects/*/locations/*}/orders\"", "parent", "", "AUDIT_REQUEST_AND_RESPONSE",
     false, "parent", false, false,
     "list_resources { collection_name_template: \"{parent}/orders\" results_field: \"orders\" "
     "filter_field: \"filter\" sort_order_field: \"order_by\" iam_permission: \"rezezaappliance.orders.list\" "
     "labels_template: \"{labels}\" unreachable_field: \"unreachable\" resource_view: \"v1main\" }"},
    {"GetOrder", "GetOrderRequest", "Order", "get: \"/{$api_version}/{name=projects/*/locations/*/orders/*}\"", "name",
     "", "AUDIT_REQUEST_ONLY", false, "name", false, false,
     "get_resource { name_template: \"{name}\" iam_permission: \"rezezaappliance.orders.get\" "
     "labels_template: \"{labels}\" resource_view: \"v1main\" }"},
    {"CreateOrder", "CreateOrderRequest", kOp,
     "post: \"/{$api_version}/{parent=projects/*/locations/*}/orders\" body: \"order\"", "parent,order,order_id",
     "Order; OperationMetadata", "AUDIT_REQUEST_AND_RESPONSE", false, "parent", true, true,
     "create_resource { name_template: \"{parent}/orders/{order_id}\" backend_preprocess { method_name: "
     "\"RezezaApplianceCLHV1Main.PrepareCreateOrder\" } backend_operation { method_name: "
     "\"RezezaApplianceCLHV1Main.CreateOrder\" } iam_permission: \"rezezaappliance.orders.create\" "
     "labels_template: \"{order.labels}\" }"},
    {"UpdateOrder", "UpdateOrderRequest", kOp,
     "patch: \"/{$api_version}/{order.name=projects/*/locations/*/orders/*}\" body: \"order\"", "order,update_mask",
     "Order; OperationMetadata", "AUDIT_REQUEST_AND_RESPONSE", false, "order.name", false, true,
     "update_resource { name_template: \"{order.name}\" backend_preprocess { method_name: "
     "\"RezezaApplianceCLHV1Main.PrepareUpdateOrder\" } backend_operation { method_name: "
     "\"RezezaApplianceCLHV1Main.UpdateOrder\" } iam_permission: \"rezezaappliance.orders.update\" "
     "labels_template: \"{order.labels}\" update_mask_template: \"{update_mask}\" queueing_config { queue_id: "
     "\"fifo_queue\" priority: 10 } etag_template: \"{order.etag}\" }"},
    {"DeleteOrder", "DeleteOrderRequest", kOp, "delete: \"/{$api_version}/{name=projects/*/locations/*/orders/*}\"",
     "name", "google.protobuf.Empty; OperationMetadata", "AUDIT_REQUEST_ONLY", false, "name", false, true,
     "delete_resource { name_template: \"{name}\" backend_preprocess { method_name: "
     "\"RezezaApplianceCLHV1Main.PrepareDeleteOrder\" } backend_operation { method_name: "
     "\"RezezaApplianceCLHV1Main.DeleteOrder\" } iam_permission: \"rezezaappliance.orders.delete\" "
     "etag_template: \"{etag}\" }"},
    {"ListSavedAddresses", "ListSavedAddressesRequest", "ListSavedAddressesResponse",
     "get: \"/{$api_version}/{parent=projects/*/locations/*}/savedAddresses\"", "parent", "",
     "AUDIT_REQUEST_AND_RESPONSE", false, "parent", false, false,
     "list_resources { collection_name_template: \"{parent}/savedAddresses\" results_field: \"saved_addresses\" "
     "filter_field: \"filter\" sort_order_field: \"order_by\" iam_permission: "
     "\"rezezaappliance.savedAddresses.list\" labels_template: \"{labels}\" unreachable_field: \"unreachable\" "
     "resource_view: \"v1main\" }"},
    {"GetSavedAddress", "GetSavedAddressRequest", "SavedAddress",
     "get: \"/{$api_version}/{name=projects/*/locations/*/savedAddresses/*}\"", "name", "", "AUDIT_REQUEST_ONLY",
     false, "name", false, false,
     "get_resource { name_template: \"{name}\" iam_permission: \"rezezaappliance.savedAddresses.get\" "
     "labels_template: \"{labels}\" resource_view: \"v1main\" }"},
    {"CreateSavedAddress", "CreateSavedAddressRequest", kOp,
     "post: \"/{$api_version}/{parent=projects/*/locations/*}/savedAddresses\" body: \"saved_address\"",
     "parent,saved_address,saved_address_id", "SavedAddress; OperationMetadata", "AUDIT_REQUEST_AND_RESPONSE",
     false, "parent", true, true,
     "create_resource { name_template: \"{parent}/savedAddresses/{saved_address_id}\" backend_preprocess { "
     "method_name: \"RezezaApplianceCLHV1Main.PrepareCreateSavedAddress\" } backend_operation { method_name: "
     "\"RezezaApplianceCLHV1Main.CreateSavedAddress\" } iam_permission: \"rezezaappliance.savedAddresses.create\" "
     "labels_template: \"{saved_address.labels}\" }"},
    {"UpdateSavedAddress", "UpdateSavedAddressRequest", kOp,
     "patch: \"/{$api_version}/{saved_address.name=projects/*/locations/*/savedAddresses/*}\" body: "
     "\"saved_address\"",
     "saved_address,update_mask", "SavedAddress; OperationMetadata", "AUDIT_REQUEST_AND_RESPONSE", false,
     "saved_address.name", false, true,
     "update_resource { name_template: \"{saved_address.name}\" backend_preprocess { method_name: "
     "\"RezezaApplianceCLHV1Main.PrepareUpdateSavedAddress\" } backend_operation { method_name: "
     "\"RezezaApplianceCLHV1Main.UpdateSavedAddress\" } iam_permission: \"rezezaappliance.savedAddresses.update\" "
     "labels_template: \"{saved_address.labels}\" update_mask_template: \"{update_mask}\" queueing_config { "
     "queue_id: \"fifo_queue\" priority: 10 } etag_template: \"{saved_address.etag}\" }"},
    {"DeleteSavedAddress", "DeleteSavedAddressRequest", kOp,
     "delete: \"/{$api_version}/{name=projects/*/locations/*/savedAddresses/*}\"", "name",
     "google.protobuf.Empty; OperationMetadata", "AUDIT_REQUEST_ONLY", false, "name", false, true,
     "delete_resource { name_template: \"{name}\" backend_preprocess { method_name: "
     "\"RezezaApplianceCLHV1Main.PrepareDeleteSavedAddress\" } backend_operation { method_name: "
     "\"RezezaApplianceCLHV1Main.DeleteSavedAddress\" } iam_permission: \"rezezaappliance.savedAddresses.delete\" "
     "etag_template: \"{etag}\" }"},
    {"SubmitOrder", "SubmitOrderRequest", kOp,
     "post: \"/{$api_version}/{name=projects/*/locations/*/orders/*}:submit\" body: \"*\"", "name",
     "Order; OperationMetadata", "AUDIT_REQUEST_AND_RESPONSE", false, "name", false, true,
     "update_resource { name_template: \"{name}\" verb: \"Submit\" backend_preprocess { method_name: "
     "\"RezezaApplianceCLHV1Main.PrepareSubmitOrder\" } backend_operation { method_name: "
     "\"RezezaApplianceCLHV1Main.SubmitOrder\" } iam_permission: \"rezezaappliance.orders.update\" "
     "queueing_config { queue_id: \"fifo_queue\" priority: 10 } }"},
    {"GetDownloadLinks", "GetDownloadLinksRequest", "GetDownloadLinksResponse",
     "get: \"/{$api_version}/{name=projects/*/locations/*/appliances/*}:links\"", "name,link_type", "",
     "AUDIT_REQUEST_ONLY", true, "name", false, false,
     "passthrough { name_template: \"{name}\" iam_permission: \"rezezaappliance.appliances.get\" "
     "backend_passthrough { method_name: \"RezezaApplianceCLHV1Main.GetDownloadLinks\" } "
     "resource_operation: READ_ONLY verb: \"links\" }"},
    {"ExportApplianceUserData", "ExportApplianceUserDataRequest", "ExportApplianceUserDataResponse",
     "get: \"/{$api_version}/{name=projects/*/locations/*/appliances/*}:export\"", "name", "", "AUDIT_REQUEST_ONLY",
     false, "name", false, false,
     "passthrough { name_template: \"{name}\" iam_permission: \"rezezaappliance.appliances.get\" "
     "backend_passthrough { method_name: \"RezezaApplianceCLHV1Main.ExportApplianceUserData\" } "
     "resource_operation: READ_ONLY verb: \"export\" }"},
};

// The method's signatures, joined by commas.
std::string Signature(const google::protobuf::MethodOptions& options) {
  // Stays empty when the method has no signature, so such a method would need an empty string in
  // its row.
  std::string out;
  for (int i = 0; i < options.ExtensionSize(::velmor::api::method_signature); ++i) {
    // The separator goes in only once something has been written: signatures "a" and "b" give
    // "a,b", and a single "name,link_type" comes out unchanged.
    out += (out.empty() ? "" : ",") + options.GetExtension(::velmor::api::method_signature, i);
  }
  return out;
}

// Compares whole option texts where it can, so an option that appears unexpectedly fails just like
// one that is missing or altered.
TEST(RezezaApplianceServiceTest, MethodOptionsFollowTheTables) {
  const auto* service = Service();
  // Must stop the test here, since each later line dereferences the pointer.
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), std::string(kServicePackage) + ".RezezaAppliance");
  // Prints the complete service options. The placeholder {$api_version} is literal text in the
  // option and is not expanded before the comparison.
  EXPECT_EQ(service->options().ShortDebugString(),
            "[velmor.internal.cloud.control2.frontend] { public_operation_metadata_type: "
            "\"cloud.rezeza.appliance.qrfe.api.{$api_version}.OperationMetadata\" }");
  // An assertion and not an expectation because the loop is bounded by the service's count yet
  // indexes kMethods. One method more than there are rows would read past the end of the table.
  ASSERT_EQ(service->method_count(), static_cast<int>(std::size(kMethods)));
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    const MethodRow& row = kMethods[i];
    SCOPED_TRACE(row.name);
    // Covers the parts that come before the options proper: names, request and response types, and
    // the HTTP binding. What follows covers the remaining annotations one by one.
    service_testing::ExpectMethodHead(method, kServicePackage, row.name, row.request, row.response, row.http);
    const auto& options = method->options();
    EXPECT_EQ(Signature(options), row.signature);
    // Reading an extension that is not set yields its default instance, so this is valid before
    // presence is known. The strings in it are looked at only for long-running rows.
    const auto& operation = options.GetExtension(::velmor::longrunning::operation_info);
    // Compares presence in both directions: a plain method that gained the annotation fails, as
    // does an operation method that lost it.
    EXPECT_EQ(options.HasExtension(::velmor::longrunning::operation_info), *row.operation != '\0');
    if (*row.operation != '\0') {
      // For DeleteOrder this builds "google.protobuf.Empty; OperationMetadata". Types of this
      // package appear short here because the annotation itself holds them so.
      EXPECT_EQ(operation.response_type() + "; " + operation.metadata_type(), row.operation);
    }
    EXPECT_EQ(::velmor::api::MethodAuditing::Directive_Name(options.GetExtension(::velmor::api::method_auditing).directive()),
              row.auditing);
    // Absence is checked as strictly as presence. Two rows, GetCredentialMetadata and
    // GetDownloadLinks, expect the restriction, and on the other eighteen the extension must not
    // be there at all.
    EXPECT_EQ(options.HasExtension(::velmor::api::method_visibility), row.internal);
    if (row.internal) {
      EXPECT_EQ(options.GetExtension(::velmor::api::method_visibility).restriction(), "VELMOR_INTERNAL");
    }
    const auto& policy = options.GetExtension(::velmor::api::method_policy);
    // Builds the policy text from three row fields. For CreateOrder it gives request_policies {
    // selector: "parent" resource_type: "RESOURCE" is_service_consumer: true location_selector:
    // "parent" } active_developer_method: true. For GetOrder the selector is "name" and both
    // optional parts drop out.
    std::string expected_policy = std::string("request_policies { selector: \"") + row.selector +
                                  "\" resource_type: \"RESOURCE\" is_service_consumer: true" +
                                  (row.creates ? " location_selector: \"parent\"" : "") + " }" +
                                  (row.mutates ? " active_developer_method: true" : "");
    EXPECT_EQ(policy.ShortDebugString(), expected_policy);
    // The text covers backend method names, IAM permission and templates together, so a mismatch
    // in any of them shows up as one differing string.
    EXPECT_EQ(options.GetExtension(control2::handler).ShortDebugString(), row.handler);
  }
}

// Ties the RPC core's method list to the protobuf service by position, so that an index means the
// same method in both.
TEST(RezezaApplianceServiceTest, MethodDescriptorsInDeclarationOrder) {
  const auto* service = Service();
  // Bound by reference: Service() on the line above has already run the registration, and what
  // that wrote is read through this name.
  const rpc::ServiceDesc& desc = RezezaApplianceServiceDesc;
  service_testing::ExpectUnaryServiceDesc<RezezaApplianceServer, GRPCRezezaApplianceServer>(
      desc, "cloud/rezeza/appliance/qrfe/api/v1main/rezezaappliance.proto", kServicePackage, "RezezaAppliance");
  EXPECT_EQ(desc.FullName, "cloud.rezeza.appliance.qrfe.api.v1main.RezezaAppliance");
  // Guards front() and back(), which are undefined on an empty list, and keeps index i within the
  // service's methods in the loop.
  ASSERT_EQ(desc.Methods.size(), 20u);
  EXPECT_EQ(desc.Methods.front().MethodName, "ListAppliances");
  EXPECT_EQ(desc.Methods.back().MethodName, "ExportApplianceUserData");
  for (size_t i = 0; i < desc.Methods.size(); ++i) {
    const rpc::MethodDesc& m = desc.Methods[i];
    SCOPED_TRACE(m.MethodName);
    // The same index is used on both sides, so a pair of swapped entries is caught even though the
    // set of methods would still be complete.
    service_testing::ExpectDefaultUnaryMethod(m, service->method(static_cast<int>(i)), kServicePackage);
    EXPECT_NE(m.Handler, nullptr);
    // Registration initialised it: the empty levels give the default state and
    // the strongest server requirement.
    EXPECT_EQ(m.states.security(), rpc::secStateDefault);
    // The value would differ if registration had not run, which is why the test cannot read the
    // descriptor before calling Service().
    EXPECT_EQ(m.states.server_required(), rpc::secStrongPrivacyAndIntegrity);
  }
}

// Compares addresses, not contents: two descriptors that merely look alike would not pass.
TEST(RezezaApplianceServiceTest, EachFullNameResolvesToItsOwnDescriptor) {
  Register();
  EXPECT_EQ(rpc::LookupService("cloud.rezeza.appliance.qrfe.api.v1main.RezezaAppliance"), &RezezaApplianceServiceDesc);
  EXPECT_EQ(rpc::LookupService("cloud.rezeza.appliance.qrfe.api.v1alpha1.RezezaAppliance"),
            &v1alpha1::RezezaApplianceServiceDesc);
  // The short name carries no version, so only one descriptor can answer to it. After the order
  // used in Register() it must be this package's.
  EXPECT_EQ(rpc::LookupService("RezezaAppliance"), &RezezaApplianceServiceDesc);
}

// An implementation whose operations leave the response as it is, or (the
// list of appliances) fill it and fail.
#define FAKE(Method, Request, Response)                                       \
  core::Error Method(const core::Context&, const Request&, Response*) override { \
    return Called();                                                           \
  }
// Success paths leave the response untouched, so whatever a stub stores after them is what the
// stub itself created. The counter is shared by all operations and tells how many calls got
// through, not which ones. Only ListAppliances looks at the fail flag; setting it has no effect on
// the others.
class FakeAppliance : public RezezaApplianceServer {
 public:
  core::Error ListAppliances(const core::Context&, const ListAppliancesRequest&,
                             ListAppliancesResponse* response) override {
    // Counted before the failure branch, so a failing call also shows that the implementation was
    // reached.
    ++calls;
    if (fail) {
      // Writes to the response before failing. A stub that stored the response in spite of the
      // error would thus replace the value that the error test put in the call.
      response->set_next_page_token("filled");
      return failure;
    }
    // An empty error means success, here and in Called().
    return {};
  }
  // The macro ends in a function body, so these lines take no semicolon. Each expands to an
  // override, so a signature that drifts from the server interface fails to compile.
  FAKE(GetAppliance, GetApplianceRequest, Appliance)
  FAKE(GetCredential, GetCredentialRequest, Credential)
  FAKE(GetCredentialMetadata, GetCredentialMetadataRequest, GetCredentialMetadataResponse)
  FAKE(CreateAppliance, CreateApplianceRequest, ::velmor::longrunning::Operation)
  FAKE(UpdateAppliance, UpdateApplianceRequest, ::velmor::longrunning::Operation)
  FAKE(DeleteAppliance, DeleteApplianceRequest, ::velmor::longrunning::Operation)
  FAKE(ListOrders, ListOrdersRequest, ListOrdersResponse)
  FAKE(GetOrder, GetOrderRequest, Order)
  FAKE(CreateOrder, CreateOrderRequest, ::velmor::longrunning::Operation)
  FAKE(UpdateOrder, UpdateOrderRequest, ::velmor::longrunning::Operation)
  FAKE(DeleteOrder, DeleteOrderRequest, ::velmor::longrunning::Operation)
  FAKE(ListSavedAddresses, ListSavedAddressesRequest, ListSavedAddressesResponse)
  FAKE(GetSavedAddress, GetSavedAddressRequest, SavedAddress)
  FAKE(CreateSavedAddress, CreateSavedAddressRequest, ::velmor::longrunning::Operation)
  FAKE(UpdateSavedAddress, UpdateSavedAddressRequest, ::velmor::longrunning::Operation)
  FAKE(DeleteSavedAddress, DeleteSavedAddressRequest, ::velmor::longrunning::Operation)
  FAKE(SubmitOrder, SubmitOrderRequest, ::velmor::longrunning::Operation)
  FAKE(GetDownloadLinks, GetDownloadLinksRequest, GetDownloadLinksResponse)
  FAKE(ExportApplianceUserData, ExportApplianceUserDataRequest, ExportApplianceUserDataResponse)

  core::Error Called() {
    // The one place where the macro-made methods count, which keeps the total comparable with the
    // number of stubs run.
    ++calls;
    return {};
  }
  int calls = 0;
  bool fail = false;
  // Held as a member so that a test can compare the error a stub returns with the one this server
  // handed out.
  core::Error failure = core::New("backend unavailable");
};
#undef FAKE

// Runs the successful path through the stubs, with the protobuf service supplying the type
// expected for each response.
TEST(RezezaApplianceServiceTest, StubsStoreAnEmptyResponseOfTheMethodsType) {
  const auto* service = Service();
  FakeAppliance server;
  service_testing::ExpectStubsStoreEmptyResponses(RezezaApplianceServiceDesc, service, server);
  // One call per method. A stub that filled in a response without asking the implementation would
  // leave the total short.
  EXPECT_EQ(server.calls, 20);
}

// Covers the failing path: the error has to come back as it is, and the call must not take over
// the half-filled response.
TEST(RezezaApplianceServiceTest, AnErrorIsReturnedUnchangedAndThePayValueKept) {
  Register();
  FakeAppliance server;
  server.fail = true;
  rpc::Call call = rpc::Call::ForServer(core::Context::Background());
  // An Order, which is not the response type of ListAppliances, so the old value cannot be
  // mistaken for something this stub would store.
  auto earlier = std::make_unique<Order>();
  earlier->set_name("earlier");
  // Taken before the move, after which earlier is null. The pointer does not own the message and
  // is used only for comparing addresses.
  const google::protobuf::Message* kept = earlier.get();
  call.PayValue = std::move(earlier);
  ListAppliancesRequest request;
  // Entry 0 is ListAppliances, the one method of the fake that can fail; the descriptor test holds
  // it to that position. The stub is called directly, without a server or a connection.
  const core::Error err = RezezaApplianceServiceDesc.Methods[0].Handler(&server, &call, &request);
  EXPECT_TRUE(err == server.failure);
  EXPECT_EQ(call.PayValue.get(), kept);
  // Shows that the error came from one real call and not from a refusal inside the stub.
  EXPECT_EQ(server.calls, 1);
}

// The stub is expected to end the process on a wrong request type, so the check has to run in a
// child process.
TEST(RezezaApplianceServiceDeathTest, ARequestOfAnotherTypeNeverReachesTheImplementation) {
  // In this style gtest starts the test binary afresh for the child instead of only forking. The
  // child runs this test from its beginning, so it performs the registration itself.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  Register();
  // The body runs in the child, where the parent cannot see server.calls. The count therefore has
  // to travel through the exit code.
  auto run = [] {
    FakeAppliance server;
    rpc::Call call = rpc::Call::ForServer(core::Context::Background());
    GetApplianceRequest wrong;
    RezezaApplianceServiceDesc.Methods[0].Handler(&server, &call, &wrong);
    // Reached only if the handler returns. It exits with 0 or 1, and neither matches the expected
    // 2, so a stub that quietly refuses the request fails the test as well. The immediate exit
    // skips destructors and exit handlers.
    std::_Exit(server.calls == 0 ? 0 : 1);
  };
  // Both the exit code and the message on standard error must match. The message is a regular
  // expression, so the stars before the type names are escaped; it names the type received first
  // and the type wanted second.
  EXPECT_EXIT(run(), testing::ExitedWithCode(2),
              "interface conversion: google.protobuf.Message is "
              "\\*cloud.rezeza.appliance.qrfe.api.v1main.GetApplianceRequest, not "
              "\\*cloud.rezeza.appliance.qrfe.api.v1main.ListAppliancesRequest");
}

}  // namespace
}  // namespace cloud::rezeza::appliance::qrfe::api::v1main
