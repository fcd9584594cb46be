// The main-version appliance API schema: what is registered and in which
// order, the option values read through the descriptor API, and the encodings
// of the edge cases.
#include "cloud/rezeza/appliance/qrfe/api/v1main/rezezaappliance_schema.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>

#include "cloud/rezeza/appliance/qrfe/api/v1main/rezezaappliance.pb.h"
#include "core/component.h"
#include "core/schema/schema_names.h"

namespace cloud::rezeza::appliance::qrfe::api::v1main {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// Pins down the registered schema from several sides: the shape and order of its declarations, the
// options on selected elements, exact wire bytes, and the text given to enum and oneof numbers.
// The tests initialize the schema themselves through RegisteredFile, so they can run alone or in
// any order. Expected values are written out by hand, which means a deliberate schema change has
// to be repeated here. Walk, Names and Split reduce descriptors and word lists to string vectors
// that can be compared whole, so both content and order count.
constexpr char kFile[] = "cloud/rezeza/appliance/qrfe/api/v1main/rezezaappliance.proto";
constexpr char kPackage[] = "cloud.rezeza.appliance.qrfe.api.v1main";

// Initializes before the lookup, since the pool is expected to hold the file only afterwards.
// Gives null if the file is not there; repeated calls return the same descriptor.
const FileDescriptor* RegisteredFile() {
  InitRezezaApplianceSchema();
  return DescriptorPool::generated_pool()->FindFileByName(kFile);
}

// The file walked as the generated code orders it: the file's enumerations,
// then each message depth-first in declaration order, a message's enumerations
// before its nested messages.
struct Walk {
  std::vector<std::string> enums;
  // Map entries are messages too, so `map_entries` is a part of `messages` and not an addition to
  // it.
  int messages = 0, map_entries = 0, oneofs = 0;

  // Counts one message and then recurses into its nested types. Pushing its enumerations before
  // the recursion is what places Appliance.SelfServeFlowState ahead of
  // Appliance.RolloutInfo.RolloutState.
  void Message(const Descriptor* m) {
    ++messages;
    if (m->options().map_entry()) ++map_entries;
    // The "real" count leaves out the synthetic oneofs that protobuf creates for proto3 `optional`
    // fields.
    oneofs += m->real_oneof_decl_count();
    for (int i = 0; i < m->enum_type_count(); ++i) enums.push_back(m->enum_type(i)->full_name());
    for (int i = 0; i < m->nested_type_count(); ++i) Message(m->nested_type(i));
  }
  // File-level enumerations go first, which is why LinkType heads the expected list.
  explicit Walk(const FileDescriptor* file) {
    for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->full_name());
    for (int i = 0; i < file->message_type_count(); ++i) Message(file->message_type(i));
  }
};

// Direct children only, in declaration order, with the generated map entry types among them.
std::vector<std::string> Names(const Descriptor* m) {
  std::vector<std::string> names;
  for (int i = 0; i < m->nested_type_count(); ++i) names.push_back(m->nested_type(i)->name());
  return names;
}

