// The producer appliance API schema: what is registered and in which order,
// the types it takes from the two other appliance files, its options, and the
// encodings of the edge cases.
#include "cloud/rezeza/appliance/qrfe/producerapi/v1internal/v1internal_schema.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include "cloud/rezeza/appliance/qrfe/api/v1main/rezezaappliance.pb.h"
#include "cloud/rezeza/appliance/qrfe/producerapi/v1internal/v1internal.pb.h"
#include "core/schema/schema_names.h"
#include "velmor/api/auditing.pb.h"

namespace cloud::rezeza::appliance::qrfe::producerapi::v1internal {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Checks a protobuf schema file as it stands in the generated descriptor pool. The first four
// tests run the package's init, fetch descriptors and compare names, order, presence, foreign
// types and option texts with literal lists. They share a walk that visits a message before those
// nested in it, so the expected lists depend on that order. The last test leaves descriptors for
// real messages and compares exact wire bytes, including unknown fields, enum numbers without a
// name and map entries holding defaults.
constexpr char kFile[] = "cloud/rezeza/appliance/qrfe/producerapi/v1internal/v1internal.proto";
// Used both to build full names for lookups and, by its length, to cut the package off names found
// in the walk.
constexpr char kPackage[] = "cloud.rezeza.appliance.qrfe.producerapi.v1internal";

// Runs the init before the lookup, so a test can use it for the registration alone. It returns
// null if the pool does not know the path.
const FileDescriptor* RegisteredFile() {
  InitV1internalSchema();
  return DescriptorPool::generated_pool()->FindFileByName(kFile);
}

// Splits at any run of whitespace, and an empty string gives an empty list. Long lists are written
// as adjacent literals, so each piece but the last needs its trailing space, or two names would
// fuse into one.
std::vector<std::string> Split(const std::string& words) {
  std::vector<std::string> out;
  std::istringstream in(words);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Every message of `m`'s subtree, `m` first.
void Collect(const Descriptor* m, std::vector<const Descriptor*>& out) {
  // The parent goes in before the recursion. That order decides where nested names stand in the
  // expected lists below.
  out.push_back(m);
  // Protobuf represents each map field by a nested entry message, so the walk also returns types
  // such as LabelsEntry. Callers that do not want them must filter on map_entry().
  for (int i = 0; i < m->nested_type_count(); ++i) Collect(m->nested_type(i), out);
}

// The result holds borrowed pointers; the descriptors belong to the pool and outlive the tests.
std::vector<const Descriptor*> AllMessages(const FileDescriptor* file) {
  std::vector<const Descriptor*> all;
  for (int i = 0; i < file->message_type_count(); ++i) Collect(file->message_type(i), all);
  return all;
}

// Pins the order of declarations as well as their names, so moving a message within the file fails
// here.
TEST(V1internalSchemaTest, RegistersTheFileInDeclarationOrder) {
  const FileDescriptor* file = RegisteredFile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), kPackage);
  EXPECT_EQ(file->options().ShortDebugString(), "optimize_for: CODE_SIZE [fielduse.track_message_field_use]: false");
  // Makes the two index reads below valid. Further imports are allowed and are not checked.
  ASSERT_GE(file->dependency_count(), 2);
  EXPECT_EQ(file->dependency(0)->name(), "cloud/rezeza/appliance/qrfe/api/v1alpha1/rezezaappliance.proto");
  EXPECT_EQ(file->dependency(1)->name(), "cloud/rezeza/appliance/qrfe/api/v1main/rezezaappliance.proto");

  // The order is not strictly grouped by resource: UpdateProducerCredentialRequest stands at index
  // 10, between the create and update requests for appliances.
  const std::vector<std::string> first = Split(
      "ExportProducerApplianceUserDataResponse ExportProducerApplianceUserDataRequest "
      "FetchProducerApplianceDownloadLinksRequest FetchProducerApplianceDownloadLinksResponse ProducerAppliance "
      "ProducerOfflineImportFeature ListProducerAppliancesRequest ListProducerAppliancesResponse "
      "GetProducerApplianceRequest CreateProducerApplianceRequest UpdateProducerCredentialRequest "
      "UpdateProducerApplianceRequest DeleteProducerApplianceRequest ProducerCredential "
      "ListProducerCredentialsRequest ListProducerCredentialsResponse GetProducerCredentialRequest "
      "CreateProducerCredentialRequest DeleteProducerCredentialRequest ProducerOrder ListProducerOrdersRequest "
      "ListProducerOrdersResponse GetProducerOrderRequest CreateProducerOrderRequest UpdateProducerOrderRequest "
      "DeleteProducerOrderRequest ProducerSavedAddress ListProducerSavedAddressesRequest "
      "ListProducerSavedAddressesResponse GetProducerSavedAddressRequest CreateProducerSavedAddressRequest "
      "UpdateProducerSavedAddressRequest DeleteProducerSavedAddressRequest");
  // A lower bound, because the file declares more messages after these 33, such as
  // StartSubscriptionRequest. It also keeps the loop from indexing beyond what the file has.
  ASSERT_GE(file->message_type_count(), 33);
  for (int i = 0; i < 33; ++i) EXPECT_EQ(file->message_type(i)->name(), first[i]) << "position " << i;

