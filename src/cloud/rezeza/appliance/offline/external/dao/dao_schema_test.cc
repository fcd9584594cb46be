// The back office's records schema: what is registered and in which order,
// which fields have explicit presence or carry third_party_enabled, and the
// encodings of the edge cases.
#include "cloud/rezeza/appliance/offline/external/dao/dao_schema.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>

#include "cloud/rezeza/appliance/offline/external/dao/dao.pb.h"
#include "core/schema/schema_names.h"

namespace cloud::ingest::appliance::rezeza::external::dao {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Compares the registered records schema with expectations written out by hand, so an edit to the
// schema has to be repeated here. Each test first goes through RegisteredFile, which initialises
// the schema and looks the file up in the generated pool. The descriptor tests then walk that
// file: ordered lists are compared as vectors built by Split, and field properties as sets built
// by Fields, with Missing naming the differences. The later tests set or parse messages and
// compare exact bytes, enum texts and JSON names.
constexpr char kFile[] = "cloud/rezeza/appliance/offline/external/dao/dao.proto";

// Initialises before the lookup, because the pool answers null for a file it does not know. The
// first test asserts that this did not happen.
const FileDescriptor* RegisteredFile() {
  InitDaoSchema();
  return google::protobuf::DescriptorPool::generated_pool()->FindFileByName(kFile);
}

// Splits at any run of whitespace and yields an empty vector for blank input. Callers pass
// adjacent literals that the compiler joins, so each piece but the last must end in a space or two
// names would merge into one.
std::vector<std::string> Split(const std::string& words) {
  std::vector<std::string> out;
  std::istringstream in(words);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Every field of the file, as "Record.field", that `pick` selects.
template <typename Pick>
std::set<std::string> Fields(const FileDescriptor* file, Pick pick) {
  // A set makes the result independent of declaration order. Only top-level messages are visited,
  // which covers the whole file because the first test expects no nested types.
  std::set<std::string> out;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* m = file->message_type(i);
    for (int j = 0; j < m->field_count(); ++j) {
      if (pick(m->field(j))) out.insert(m->name() + "." + m->field(j)->name());
    }
  }
  return out;
}

// The elements of `a` missing from `b`, for a failure message.
std::string Missing(const std::set<std::string>& a, const std::set<std::string>& b) {
  // Works in one direction only. Callers run it twice with the arguments swapped, to tell expected
  // but absent names from present but unexpected ones.
  std::string out;
  for (const auto& x : a) {
    if (!b.count(x)) out += x + " ";
  }
  return out;
}

TEST(DaoSchemaTest, RegistersTheFileInDeclarationOrder) {
  const FileDescriptor* file = RegisteredFile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "cloud.ingest.appliance.rezeza.external.dao");
  std::vector<std::string> imports;
  for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
  // Import order counts here. Two paths ending in descriptor.proto are expected as separate
  // entries.
  EXPECT_EQ(imports, Split("cloud/rezeza/appliance/qrfe/api/v1main/rezezaappliance.proto "
                           "cloud/rezeza/appliance/qrfe/producerapi/v1internal/v1internal.proto "
                           "google/protobuf/field_mask.proto google/protobuf/timestamp.proto velmor/type/date.proto "
                           "net/proto2/proto/descriptor.proto "
                           "storage/datapol/annotations/proto/semantic_annotations.proto "
                           "google/protobuf/descriptor.proto"));
  std::vector<std::string> enums, messages;
  for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
  int oneofs = 0, nested = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    messages.push_back(file->message_type(i)->name());
    // Counts declared oneofs only. The plain oneof count would also include the synthetic oneof
    // that protobuf creates for a proto3 optional field.
    oneofs += file->message_type(i)->real_oneof_decl_count();
    nested += file->message_type(i)->nested_type_count() + file->message_type(i)->enum_type_count();
  }
  EXPECT_EQ(enums, Split("Phase SessionType Health PhaseStatus SessionState ProducerApplianceState "
                         "OfflineImportFeatureState HardwareState ApplianceUpdate ApplianceInventoryState ErrorCode "
                         "Site AssetType SubscriptionOperationType ComponentType ComponentAction Carrier PortType "
                         "SalesforceOperation SalesforceEmailStatus"));
  EXPECT_EQ(messages,
            Split("SessionStatus SessionCheckin ProgressReport SessionInfo BillingInfo ExportInfo OnlineSessionInfo "
                  "OnlineTransfers SessionCredentials SessionRegistration Logistics ResourceRegistration "
                  "BillingRegistration Bill ReservationRow TestAppliance Macs SE350Macs WDMacs Appliance "
                  "ApplianceStatus ApplianceCheckin SessionToSync ApplianceSession TavikoHardwareStatus "
                  "TavikoHardwareCheckin SessionSite AssetTrackable SubscriptionOperation SubscriptionQueue "
                  "SubscriptionArchive SubscriptionArchives Subscriptions TavikoHardware ApplianceRepairBugs "
                  "ApplianceRepairAlert ApplianceInventoryAlert ApplianceNetworkInterface PCR4 PCR0 "
                  "ApplianceDetails"));
  // Zero also rules out map fields, since protobuf gives each of them a nested entry message.
  EXPECT_EQ(nested, 0);
  // Expands the reserved ranges of a message into single numbers. The end of a message range is
  // exclusive, so a range with start 2 and end 4 gives 2 and 3.
  const auto reserved = [](const Descriptor* m) {
    std::vector<int> numbers;
    for (int i = 0; i < m->reserved_range_count(); ++i) {
      for (int n = m->reserved_range(i)->start; n < m->reserved_range(i)->end; ++n) numbers.push_back(n);
    }
    return numbers;
  };
  EXPECT_EQ(reserved(OnlineSessionInfo::descriptor()), (std::vector<int>{2}));
  EXPECT_EQ(reserved(BillingRegistration::descriptor()), (std::vector<int>{2, 3, 5}));
  // Enum ranges have a type of their own with an inclusive end, so the lambda above does not
  // apply. NamesOfNumbers relies on this 9 having no name.
  ASSERT_EQ(Site_descriptor()->reserved_range_count(), 1);
  EXPECT_EQ(Site_descriptor()->reserved_range(0)->start, 9);
  // The one declared oneof is that of Macs, which EncodingsOfTheEdgeCases switches from se350 to
  // wd.
  EXPECT_EQ(oneofs, 1);
  EXPECT_EQ(file->service_count(), 0);
  ASSERT_EQ(file->extension_count(), 1);
  const FieldDescriptor* extension = file->extension(0);
  EXPECT_EQ(extension->full_name(), "cloud.ingest.appliance.rezeza.external.dao.third_party_enabled");
  // Serialized field options identify the extension by this number, so options written under one
  // number are not recognised under another.
  EXPECT_EQ(extension->number(), 535801273);
  EXPECT_EQ(extension->type(), FieldDescriptor::TYPE_BOOL);
  EXPECT_EQ(extension->json_name(), "thirdPartyEnabled");
  // Extending FieldOptions is what lets the next test read the mark from a field's options.
  EXPECT_EQ(extension->containing_type()->full_name(), "google.protobuf.FieldOptions");
}