// Splits on runs of whitespace. The word lists below are adjacent literals joined by the compiler,
// so each piece but the last has to end with a space, or two names would fuse into one.
std::vector<std::string> Split(const std::string& words) {
  std::vector<std::string> out;
  std::istringstream in(words);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Order is checked along with presence, because inserting or moving a declaration shifts the
// positions of those after it.
TEST(RezezaApplianceMainSchemaTest, RegistersTheFileInDeclarationOrder) {
  const FileDescriptor* file = RegisteredFile();
  // Fatal, since everything below dereferences the file.
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), kPackage);
  // Options from extensions appear in brackets under their full names. The comparison is exact, so
  // a file option added to the schema fails here.
  EXPECT_EQ(file->options().ShortDebugString(),
            "optimize_for: CODE_SIZE [datapol.file_vetting_status]: \"latest\" "
            "[fielduse.track_message_field_use]: false");
  EXPECT_EQ(file->extension_count(), 0);

  const Walk walk(file);
  // 45 top-level messages, listed further down, plus 18 nested ones. Nine of those 18 are map
  // entries: three belong to Appliance and two to Order.
  EXPECT_EQ(walk.messages, 63);
  EXPECT_EQ(walk.map_entries, 9);
  EXPECT_EQ(walk.oneofs, 1);
  // Together with the total of 1 above, this shows that Parameter.Value holds the one real oneof
  // in the file.
  EXPECT_EQ(Parameter::Value::descriptor()->real_oneof_decl_count(), 1);
  std::vector<std::string> expected_enums;
  for (const std::string& name :
       Split("LinkType PickupInfo.PickupShipmentType Appliance.State Appliance.Model Appliance.VerificationState "
             "Appliance.SetupExperienceVersion Appliance.BypassFinalizationReason Appliance.SelfServeFlowState "
             "Appliance.RolloutInfo.RolloutState Appliance.RolloutInfo.PostRolloutState "
             "Appliance.MaintenancePolicy.UpdateChannel Appliance.SubscriptionInfo.ChangeTimeType "
             "Subscription.State Subscription.TermEndBehavior Subscription.ErrorStateInfo "
             "OfflineImportFeature.State Order.State Order.DatacenterLocation")) {
    // The list above is relative to the package, while Walk records full names.
    expected_enums.push_back(std::string(kPackage) + "." + name);
  }
  EXPECT_EQ(walk.enums, expected_enums);

  std::vector<std::string> top;
  for (int i = 0; i < file->message_type_count(); ++i) top.push_back(file->message_type(i)->name());
  EXPECT_EQ(top, Split("ExportApplianceUserDataResponse File ExportApplianceUserDataRequest GetDownloadLinksRequest "
                       "GetDownloadLinksResponse PickupInfo Appliance Subscription Parameter VcsDestination "
                       "TransferResults ErrorSummary ErrorLogEntry OfflineImportFeature OnlineImportFeature "
                       "KubernetesFeature ListAppliancesRequest ListAppliancesResponse GetApplianceRequest "
                       "CreateApplianceRequest UpdateApplianceRequest DeleteApplianceRequest Credential "
                       "GetCredentialRequest GetCredentialMetadataRequest GetCredentialMetadataResponse Order "
                       "ListOrdersRequest ListOrdersResponse GetOrderRequest CreateOrderRequest UpdateOrderRequest "
                       "DeleteOrderRequest SavedAddress ListSavedAddressesRequest ListSavedAddressesResponse "
                       "GetSavedAddressRequest CreateSavedAddressRequest UpdateSavedAddressRequest "
                       "DeleteSavedAddressRequest OperationMetadata SubmitOrderRequest OfflineExportFeature "
                       "VcsSource TransferManifest"));
  EXPECT_EQ(Names(Appliance::descriptor()),
            Split("LabelsEntry AnnotationsEntry ShipmentInfo RolloutInfo MaintenanceInfo MaintenancePolicy "
                  "SubscriptionInfo SelfServeFlowStepFinishedEntry"));
  EXPECT_EQ(Names(Order::descriptor()), Split("LabelsEntry AnnotationsEntry ContactInfo"));

  // The first RegisteredFile call has already initialized the components. A second call must
  // return the same descriptor and leave the number of initialized components unchanged.
  const size_t components = core::InitializedComponents().size();
  EXPECT_EQ(RegisteredFile(), file);
  EXPECT_EQ(core::InitializedComponents().size(), components);
}