  // Counts map and repeated fields once each, like any other field. Adding a field to the message
  // means changing this number.
  EXPECT_EQ(ProducerAppliance::descriptor()->field_count(), 46);
  std::vector<std::string> nested;
  for (int i = 0; i < ProducerAppliance::descriptor()->nested_type_count(); ++i) {
    const Descriptor* n = ProducerAppliance::descriptor()->nested_type(i);
    // Without the filter the five entry types of the message's own maps would be listed beside the
    // three declared records.
    if (!n->options().map_entry()) nested.push_back(n->name());
  }
  EXPECT_EQ(nested, Split("UpdateInfo MaintenanceEvents MaintenanceSchedule"));

  std::vector<std::string> map_entries;
  int oneofs = 0;
  for (const Descriptor* m : AllMessages(file)) {
    // containing_type() is never null here, since an entry type is always nested in the message
    // that holds the map. The prefix tells apart the LabelsEntry types of the different records.
    if (m->options().map_entry()) map_entries.push_back(m->containing_type()->name() + "." + m->name());
    // The count includes the hidden oneof that proto3 makes for each field marked optional. The
    // zero expected below thus rules out both declared oneofs and optional fields.
    oneofs += m->oneof_decl_count();
  }
  // MaintenanceEvents.UpdateInfoEntry comes first because the walk finishes each nested record,
  // entries included, before it moves to the next sibling.
  EXPECT_EQ(map_entries,
            Split("MaintenanceEvents.UpdateInfoEntry ProducerAppliance.LabelsEntry ProducerAppliance.AnnotationsEntry "
                  "ProducerAppliance.SoftwareVersionsEntry ProducerAppliance.MaintenanceSchedulesEntry "
                  "ProducerAppliance.SelfServeFlowStepFinishedEntry "
                  "ProducerCredential.LabelsEntry ProducerOrder.LabelsEntry ProducerOrder.AnnotationsEntry "
                  "ProducerSavedAddress.LabelsEntry ProducerSavedAddress.AnnotationsEntry"));
  EXPECT_EQ(oneofs, 0);
  EXPECT_EQ(file->extension_count(), 0);

  const auto* state = ProducerAppliance::UpdateInfo::UpdateState_descriptor();
  std::vector<std::string> values;
  for (int i = 0; i < state->value_count(); ++i) {
    // Pairs name and number, as in "UPDATING=3", so renumbering a value fails even when the names
    // and their order stay the same.
    values.push_back(state->value(i)->name() + "=" + std::to_string(state->value(i)->number()));
  }
  EXPECT_EQ(values, Split("UPDATE_STATE_UNSPECIFIED=0 NEW=1 ACKNOWLEDGED=2 UPDATING=3 SUCCEEDED=4 FAILED=5 OBSOLETE=6"));
}

// Presence belongs to the singular record fields and to nothing else: no scalar
// field is marked optional.
TEST(V1internalSchemaTest, OnlySingularRecordFieldsHavePresence) {
  for (const Descriptor* m : AllMessages(RegisteredFile())) {
    for (int i = 0; i < m->field_count(); ++i) {
      const FieldDescriptor* f = m->field(i);
      // Map fields count as repeated and so fall out here together with the lists; what remains is
      // single message fields.
      const bool record = !f->is_repeated() && f->type() == FieldDescriptor::TYPE_MESSAGE;
      // Works in both directions: a scalar with presence fails, and so does a single record field
      // without it.
      EXPECT_EQ(f->has_presence(), record) << f->full_name();
    }
  }
}