TEST(DaoSchemaTest, ExplicitPresenceAndThirdPartyFields) {
  const FileDescriptor* file = RegisteredFile();
  std::set<std::string> explicit_presence = {"ProgressReport.total_bytes", "ProgressReport.completed_count",
                                             "Bill.late_days"};
  // SessionInfo adds all its fields except id and updated_at. With the three names above and a
  // total of 38, that makes 35 names, so the message has 37 fields.
  for (int i = 0; i < SessionInfo::descriptor()->field_count(); ++i) {
    const std::string name = SessionInfo::descriptor()->field(i)->name();
    if (name != "id" && name != "updated_at") explicit_presence.insert("SessionInfo." + name);
  }
  // The loop above reads the descriptor under test, so a new optional field in SessionInfo would
  // enter both sets and go unnoticed. This fixed count catches it and must change along with the
  // schema.
  EXPECT_EQ(explicit_presence.size(), 38u);
  const auto scalar_presence = Fields(file, [](const FieldDescriptor* f) {
    // Message fields and members of a declared oneof have presence anyway, so both are filtered
    // out. What remains are the scalars that were made optional explicitly.
    return f->has_presence() && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE && f->real_containing_oneof() == nullptr;
  });
  EXPECT_EQ(scalar_presence, explicit_presence) << "missing: " << Missing(explicit_presence, scalar_presence)
                                                << "extra: " << Missing(scalar_presence, explicit_presence);

  std::set<std::string> third_party;
  for (const std::string& f : Split(
      "SessionStatus.session_id SessionStatus.phase SessionStatus.phase_status SessionStatus.state "
      "SessionStatus.progress_proportion SessionStatus.updated_at SessionStatus.online_used "
      "SessionCheckin.session_id SessionCheckin.phase SessionCheckin.status SessionCheckin.updated_at "
      "SessionInfo.id SessionInfo.appliance_id SessionInfo.appliance_type SessionInfo.location "
      "SessionInfo.complete SessionInfo.canceled SessionInfo.is_test SessionInfo.attach_seal "
      "SessionInfo.return_seal Logistics.session_id Logistics.tracking_number Logistics.carrier "
      "Logistics.return_tracking_number Logistics.return_carrier Logistics.tracking_url "
      "Logistics.return_tracking_url Logistics.shipping_outbound Logistics.shipping_inbound "
      "Logistics.outbound_fandrel_id Logistics.outbound_shipment_cost Logistics.outbound_currency "
      "Logistics.inbound_shipment_cost Logistics.inbound_currency Logistics.inbound_fandrel_id "
      "Appliance.serial Appliance.model Appliance.system_update Appliance.session_id Appliance.updated_at "
      "Appliance.site Appliance.inventory_state Appliance.rack Appliance.rack_unit Appliance.comments "
      "Appliance.bmc_mac_address Appliance.firmware_version ApplianceStatus.serial_no "
      "ApplianceStatus.session_id ApplianceStatus.update ApplianceStatus.updated_at ApplianceStatus.checkins "
      "ApplianceStatus.appliance ApplianceStatus.version ApplianceStatus.phase ApplianceStatus.phase_status "
      "ApplianceStatus.health ApplianceCheckin.serial_no ApplianceCheckin.session_id ApplianceCheckin.update "
      "ApplianceCheckin.version ApplianceCheckin.updated_at ApplianceCheckin.phase "
      "ApplianceCheckin.phase_status ApplianceCheckin.health")) {
    third_party.insert(f);
  }
  // GetExtension yields the default, false, for a field without the option, so an absent mark and
  // an explicit false look the same here.
  const auto marked = Fields(file, [](const FieldDescriptor* f) { return f->options().GetExtension(third_party_enabled); });
  EXPECT_EQ(marked, third_party) << "missing: " << Missing(third_party, marked)
                                 << "extra: " << Missing(marked, third_party);
  // One field from each side is pinned separately, so changing the schema and the long list
  // together still fails for these two.
  EXPECT_TRUE(marked.count("Logistics.carrier"));
  EXPECT_FALSE(marked.count("SessionStatus.message"));

  std::set<std::string> deprecated = Fields(file, [](const FieldDescriptor* f) { return f->options().deprecated(); });
  EXPECT_EQ(deprecated, (std::set<std::string>{"SessionCheckin.succeeded", "SessionCheckin.total_bytes",
                                               "SessionCheckin.completed_bytes", "SessionCheckin.appliance_ip",
                                               "SessionCheckin.sigma_link", "SessionInfo.is_export"}));
  // Fields visits message fields only, so deprecated enum values need their own checks.
  EXPECT_TRUE(PhaseStatus_descriptor()->FindValueByName("IN_PROGRESS")->options().deprecated());
  EXPECT_TRUE(ApplianceUpdate_descriptor()->FindValueByName("APPLIANCE_UPDATE_NEEDREPAIR")->options().deprecated());
}