// Options as the descriptor API reads them, in the library's one-line text
// form of each options record: every option the element carries, and nothing
// else.
TEST(RezezaApplianceMainSchemaTest, OptionsReadThroughTheDescriptors) {
  // Run for its registration; the elements are then looked up in the pool by name.
  RegisteredFile();
  const auto* pool = DescriptorPool::generated_pool();
  // A row names a message, a field, an enumeration or an enum value, without saying which. An
  // empty options string means that the element carries none.
  const struct {
    const char* element;  // relative to the package
    const char* options;
  } cases[] = {
      {"Appliance",
       "[java.com.velmor.cloud.zarvik.clientapi.flows.api.flows_data_classification_message] "
       "{ semantic_context: CONTEXT_ATTRIBUTE } [velmor.api.resource] { type: "
       "\"rezezaappliance.velmorapis.com/Appliance\" pattern: "
       "\"projects/{project}/locations/{location}/appliances/{appliance}\" style: DECLARATIVE_FRIENDLY }"},
      {"Appliance.subscription_info",
       "[velmor.api.field_behavior]: OPTIONAL [velmor.api.field_auditing] { directive: AUDIT } "
       "[velmor.api.field_versioning] { restriction: \"v1alpha1\" }"},
      {"Appliance.RolloutInfo.current_software_version",
       "[datapol.semantic_type]: ST_SOFTWARE_ID [datapol.qualifier] { is_velmor: true } "
       "[velmor.api.field_auditing] { directive: AUDIT }"},
      {"Appliance.RolloutInfo.error_message", "deprecated: true [velmor.api.field_auditing] { directive: AUDIT }"},
      {"Credential.name", "[datapol.semantic_type]: ST_IDENTIFYING_ID"},
      {"Credential.password", "[datapol.semantic_type]: ST_ACCOUNT_CREDENTIAL [velmor.api.field_behavior]: OUTPUT_ONLY"},
      {"ListOrdersRequest.parent",
       "[datapol.semantic_type]: ST_IDENTIFYING_ID [datapol.qualifier] { is_access_target: true } "
       "[velmor.api.field_behavior]: REQUIRED [velmor.api.resource_reference] "
       "{ child_type: \"rezezaappliance.velmorapis.com/Order\" } [velmor.api.field_auditing] { directive: AUDIT } "
       "[velmor.api.authz] { permissions: \"rezezaappliance.orders.list\" } "
       "[velmor.api.resource_container] { type: \"RESOURCE\" }"},
      {"CreateOrderRequest.parent",
       "[datapol.semantic_type]: ST_IDENTIFYING_ID [datapol.qualifier] { is_access_target: true } "
       "[velmor.api.field_behavior]: REQUIRED [velmor.api.resource_reference] "
       "{ type: \"rezezaappliance.velmorapis.com/Order\" } [velmor.api.field_auditing] { directive: AUDIT } "
       "[velmor.api.authz] { permissions: \"rezezaappliance.orders.create\" } "
       "[velmor.api.resource_container] { type: \"RESOURCE\" }"},
      {"DeleteApplianceRequest.name",
       "[datapol.semantic_type]: ST_IDENTIFYING_ID [datapol.qualifier] { is_access_target: true } "
       "[velmor.api.field_behavior]: REQUIRED [velmor.api.resource_reference] "
       "{ type: \"rezezaappliance.velmorapis.com/Appliance\" } [velmor.api.field_auditing] { directive: AUDIT } "
       "[velmor.api.authz] { permissions: \"rezezaappliance.appliances.delete\" }"},
      {"SubmitOrderRequest.etag", "[velmor.api.field_behavior]: OPTIONAL"},
      {"DeleteOrderRequest.etag", ""},
      {"Order.appliances",
       "[velmor.api.resource_reference] { type: \"rezezaappliance.velmorapis.com/Appliance\" } "
       "[velmor.api.field_auditing] { directive: AUDIT_SIZE }"},
      {"ErrorSummary", "[velmor.api.message_visibility] { restriction: \"VELMOR_INTERNAL\" }"},
      {"TransferResults.directories_successfully_listed_count",
       "[velmor.api.field_behavior]: OUTPUT_ONLY [velmor.api.field_visibility] { restriction: \"VELMOR_INTERNAL\" }"},
      {"Order.DatacenterLocation", "allow_alias: true"},
      {"Order.SIN", "deprecated: true"},  // values are siblings of their enumeration
      {"Order.SGP", ""},
  };
  // Tries the four kinds of element in turn. Full names are unique within a pool, so at most one
  // lookup succeeds and their order does not affect the result.
  for (const auto& c : cases) {
    const std::string name = std::string(kPackage) + "." + c.element;
    std::string options;
    if (const auto* m = pool->FindMessageTypeByName(name)) {
      options = m->options().ShortDebugString();
    } else if (const auto* f = pool->FindFieldByName(name)) {
      options = f->options().ShortDebugString();
    } else if (const auto* e = pool->FindEnumTypeByName(name)) {
      options = e->options().ShortDebugString();
    } else if (const auto* v = pool->FindEnumValueByName(name)) {
      options = v->options().ShortDebugString();
    } else {
      // A misspelled or removed element fails its own row, and the remaining rows are still
      // checked.
      ADD_FAILURE() << "no element " << name;
      continue;
    }
    EXPECT_EQ(options, c.options) << c.element;
  }

  // Message ranges exclude their end: {2, 3} reserves just 2, and {4, 5} just 4.
  const struct {
    const google::protobuf::Descriptor* message;
    std::vector<std::pair<int, int>> reserved;
  } reserved[] = {
      {Order::ContactInfo::descriptor(), {{2, 3}, {3, 4}}},
      {OfflineImportFeature::descriptor(), {{2, 3}, {4, 5}}},
  };
  for (const auto& r : reserved) {
    std::vector<std::pair<int, int>> ranges;
    for (int i = 0; i < r.message->reserved_range_count(); ++i) {
      ranges.emplace_back(r.message->reserved_range(i)->start, r.message->reserved_range(i)->end);
    }
    EXPECT_EQ(ranges, r.reserved) << r.message->full_name();
  }
  // Enum ranges, in contrast, include their end, so start 7 and end 7 reserve the single number 7.
  const auto* location = Order::DatacenterLocation_descriptor();
  ASSERT_EQ(location->reserved_range_count(), 1);
  EXPECT_EQ(location->reserved_range(0)->start, 7);
  EXPECT_EQ(location->reserved_range(0)->end, 7);
  // Counts names, not distinct numbers: SGP and SIN both stand for 3 and count as two.
  EXPECT_EQ(location->value_count(), 11);
  const auto* state = Appliance::State_descriptor();
  ASSERT_EQ(state->reserved_range_count(), 1);
  EXPECT_EQ(state->reserved_range(0)->start, 4);
  // Collects the numbers in declaration order. That order is not numeric: 5 stands between 2 and
  // 3, and 4 comes last, so sorting the enumeration would fail here.
  std::vector<int> order_states;
  for (int i = 0; i < Order::State_descriptor()->value_count(); ++i) {
    order_states.push_back(Order::State_descriptor()->value(i)->number());
  }
  EXPECT_EQ(order_states, (std::vector<int>{0, 1, 2, 5, 3, 6, 7, 4}));
}