// Every field whose type another file declares: the appliance types as the
// tables mark them (v1alpha1 or main version), and otherwise common types only.
TEST(V1internalSchemaTest, TypesTakenFromTheOtherFiles) {
  const std::string v1alpha1 = "cloud.rezeza.appliance.qrfe.api.v1alpha1.";
  const std::string v1main = "cloud.rezeza.appliance.qrfe.api.v1main.";
  // Keys are field names without the package. The version matters even where both packages have a
  // type of the same name: model is taken from v1alpha1, while the subscription types come from
  // the main version.
  const std::map<std::string, std::string> appliance_types = {
      {"ProducerAppliance.state", v1alpha1 + "Appliance.State"},
      {"ProducerAppliance.model", v1alpha1 + "Appliance.Model"},
      {"ProducerAppliance.shipment_info", v1alpha1 + "Appliance.ShipmentInfo"},
      {"ProducerAppliance.offline_import_feature", v1alpha1 + "OfflineImportFeature"},
      {"ProducerAppliance.online_import_feature", v1alpha1 + "OnlineImportFeature"},
      {"ProducerAppliance.offline_export_feature", v1alpha1 + "OfflineExportFeature"},
      {"ProducerAppliance.maintenance_info", v1alpha1 + "Appliance.MaintenanceInfo"},
      {"ProducerAppliance.verification_state", v1alpha1 + "Appliance.VerificationState"},
      {"ProducerAppliance.maintenance_policy", v1alpha1 + "Appliance.MaintenancePolicy"},
      {"ProducerAppliance.kubernetes_feature", v1alpha1 + "KubernetesFeature"},
      {"ProducerAppliance.subscription_info", v1main + "Appliance.SubscriptionInfo"},
      {"ProducerAppliance.setup_experience_version", v1alpha1 + "Appliance.SetupExperienceVersion"},
      {"ProducerAppliance.bypass_finalization_reason", v1alpha1 + "Appliance.BypassFinalizationReason"},
      {"ProducerAppliance.pickup_info", v1alpha1 + "PickupInfo"},
      {"ProducerAppliance.UpdateInfo.post_update_state", v1alpha1 + "Appliance.RolloutInfo.PostRolloutState"},
      {"FetchProducerApplianceDownloadLinksRequest.link_type", v1alpha1 + "LinkType"},
      {"ExportProducerApplianceUserDataResponse.wipe_certificates", v1alpha1 + "File"},
      {"ExportProducerApplianceUserDataResponse.shipping_labels", v1alpha1 + "File"},
      {"ProducerOrder.state", v1alpha1 + "Order.State"},
      {"ProducerOrder.order_contact", v1alpha1 + "Order.ContactInfo"},
      {"ProducerOrder.shipping_contact", v1alpha1 + "Order.ContactInfo"},
      {"ProducerOrder.datacenter_location", v1alpha1 + "Order.DatacenterLocation"},
      {"ProducerSavedAddress.shipping_contact", v1alpha1 + "Order.ContactInfo"},
      {"StartSubscriptionRequest.subscription", v1main + "Subscription"},
      {"StartSubscriptionResponse.subscription", v1main + "Subscription"},
      {"GetProducerApplianceSubscriptionResponse.subscription", v1main + "Subscription"},
      {"ModifyProducerApplianceSubscriptionRequest.subscription", v1main + "Subscription"},
  };
  const FileDescriptor* file = RegisteredFile();
  std::map<std::string, std::string> found;
  for (const Descriptor* m : AllMessages(file)) {
    for (int i = 0; i < m->field_count(); ++i) {
      const FieldDescriptor* f = m->field(i);
      // Three cases: a message field gives its message's file, an enum field its enum's file, and
      // a scalar falls back to this file so that the next line skips it. A map field points to its
      // entry type in this file and is skipped too, but the entry's own value field is visited
      // separately.
      const google::protobuf::FileDescriptor* from =
          f->message_type() != nullptr ? f->message_type()->file()
                                       : (f->enum_type() != nullptr ? f->enum_type()->file() : file);
      if (from == file) continue;
      // One of the two pointers is set here, because scalars have already been skipped.
      const std::string type =
          f->message_type() != nullptr ? f->message_type()->full_name() : f->enum_type()->full_name();
      if (type.starts_with("cloud.")) {
        // The extra 1 removes the dot after the package, so kPackage + ".ProducerOrder.state" is
        // stored as "ProducerOrder.state".
        found[f->full_name().substr(std::string_view(kPackage).size() + 1)] = type;
      } else {
        EXPECT_TRUE(type.starts_with("google.protobuf.") || type.starts_with("velmor.type.")) << f->full_name();
      }
    }
  }
  // Compares the complete maps, so an unlisted foreign field fails just as a listed one that is
  // gone or has changed its type.
  EXPECT_EQ(found, appliance_types);
}