template <typename M>
M Parsed(const std::string& wire) {
  M message;
  // A fatal assertion cannot be used in a function that returns a value. After a failed parse the
  // test therefore continues with whatever was read.
  EXPECT_TRUE(message.ParseFromString(wire)) << M::descriptor()->full_name();
  return message;
}

// A wire tag is the field number times 8 plus the wire type. The byte strings carry explicit
// lengths because a literal without one would end at its first zero byte.
TEST(DaoSchemaTest, EncodingsOfTheEdgeCases) {
  RegisteredFile();
  using std::string;
  SessionInfo info;
  // With explicit presence, even an empty text is written: 0x12 is field 2 with wire type 2,
  // followed by length 0. Parsing those bytes brings the presence back.
  info.set_appliance_id("");
  EXPECT_EQ(info.SerializeAsString(), string("\x12\x00", 2));
  EXPECT_TRUE(Parsed<SessionInfo>(string("\x12\x00", 2)).has_appliance_id());
  info.Clear();
  // Without explicit presence, an empty text equals the default and leaves no bytes.
  info.set_id("");
  EXPECT_EQ(info.SerializeAsString(), "");

  ProgressReport progress;
  // The two counters differ in presence: a zero completed_bytes vanishes, while a zero total_bytes
  // is written as tag 0x20 (field 4, varint) and value 0.
  progress.set_completed_bytes(0);
  EXPECT_EQ(progress.SerializeAsString(), "");
  progress.set_total_bytes(0);
  EXPECT_EQ(progress.SerializeAsString(), string("\x20\x00", 2));
  Bill bill;
  bill.set_late_days(0);
  EXPECT_EQ(bill.SerializeAsString(), string("\x30\x00", 2));

  SessionStatus status;
  // 0x55 is field 10 as a 32-bit value. 0.5 is 0x3f000000, stored low byte first, and has an exact
  // binary form, so comparing for equality is sound.
  status.set_progress_proportion(0.5f);
  EXPECT_EQ(status.SerializeAsString(), string("\x55\x00\x00\x00\x3f", 5));
  EXPECT_EQ(Parsed<SessionStatus>(status.SerializeAsString()).progress_proportion(), 0.5f);

  SubscriptionOperation operation;
  operation.set_type(SUBSCRIPTION_OPERATION_SYNC);
  const string sync = operation.SerializeAsString();
  // The enum's number is left open. Two bytes mean one tag and a one-byte value, and zero is
  // excluded because it would not be written.
  ASSERT_EQ(sync.size(), 2u);
  EXPECT_EQ(sync[0], '\x10');
  // Touching the mask is enough to make it present, although it stays empty. Its tag 0x2a (field
  // 5) follows field 2, since fields are written in number order.
  operation.mutable_update_mask();
  EXPECT_EQ(operation.SerializeAsString(), sync + string("\x2a\x00", 2));

  const struct {
    const google::protobuf::Message& prototype;
    string wire;
  } round_trips[] = {
      {SessionStatus::default_instance(), string("\x62\x00", 2)},        // one all-zero check-in
      {SessionSite::default_instance(), string("\x0a\x00", 2)},          // an empty site text
      {Appliance::default_instance(), string("\x10\x07", 2)},            // unassigned 2
      {OnlineSessionInfo::default_instance(), string("\x10\x07", 2)},    // reserved 2
      {SessionCheckin::default_instance(), string("\x10\x3c", 2)},       // an undeclared state
  };
  // Equal bytes after a round trip show that empty entries are not dropped, that unknown fields
  // are kept, and that an undeclared enum number survives, as with 0x3c, which is 60.
  for (const auto& c : round_trips) {
    std::unique_ptr<google::protobuf::Message> message(c.prototype.New());
    ASSERT_TRUE(message->ParseFromString(c.wire)) << c.prototype.GetTypeName();
    EXPECT_EQ(message->SerializeAsString(), c.wire) << c.prototype.GetTypeName();
  }
  // Field 1 holds the single byte 0xff, which cannot occur in UTF-8, so a proto3 string field
  // refuses it.
  EXPECT_FALSE(SessionStatus().ParseFromString(string("\x0a\x01\xff", 3)));

  Macs macs;
  macs.mutable_se350()->set_eno1("aa");
  // Members of a oneof exclude each other. Asking for a mutable wd selects it without setting
  // anything inside and discards the se350 message filled just before.
  macs.mutable_wd();
  EXPECT_EQ(macs.macs_case(), Macs::kWd);
  EXPECT_FALSE(macs.has_se350());
}