// Decodes wire bytes into a message of type M. A decoding failure is recorded with the type's name
// but does not stop the test; the caller gets whatever was parsed.
template <typename M>
M Parsed(const std::string& wire) {
  M message;
  EXPECT_TRUE(message.ParseFromString(wire)) << M::descriptor()->full_name();
  return message;
}

TEST(RezezaApplianceMainSchemaTest, EncodingsOfTheEdgeCases) {
  RegisteredFile();
  using std::string;
  // A wire tag is the field number times 8 plus the wire type. The state is field 11 as a varint,
  // so its tag is 88, or 0x58.
  Subscription subscription;
  subscription.set_state(Subscription::STATE_UNSPECIFIED);
  // The zero value of a field without presence is not written, so setting it leaves the message
  // empty.
  EXPECT_EQ(subscription.SerializeAsString(), "");
  subscription.set_state(Subscription::ACTIVE);
  EXPECT_EQ(subscription.SerializeAsString(), string("\x58\x01", 2));
  subscription.Clear();
  // Merely asking for the mutable submessage makes it present. It is written as field 7 (7 * 8 + 2
  // = 0x3a) with length 0, and presence survives decoding.
  subscription.mutable_start_time();
  EXPECT_EQ(subscription.SerializeAsString(), string("\x3a\x00", 2));
  EXPECT_TRUE(Parsed<Subscription>(string("\x3a\x00", 2)).has_start_time());
  // No name exists for 9. The enumeration is open, so the number is kept, printed as digits and
  // written back unchanged.
  const auto nine = Parsed<Subscription>(string("\x58\x09", 2));
  EXPECT_EQ(nine.state(), 9);
  EXPECT_EQ(nine.ShortDebugString(), "state: 9");
  EXPECT_EQ(nine.SerializeAsString(), string("\x58\x09", 2));

  Parameter::Value value;
  value.set_double_value(1.5);
  // Setting one member of a oneof clears the other, so the 1.5 is gone afterwards.
  value.set_string_value("");
  EXPECT_EQ(value.kind_case(), 3);
  EXPECT_EQ(value.double_value(), 0);
  EXPECT_FALSE(value.has_double_value());
  // Members of a oneof have presence, so even an empty string is written: tag 0x1a for field 3,
  // then length 0.
  EXPECT_EQ(value.SerializeAsString(), string("\x1a\x00", 2));
  // Clearing a member that is not the current one does nothing; the string stays selected. Only
  // clear_kind resets the oneof whatever it holds.
  value.clear_int64_value();
  EXPECT_EQ(value.kind_case(), Parameter::Value::kStringValue);
  value.clear_kind();
  EXPECT_EQ(value.kind_case(), 0);

  OfflineImportFeature feature;
  feature.set_state(OfflineImportFeature::CANCELLED);
  // Tag 0x08 is field 1 as a varint. The two cases fix CANCELLED at 5 and TRANSFERRING at 6.
  EXPECT_EQ(feature.SerializeAsString(), string("\x08\x05", 2));
  feature.set_state(OfflineImportFeature::TRANSFERRING);
  EXPECT_EQ(feature.SerializeAsString(), string("\x08\x06", 2));
  // Field 7 given twice: the two records are merged.
  const auto merged = Parsed<OfflineImportFeature>(string("\x3a\x02\x10\x05\x3a\x02\x18\x06", 8));
  // The first record holds 0x10 0x05, which is field 2 with 5, and the second 0x18 0x06, field 3
  // with 6. Both survive; if the second record replaced the first, the object count would be 0.
  EXPECT_EQ(merged.transfer_results().objects_found_count(), 5);
  EXPECT_EQ(merged.transfer_results().bytes_found_count(), 6);

  // Set by its deprecated second name.
  Order order;
  order.set_datacenter_location(
      static_cast<Order::DatacenterLocation>(Order::DatacenterLocation_descriptor()->FindValueByName("SIN")->number()));
  // Field 18 gives the tag 144, which no longer fits in seven bits: the low bits go out as 0x90
  // with the continuation bit set, then 0x01. The value 3 follows.
  EXPECT_EQ(order.SerializeAsString(), string("\x90\x01\x03", 3));
  // The message stores the number 3 and not the name used to find it, so output shows SGP even
  // though the value was set through SIN.
  EXPECT_EQ(order.ShortDebugString(), "datacenter_location: SGP");
  string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(order, &json).ok());
  EXPECT_EQ(json, R"({"datacenterLocation":"SGP"})");
  // Input is more lenient than output: both names are accepted, in text format here and in JSON
  // below, and give the same number.
  for (const char* text : {"datacenter_location: SIN", "datacenter_location: SGP"}) {
    Order parsed;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &parsed)) << text;
    EXPECT_EQ(parsed.datacenter_location(), 3) << text;
  }
  for (const char* text : {R"({"datacenterLocation":"SIN"})", R"({"datacenterLocation":"SGP"})"}) {
    Order parsed;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(text, &parsed).ok()) << text;
    EXPECT_EQ(parsed.datacenter_location(), 3) << text;
  }
  // 7 is reserved in this enumeration and has no name, yet it decodes and is written back like
  // other unnamed numbers.
  const auto seven = Parsed<Order>(string("\x90\x01\x07", 3));
  EXPECT_EQ(seven.datacenter_location(), 7);
  EXPECT_EQ(seven.SerializeAsString(), string("\x90\x01\x07", 3));

  // Each wire form decodes and is written again byte for byte.
  const struct {
    // The default instance serves as a factory: New() on it creates an empty message of the same
    // type, so one loop can handle different types.
    const google::protobuf::Message& prototype;
    // The strings are built with an explicit length because some contain zero bytes, at which a
    // plain C string would end.
    string wire;
  } round_trips[] = {
      {Credential::default_instance(), string("\x28\x01", 2)},                  // unknown field 5
      {Order::default_instance(), string("\x40\x07", 2)},                       // unknown field 8
      {Order::ContactInfo::default_instance(), string("\x12\x01x", 3)},         // reserved 2
      {Appliance::default_instance(), string("\xf2\x06\x04\x08\x00\x10\x00", 7)},  // step 0: false
      {Appliance::default_instance(), string("\x40\x04", 2)},                   // reserved state 4
      {PickupInfo::default_instance(), string("\x1a\x00", 2)},                  // empty pickup_date
  };
  for (const auto& c : round_trips) {
    std::unique_ptr<google::protobuf::Message> message(c.prototype.New());
    ASSERT_TRUE(message->ParseFromString(c.wire)) << c.prototype.GetTypeName();
    // Covers unknown fields too: they are kept during decoding and written again. The map entry
    // keeps its key 0 and value false, since entries write both parts even when they are defaults.
    EXPECT_EQ(message->SerializeAsString(), c.wire) << c.prototype.GetTypeName();
    // Clear must also drop the retained unknown fields, or the size would not return to zero.
    message->Clear();
    EXPECT_EQ(message->ByteSizeLong(), 0u) << c.prototype.GetTypeName();
  }
  const auto with_unknown = Parsed<Credential>(string("\x0a\x01n\x28\x01", 5));
  // The bytes hold field 1 with "n" and then field 5 with 1. Exactly one unknown field shows that
  // field 1 was recognized and 5 was not.
  ASSERT_EQ(with_unknown.GetReflection()->GetUnknownFields(with_unknown).field_count(), 1);
  EXPECT_EQ(with_unknown.GetReflection()->GetUnknownFields(with_unknown).field(0).number(), 5);
  const auto steps = Parsed<Appliance>(string("\xf2\x06\x04\x08\x00\x10\x00", 7));
  // Tag 0xf2 0x06 is field 110, followed by an entry of four bytes: key 0, value false. The
  // presence check is fatal because at() needs an existing key.
  ASSERT_EQ(steps.self_serve_flow_step_finished().count(0), 1u);
  EXPECT_FALSE(steps.self_serve_flow_step_finished().at(0));

  // Text that is not UTF-8 does not decode.
  Appliance appliance;
  // Field 1 with one byte, 0xff, which cannot occur in UTF-8. Decoding of proto3 strings checks
  // this and rejects the whole message.
  EXPECT_FALSE(appliance.ParseFromString(string("\x0a\x01\xff", 3)));
  Credential credential;
  // The same byte placed in a map key: field 4 holds an entry of five bytes, with the key 0xff and
  // an empty value. The check thus reaches strings inside map entries.
  EXPECT_FALSE(credential.ParseFromString(string("\x22\x05\x0a\x01\xff\x12\x00", 7)));  // a label key
}