// Options as the descriptor API reads them, in the library's one-line text
// form: every option the element carries, and nothing else.
TEST(V1internalSchemaTest, OptionsReadThroughTheDescriptors) {
  // Called for the registration only; the lookups below go to the pool by name.
  RegisteredFile();
  // Shared by the three name fields in the table, whose other options differ.
  constexpr char kPolicy[] =
      "[velmor.api.field_policy] { resource_type: \"ResourceRegistry.cloud_appliance.appliance_name\" }";
  const std::string security = "[datapol.semantic_type]: ST_SECURITY_MATERIAL";
  const struct {
    const char* element;  // relative to the package
    // Extensions print in the order of their field numbers, so the parts must be joined in that
    // order and not in the order of the source. An empty string states that the element carries no
    // options at all.
    std::string options;
  } cases[] = {
      {"ProducerAppliance.name", std::string("[velmor.api.field_auditing] { directive: AUDIT } ") + kPolicy},
      {"GetProducerApplianceRequest.name",
       std::string("[velmor.api.field_behavior]: REQUIRED [velmor.api.resource_reference] { type: "
                   "\"rezezaapplianceproducer.velmorapis.com/ProducerAppliance\" } [velmor.api.field_auditing] "
                   "{ directive: AUDIT } ") +
           kPolicy + " [velmor.api.resource_container] { type: \"RESOURCE\" }"},
      {"FetchProducerApplianceDownloadLinksRequest.name",
       std::string("[datapol.semantic_type]: ST_NOT_REQUIRED [velmor.api.field_behavior]: REQUIRED "
                   "[velmor.api.resource_reference] { type: \"rezezaapplianceproducer.velmorapis.com/ProducerAppliance\" "
                   "} [velmor.api.field_auditing] { directive: AUDIT } ") +
           kPolicy + " [velmor.api.resource_container] { type: \"RESOURCE\" }"},
      {"ProducerCredential.secret_path", security},
      {"ListProducerCredentialsResponse.producer_credentials", security},
      {"ProducerAppliance.actual_attestation_passcode", security},
      {"ProducerAppliance.actual_finalization_passcode", security + " [velmor.api.field_behavior]: OPTIONAL"},
      {"ProducerAppliance",
       "[velmor.api.resource] { type: \"rezezaapplianceproducer.velmorapis.com/ProducerAppliance\" pattern: "
       "\"projects/{project}/locations/{location}/appliances/{appliance}\" }"},
      {"ProducerCredential",
       "[velmor.api.resource] { type: \"rezezaapplianceproducer.velmorapis.com/ProducerCredential\" pattern: "
       "\"projects/{project}/locations/{location}/appliances/{appliance}/credentials/{credential}\" }"},
      {"ProducerOrder",
       "[velmor.api.resource] { type: \"rezezaapplianceproducer.velmorapis.com/ProducerOrder\" pattern: "
       "\"projects/{project}/locations/{location}/orders/{order}\" }"},
      {"ProducerSavedAddress",
       "[velmor.api.resource] { type: \"rezezaapplianceproducer.velmorapis.com/ProducerSavedAddress\" pattern: "
       "\"projects/{project}/locations/{location}/savedAddresses/{saved_address}\" }"},
      {"CreateProducerCredentialRequest.parent",
       "[velmor.api.field_behavior]: REQUIRED [velmor.api.resource_reference] { child_type: "
       "\"rezezaapplianceproducer.velmorapis.com/ProducerCredential\" } [velmor.api.resource_container] "
       "{ type: \"RESOURCE\" }"},
      {"CreateProducerOrderRequest.parent",
       "[velmor.api.field_behavior]: REQUIRED [velmor.api.resource_reference] { type: "
       "\"rezezaapplianceproducer.velmorapis.com/ProducerOrder\" } [velmor.api.resource_container] "
       "{ type: \"RESOURCE\" }"},
      {"CreateProducerApplianceRequest.parent",
       "[velmor.api.field_behavior]: REQUIRED [velmor.api.resource_reference] { type: "
       "\"rezezaapplianceproducer.velmorapis.com/ProducerAppliance\" } [velmor.api.resource_container] "
       "{ type: \"RESOURCE\" }"},
      {"ProducerCredential.create_time", "[velmor.api.field_behavior]: OUTPUT_ONLY"},
      {"ProducerOrder.datacenter_location", ""},
  };
  const auto* pool = DescriptorPool::generated_pool();
  for (const auto& c : cases) {
    const std::string name = std::string(kPackage) + "." + c.element;
    std::string options;
    // Messages are tried first and fields second. A full name belongs to one element only, so the
    // order of the two lookups cannot change the result.
    if (const auto* m = pool->FindMessageTypeByName(name)) {
      options = m->options().ShortDebugString();
    } else if (const auto* f = pool->FindFieldByName(name)) {
      options = f->options().ShortDebugString();
    } else {
      // Records the failure and moves on, so one misspelt or removed element does not hide the
      // results of the remaining cases.
      ADD_FAILURE() << "no element " << name;
      continue;
    }
    EXPECT_EQ(options, c.options) << c.element;
  }

  // Auditing stands on the name and on the last eight fields only.
  std::vector<std::string> audited;
  const Descriptor* appliance = ProducerAppliance::descriptor();
  for (int i = 0; i < appliance->field_count(); ++i) {
    // Tests presence only; the directive's value is compared in the option texts above for the
    // fields listed there.
    if (appliance->field(i)->options().HasExtension(::velmor::api::field_auditing)) {
      audited.push_back(appliance->field(i)->name());
    }
  }
  // Compared in declaration order, so the list pins the positions of the audited fields relative
  // to each other too.
  EXPECT_EQ(audited, Split("name self_serve_setup_flow setup_experience_version self_serve_return_flow "
                           "bypass_finalization bypass_finalization_reason self_serve_flow_step_finished "
                           "pickup_info monitor_offline_transfer"));
}