TEST(DaoSchemaTest, NamesOfNumbers) {
  RegisteredFile();
  // A declared number gives its name, any other its decimal digits. Phase 60, Site 9 and Health 3
  // are the undeclared cases.
  const struct {
    const google::protobuf::EnumDescriptor* type;
    int number;
    const char* text;
  } cases[] = {
      {Phase_descriptor(), 29, "SHIPMENT_TO_VELMOR"}, {Phase_descriptor(), 51, "HEALTH_CHECK"},
      {Phase_descriptor(), 60, "60"},                 {ProducerApplianceState_descriptor(), 2, "REQUESTED"},
      {PhaseStatus_descriptor(), 2, "IN_PROGRESS"},   {Site_descriptor(), 9, "9"},
      {Health_descriptor(), 3, "3"},                  {ComponentType_descriptor(), 0, "COMPONENT_TYPE_UNKNOWN"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::schema::EnumValueName(c.type, c.number), c.text) << c.number;
  // 0x18 is field 3 as a varint. The undeclared phase 60 stays readable as a number and is written
  // back unchanged.
  const auto sixty = Parsed<SessionStatus>(std::string("\x18\x3c", 2));
  EXPECT_EQ(sixty.phase(), 60);
  EXPECT_EQ(sixty.SerializeAsString(), std::string("\x18\x3c", 2));
  EXPECT_EQ(SessionStatus::descriptor()->FindFieldByName("progress_proportion")->json_name(), "progressProportion");
  EXPECT_EQ(SessionInfo::descriptor()->FindFieldByName("output_bucket_prefix")->json_name(), "outputBucketPrefix");
  // A digit before the underscore stays in place and only the letter after the underscore is
  // capitalised.
  EXPECT_EQ(ReservationRow::descriptor()->FindFieldByName("ipv6_address")->json_name(), "ipv6Address");
}

}  // namespace
}  // namespace cloud::ingest::appliance::rezeza::external::dao