// Covers the two helpers that turn numbers into text, including numbers for which the schema has
// no name.
TEST(RezezaApplianceMainSchemaTest, NamesOfNumbersAndCases) {
  RegisteredFile();
  const struct {
    const google::protobuf::EnumDescriptor* type;
    int number;
    const char* text;
  } enums[] = {
      {Order::DatacenterLocation_descriptor(), 3, "SGP"},
      {Order::DatacenterLocation_descriptor(), 7, "7"},
      {LinkType_descriptor(), -1, "-1"},
      {Appliance::State_descriptor(), 4, "4"},
      {Appliance::State_descriptor(), 12, "AWAITING_INVENTORY"},
  };
  // A number with a name gives that name, and with aliases the expected one is SGP. Others,
  // whether reserved like 7 or negative like -1, come back as decimal digits.
  for (const auto& e : enums) EXPECT_EQ(core::schema::EnumValueName(e.type, e.number), e.text) << e.number;
  EXPECT_EQ(Order::DatacenterLocation_descriptor()->FindValueByName("SIN")->number(), 3);

  const auto* kind = Parameter::Value::descriptor()->FindOneofByName("kind");
  const struct {
    // The case number of a oneof is the field number of the member that is set. 0 means that none
    // is, and 9 belongs to no member, so its digits are returned.
    int number;
    const char* text;
  } cases[] = {{0, "not set"}, {2, "int64_value"}, {9, "9"}};
  for (const auto& c : cases) EXPECT_EQ(core::schema::OneofCaseName(kind, c.number), c.text);
}

}  // namespace
}  // namespace cloud::rezeza::appliance::qrfe::api::v1main