// Reads wire bytes into a message of the given type and returns it by value. A parse error marks
// the test as failed but does not stop it, since gtest's fatal assertions need a function
// returning void; the caller then works with whatever was read.
template <typename M>
M Parsed(const std::string& wire) {
  M message;
  EXPECT_TRUE(message.ParseFromString(wire)) << M::descriptor()->full_name();
  return message;
}

TEST(V1internalSchemaTest, EncodingsOfTheEdgeCases) {
  RegisteredFile();
  using std::string;
  namespace v1alpha1 = api::v1alpha1;
  // The two names are aliases for one number. Each gives bytes 78 03: 0x78 is 15 * 8 + 0, so field
  // 15 as a varint, with value 3.
  for (const char* name : {"SGP", "SIN"}) {
    ProducerOrder order;
    order.set_datacenter_location(static_cast<v1alpha1::Order::DatacenterLocation>(
        v1alpha1::Order::DatacenterLocation_descriptor()->FindValueByName(name)->number()));
    EXPECT_EQ(order.SerializeAsString(), string("\x78\x03", 2));
  }

  ProducerAppliance appliance;
  // These three fields have no presence, so setting them to false, empty and zero is the same as
  // not setting them, and nothing is written.
  appliance.set_internet_enabled(false);
  appliance.set_display_name("");
  appliance.set_state(v1alpha1::Appliance::STATE_UNSPECIFIED);
  EXPECT_EQ(appliance.SerializeAsString(), "");
  // Asking for the mutable record is enough to make it present, even with nothing set inside. It
  // is written as c2 06 00: the tag is 104 * 8 + 2 = 834, and the length is 0.
  appliance.mutable_producer_offline_import_feature();
  // The explicit length is needed because the bytes contain a zero; without it the string would
  // end before the last byte.
  EXPECT_EQ(appliance.SerializeAsString(), string("\xc2\x06\x00", 3));
  appliance.clear_producer_offline_import_feature();
  EXPECT_EQ(appliance.SerializeAsString(), "");

  // A main-version appliance read as a producer one: the fields that share
  // name and number read back; session_id (12) is kept as unknown data.
  api::v1main::Appliance main;
  main.set_name("projects/p/locations/l/appliances/a");
  main.set_display_name("shelf");
  main.set_model(api::v1main::Appliance::FA_STORAGE_7);
  main.set_session_id("S1");
  const string wire = main.SerializeAsString();
  const auto read = Parsed<ProducerAppliance>(wire);
  EXPECT_EQ(read.name(), main.name());
  EXPECT_EQ(read.display_name(), "shelf");
  EXPECT_EQ(read.model(), v1alpha1::Appliance::FA_STORAGE_7);
  // The producer message has a session_id as well, but under another number, so the value sent as
  // field 12 does not land in it.
  EXPECT_EQ(read.session_id(), "");
  const auto& unknown = read.GetReflection()->GetUnknownFields(read);
  // Guards the read of field(0) and shows that the other three values were all recognised.
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 12);
  // Unknown fields are written after the known ones. The bytes come back identical because 12 is
  // the highest number set here; a known field with a higher number would change the order.
  EXPECT_EQ(read.SerializeAsString(), wire);

  // Each row must parse and serialise to the same bytes. Tags decode as number * 8 + wire type: ca
  // 02 is 330, field 41, and b2 01 is 178, field 22. The "step 0" row carries key 0 and value
  // false, which are kept because a map entry writes both even when they are defaults.
  const struct {
    // A reference is enough, since default instances live as long as the program.
    const google::protobuf::Message& prototype;
    string wire;
  } round_trips[] = {
      {ProducerAppliance::default_instance(), string("\x60\x01", 2)},          // unassigned 12
      {ProducerAppliance::default_instance(), string("\xb8\x06\x01", 3)},      // unassigned 103
      {ProducerAppliance::UpdateInfo::default_instance(), string("\x20\x07", 2)},  // update_state 7
      {ProducerAppliance::default_instance(), string("\xca\x02\x04\x08\x00\x10\x00", 7)},  // step 0
      {ProducerAppliance::default_instance(), string("\xca\x02\x08\x08\xff\xff\xff\xff\x0f\x10\x01", 11)},
      {ProducerAppliance::MaintenanceEvents::default_instance(), string("\x0a\x05\x0a\x01k\x12\x00", 7)},
      {ProducerAppliance::default_instance(), string("\xb2\x01\x05\x0a\x01k\x12\x00", 8)},  // empty schedule
      {ProducerCredential::default_instance(), string("\x12\x0bnot a time!", 13)},
  };
  for (const auto& c : round_trips) {
    // New() makes an empty message of the prototype's type and hands ownership to the caller, so
    // the loop can treat all rows alike.
    std::unique_ptr<google::protobuf::Message> message(c.prototype.New());
    ASSERT_TRUE(message->ParseFromString(c.wire)) << c.prototype.GetTypeName();
    EXPECT_EQ(message->SerializeAsString(), c.wire) << c.prototype.GetTypeName();
  }
  const auto seven = Parsed<ProducerAppliance::UpdateInfo>(string("\x20\x07", 2));
  // One past the last named value, OBSOLETE=6. The field keeps the raw number instead of falling
  // back to zero or to the unknown fields.
  EXPECT_EQ(seven.update_state(), 7);
  // With no name for the number, the helper gives its decimal text.
  EXPECT_EQ(core::schema::EnumValueName(ProducerAppliance::UpdateInfo::UpdateState_descriptor(), seven.update_state()),
            "7");
  const auto steps = Parsed<ProducerAppliance>(string("\xca\x02\x08\x08\xff\xff\xff\xff\x0f\x10\x01", 11));
  // The key is the largest 32-bit value, sent as ff ff ff ff 0f: four bytes of seven bits and a
  // last one of four. Read as unsigned it stays 4294967295 and does not become -1.
  EXPECT_TRUE(steps.self_serve_flow_step_finished().at(4294967295u));
  const auto events = Parsed<ProducerAppliance::MaintenanceEvents>(string("\x0a\x05\x0a\x01k\x12\x00", 7));
  // The entry's value is a record of length 0, yet the key still counts as present in the map.
  EXPECT_EQ(events.update_info().count("k"), 1u);

  ProducerCredential credential;
  EXPECT_EQ(credential.SerializeAsString(), "");
  // A record field that was never touched reports itself absent, in line with the presence test
  // above.
  EXPECT_FALSE(credential.has_credential_shared_first_time());
  // create_time is a plain string, so text that is no time is stored, written and read back
  // without any checking.
  credential.set_create_time("not a time!");
  EXPECT_EQ(Parsed<ProducerCredential>(credential.SerializeAsString()).create_time(), "not a time!");
}

}  // namespace
}  // namespace cloud::rezeza::appliance::qrfe::producerapi::v1internal
