// The compliance-control schemas as the pool registers them: imports and the
// message-set extension, the core platform services and the DMA 5(2) controls,
// the five control states, and the four per-identity controls byte by byte.
#include "privacy/compliance_controls/proto/compliance_controls_schemas.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/schema/schema_names.h"
#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "privacy/compliance_controls/proto/ads_compliance_controls.pb.h"
#include "privacy/data_governance/attributes/proto/attributes_testing.h"
#include "privacy/compliance_controls/proto/ads_measurement_control.pb.h"
#include "privacy/compliance_controls/proto/aldune_compliance_controls.pb.h"
#include "privacy/compliance_controls/proto/compliance_controls.pb.h"
#include "privacy/compliance_controls/proto/core_platform_service.pb.h"
#include "privacy/compliance_controls/proto/epd_compliance_controls.pb.h"
#include "privacy/compliance_controls/proto/privacy_mode_controls.pb.h"
#include "privacy/compliance_controls/proto/quenby_visitor_compliance_controls.pb.h"
#include "privacy/compliance_controls/proto/quillop_compliance_controls.pb.h"
#include "security/credentials/proto/wire_testing.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace compliance_controls {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using privacy::data_governance::attributes::attributes_testing::Imports;
using security::wire_testing::Bytes;
using security::wire_testing::DeclaredNumbers;
using security::wire_testing::Encode;
using security::wire_testing::ReservedNumbers;
using security::wire_testing::RoundTrip;

// Checks sixteen schema files from the generated pool: imports, options, enum values and field
// numbers through descriptors, and presence, packing and unknown-field handling through exact hex
// bytes. Pool calls four registrations, those of the per-identity controls, and the other twelve
// files are expected to come in as their direct or indirect imports. Tests that use descriptors
// without looking a file up still call Pool first for that effect. The tests shared by the four
// identities go through reflection, driven by the Identity table, while details of a single type
// use its generated accessors.
const DescriptorPool& Pool() {
  InitAlduneComplianceControlsSchema();
  InitQuenbyVisitorComplianceControlsSchema();
  InitQuillopComplianceControlsSchema();
  InitAdsComplianceControlsSchema();
  return *DescriptorPool::generated_pool();
}

constexpr char kDir[] = "privacy/compliance_controls/proto/";

std::string Path(const std::string& file) { return kDir + file + ".proto"; }

// Counts the entries at the top level of m only; unknown fields inside a submessage are not
// included.
size_t UnknownCount(const Message& m) { return m.GetReflection()->GetUnknownFields(m).field_count(); }

TEST(ComplianceControlsSchemaTest, SixteenFilesWithTheirImports) {
  const std::string logs = "logs/proto/logs_annotations/logs_annotations.proto";
  const std::string datapol = "storage/datapol/annotations/proto/semantic_annotations.proto";
  const std::string core = Path("compliance_controls");
  // The short name is expanded by Path, while imports are full paths in the order in which the
  // file declares them.
  const struct {
    std::string file;
    std::vector<std::string> imports;
  } kFiles[] = {
      {"core_platform_service", {logs}},
      {"compliance_controls", {Path("core_platform_service")}},
      {"age_inference_eligibility", {logs}},
      {"ads_measurement_state", {}},
      {"epd_consent_state", {logs}},
      {"new_product_development_state", {}},
      {"privacy_mode", {logs}},
      {"age_inference_eligibility_controls", {Path("age_inference_eligibility")}},
      {"ads_measurement_control", {Path("ads_measurement_state")}},
      {"epd_compliance_controls", {Path("epd_consent_state")}},
      {"new_product_development_control", {Path("new_product_development_state")}},
      {"privacy_mode_controls", {Path("privacy_mode")}},
      {"aldune_compliance_controls", {"net/proto2/bridge/proto/message_set.proto", core, datapol}},
      {"quenby_visitor_compliance_controls", {Path("age_inference_eligibility_controls"), core, datapol}},
      {"quillop_compliance_controls",
       {Path("ads_measurement_control"), Path("age_inference_eligibility_controls"), core,
        Path("epd_compliance_controls"), Path("new_product_development_control"), Path("privacy_mode_controls"),
        datapol}},
      {"ads_compliance_controls", {"privacy/ads/user_data_enforcement/consent-source-type.proto", core, datapol}},
  };
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.file);
    const auto* file = Pool().FindFileByName(Path(f.file));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "compliance_controls");
    EXPECT_EQ(Imports(file), f.imports);
    // The state files that import the log annotations set their one option.
    const bool logged = !f.imports.empty() && f.imports[0] == logs;
    EXPECT_EQ(file->options().GetExtension(logs_proto::file_not_used_for_logging_except_enums), logged);
  }
  // Looked up by the extended message and number, the same pair a parser has to go by.
  const auto* ext = Pool().FindExtensionByNumber(proto2::bridge::MessageSet::descriptor(), 528826515);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->full_name(), "compliance_controls.AlduneComplianceControls.message_set_extension");
  // The message is both the extension's type and the scope that declares it, which is why callers
  // write AlduneComplianceControls::message_set_extension.
  EXPECT_EQ(ext->message_type(), AlduneComplianceControls::descriptor());
  EXPECT_EQ(ext->extension_scope(), AlduneComplianceControls::descriptor());
}

TEST(ComplianceControlsSchemaTest, CorePlatformServicesInDeclarationOrder) {
  Pool();
  const auto* type = CorePlatformService_descriptor();
  // Numbers are listed in declaration order, which is not numeric order: 5 follows 10. The 13
  // numbers here, the 13 from 19 to 31 and the last 14 make 40 values, covering 0 to 39 once each.
  std::vector<int> want = {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 5, 11, 12};
  for (int n = 19; n <= 31; ++n) want.push_back(n);
  for (int n : {14, 15, 32, 33, 16, 17, 18, 34, 35, 36, 37, 38, 39, 13}) want.push_back(n);
  EXPECT_EQ(DeclaredNumbers(type), want);
  // The value declared last, at index 39, has the number 13. It is the one name without the CPS_
  // prefix, so the prefix loop below stops before it.
  EXPECT_EQ(type->value(39)->name(), "NOT_FOR_USE_WITH_EXHAUSTIVE_SWITCH_STATEMENTS");
  EXPECT_EQ(type->value(0)->name(), "CPS_UNSPECIFIED");
  EXPECT_EQ(type->value(1)->name(), "CPS_OR_NONCPS_UNKNOWN");
  EXPECT_EQ(type->value(2)->name(), "CPS_NONCPS_PRODUCT");
  // With a start position of 0, rfind can match only at the beginning, so a result of 0 means the
  // name has the prefix.
  for (int i = 3; i < 39; ++i) EXPECT_EQ(type->value(i)->name().rfind("CPS_", 0), 0u) << type->value(i)->name();
  // 40 is the first number past the declared ones, so it has no name and is given in decimal.
  EXPECT_EQ(core::schema::EnumValueName(type, 40), "40");
  EXPECT_EQ(type->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);  // open
  EXPECT_EQ(DeclaredNumbers(ControlType_descriptor()), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ComplianceControlsSchemaTest, Dma52ControlsAndMarker) {
  Dma52Controls controls;
  controls.add_data_sharing_enabled_cps(CPS_OR_NONCPS_UNKNOWN);
  // The undeclared 40 is used on purpose, to show that the list accepts and keeps it.
  controls.add_data_sharing_enabled_cps(static_cast<CorePlatformService>(40));
  // 12 is field 2 with a length, 02 the length, then 1 and 28 hex, which is 40.
  EXPECT_EQ(Encode(controls), "12 02 01 28");
  // The packed and the unpacked form; 10 is field 2 as a single varint.
  for (const char* bytes : {"12 02 01 28", "10 01 10 28"}) {
    SCOPED_TRACE(bytes);
    Dma52Controls read;
    ASSERT_TRUE(read.ParseFromString(Bytes(bytes)));
    ASSERT_EQ(read.data_sharing_enabled_cps_size(), 2);
    EXPECT_EQ(read.data_sharing_enabled_cps(0), 1);
    EXPECT_EQ(read.data_sharing_enabled_cps(1), 40);
    // An open enum keeps 40 in the list. Compare the consent sources of the ads controls, where an
    // undeclared number ends up here instead.
    EXPECT_EQ(UnknownCount(read), 0u);
  }
  EXPECT_EQ(ReservedNumbers(Dma52Controls::descriptor()), std::vector<int>{1});

  // Field 1 of the controls and any field of the marker are unknown fields.
  Dma52Controls reserved;
  ASSERT_TRUE(reserved.ParseFromString(Bytes("08 01")));
  EXPECT_EQ(UnknownCount(reserved), 1u);
  EXPECT_EQ(reserved.data_sharing_enabled_cps_size(), 0);
  // Unknown fields survive a parse and encode, so a message passed on by this code does not lose
  // them.
  EXPECT_EQ(Encode(reserved), "08 01");
  // The marker has no content of its own; what counts is whether the field holding it is present.
  EXPECT_EQ(Encode(Dma52DataSharingEnabledForAllCpsTag()), "");
  Dma52DataSharingEnabledForAllCpsTag tag;
  ASSERT_TRUE(tag.ParseFromString(Bytes("08 01")));
  EXPECT_EQ(UnknownCount(tag), 1u);
  EXPECT_EQ(Encode(tag), "08 01");
}

TEST(ComplianceControlsSchemaTest, ControlStates) {
  Pool();
  const struct {
    const google::protobuf::EnumDescriptor* type;
    // Names and numbers in declaration order, matched by index with the descriptor's values.
    std::vector<std::pair<std::string, int>> values;
  } kStates[] = {
      {AgeInferenceEligibility::Eligibility_descriptor(),
       {{"ELIGIBILITY_UNSPECIFIED", 0}, {"ELIGIBILITY_INELIGIBLE", 1}, {"ELIGIBILITY_ELIGIBLE", 2}}},
      {AdsMeasurementState::State_descriptor(),
       {{"STATE_UNSPECIFIED", 0}, {"STATE_ENABLED", 1}, {"STATE_DISABLED", 2}}},
      {EpdConsentState::State_descriptor(),
       {{"STATE_UNSPECIFIED", 0}, {"STATE_NO_CONSENT_CHOICE_YET", 1}, {"STATE_REJECTED", 2}, {"STATE_ACCEPTED", 3}}},
      {NewProductDevelopmentState::State_descriptor(),
       {{"STATE_UNSPECIFIED", 0}, {"STATE_ENABLED", 1}, {"STATE_DISABLED", 2}}},
      {PrivacyMode::Mode_descriptor(),
       {{"PRIVACY_MODE_UNSPECIFIED", 0}, {"PRIVACY_MODE_EXPLICIT_PRIVACY_INTENT", 1}, {"PRIVACY_MODE_VEIL", 2}}},
  };
  for (const auto& s : kStates) {
    SCOPED_TRACE(s.type->full_name());
    EXPECT_EQ(s.type->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);  // closed
    // Each enum is nested in a message that declares no field and so acts as a scope for its value
    // names.
    EXPECT_EQ(s.type->containing_type()->field_count(), 0);
    // Stops the test before s.values[i] could be read past its end.
    ASSERT_EQ(s.type->value_count(), static_cast<int>(s.values.size()));
    for (int i = 0; i < s.type->value_count(); ++i) {
      EXPECT_EQ(s.type->value(i)->name(), s.values[i].first);
      EXPECT_EQ(s.type->value(i)->number(), s.values[i].second);
    }
  }
  // The same name in two scopes, found within each.
  EXPECT_EQ(AdsMeasurementState::State_descriptor()->FindValueByName("STATE_ENABLED")->number(), 1);
  EXPECT_EQ(NewProductDevelopmentState::State_descriptor()->FindValueByName("STATE_ENABLED")->number(), 1);
  // The generated constants are checked as well as the descriptors, since code that uses the
  // schema compiles against them.
  EXPECT_EQ(AdsMeasurementState::STATE_ENABLED, 1);
  EXPECT_EQ(NewProductDevelopmentState::STATE_ENABLED, 1);
}

TEST(ComplianceControlsSchemaTest, ControlEncodings) {
  EpdComplianceControls epd;
  // Presence and value are separate here: the field reads as 0 while unset, yet is reported as
  // absent.
  EXPECT_FALSE(epd.has_epd_consent_state());
  EXPECT_EQ(epd.epd_consent_state(), EpdConsentState::STATE_UNSPECIFIED);
  EXPECT_EQ(Encode(epd), "");
  epd.set_epd_consent_state(EpdConsentState::STATE_UNSPECIFIED);
  // Setting the default value still makes the field present, so its two bytes are written. A
  // reader can therefore tell an explicit "unspecified" from no state at all.
  EXPECT_EQ(Encode(epd), "08 00");

  // Undeclared states of the closed enums are written back unchanged.
  EXPECT_EQ(RoundTrip<AdsMeasurementControl>("08 03"), "08 03");
  EXPECT_EQ(RoundTrip<EpdComplianceControls>("08 04"), "08 04");
  // A state message holds no field: anything given is kept as unknown.
  EXPECT_EQ(RoundTrip<EpdConsentState>("08 01"), "08 01");

  PrivacyModeControls modes;
  modes.add_privacy_modes(PrivacyMode::PRIVACY_MODE_EXPLICIT_PRIVACY_INTENT);
  modes.add_privacy_modes(PrivacyMode::PRIVACY_MODE_VEIL);
  // Packed: field 1, a length of 2, then the two modes in the order they were added. The unpacked
  // bytes in the loop below must read back as the same list.
  EXPECT_EQ(Encode(modes), "0A 02 01 02");
  for (const char* bytes : {"0A 02 01 02", "08 01 08 02"}) {
    SCOPED_TRACE(bytes);
    PrivacyModeControls read;
    ASSERT_TRUE(read.ParseFromString(Bytes(bytes)));
    ASSERT_EQ(read.privacy_modes_size(), 2);
    EXPECT_EQ(read.privacy_modes(0), PrivacyMode::PRIVACY_MODE_EXPLICIT_PRIVACY_INTENT);
    EXPECT_EQ(read.privacy_modes(1), PrivacyMode::PRIVACY_MODE_VEIL);
  }
}

// The four per-identity controls, with the numbers that differ between them.
struct Identity {
  // Points to the type's default instance, which is only used to get the descriptor and to create
  // new messages.
  const Message* prototype;
  // The field number of the marker that stands for all services.
  int marker;
  // The key is the field number times 8 plus 2, the wire type for length-delimited data: 4 gives
  // 22 hex and 3 gives 1A. The 00 is the length of the empty message.
  const char* marker_bytes;
  // The second key shows where rollout_priority sits: 28 hex is field 5 and 20 hex is field 4,
  // both as varints.
  const char* zeros;  // last_refresh_time_micros 0, rollout_priority 0
};

// Registers the schemas before any descriptor is used. The default instances live as long as the
// program, so the pointers stay valid after the vector is copied or destroyed.
std::vector<Identity> Identities() {
  Pool();
  return {
      {&AlduneComplianceControls::default_instance(), 4, "22 00", "08 00 28 00"},
      {&QuenByVisitorComplianceControls::default_instance(), 3, "1A 00", "08 00 20 00"},
      {&QuillopComplianceControls::default_instance(), 3, "1A 00", "08 00 20 00"},
      {&AdsComplianceControls::default_instance(), 3, "1A 00", "08 00 28 00"},
  };
}

TEST(ComplianceControlsSchemaTest, IdentityControlsDma52OneofAndPresence) {
  for (const Identity& c : Identities()) {
    const auto* type = c.prototype->GetDescriptor();
    SCOPED_TRACE(type->full_name());
    const auto* controls = type->FindFieldByName("dma52_controls");
    const auto* marker = type->FindFieldByName("dma52_data_sharing_enabled_for_all_cps_tag");
    ASSERT_NE(controls, nullptr);
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker->number(), c.marker);
    // Sharing one oneof is what makes the two fields exclusive, which the steps below then show on
    // a real message.
    EXPECT_EQ(marker->containing_oneof(), controls->containing_oneof());
    EXPECT_EQ(marker->containing_oneof()->name(), "dma52");

    // The marker alone: its number with a length of 0, kept after a round trip.
    std::unique_ptr<Message> m(c.prototype->New());
    const auto* r = m->GetReflection();
    // The other member of the oneof is filled first, so that selecting the marker has something to
    // clear.
    Message* dma = r->MutableMessage(m.get(), controls);
    dma->GetReflection()->AddEnumValue(dma, Dma52Controls::descriptor()->field(0), 7);
    EXPECT_TRUE(r->HasField(*m, controls));
    // Asking for the mutable marker is enough to select it, though nothing is written into it; the
    // controls and their one entry are dropped.
    r->MutableMessage(m.get(), marker);
    EXPECT_FALSE(r->HasField(*m, controls));
    // After the switch the getter falls back to the shared default instance, so comparing
    // addresses proves that no old submessage is left.
    EXPECT_EQ(&r->GetMessage(*m, controls), &Dma52Controls::default_instance());
    EXPECT_EQ(Encode(*m), c.marker_bytes);
    std::unique_ptr<Message> back(c.prototype->New());
    ASSERT_TRUE(back->ParseFromString(Bytes(c.marker_bytes)));
    // Reflection belongs to the type and not to one message, so r also serves back and zeros. The
    // empty marker must select its oneof case on parsing even though its length is 0.
    EXPECT_EQ(r->GetOneofFieldDescriptor(*back, marker->containing_oneof()), marker);

    // Zeros are present and written; unset, neither is written and both read 0.
    std::unique_ptr<Message> zeros(c.prototype->New());
    const auto* refresh = type->FindFieldByName("last_refresh_time_micros");
    const auto* priority = type->FindFieldByName("rollout_priority");
    EXPECT_EQ(Encode(*zeros), "");
    EXPECT_EQ(r->GetInt64(*zeros, refresh), 0);
    EXPECT_EQ(r->GetInt32(*zeros, priority), 0);
    // Writing 0 through reflection marks the field as present, which is the only difference from
    // the empty message encoded above.
    r->SetInt64(zeros.get(), refresh, 0);
    r->SetInt32(zeros.get(), priority, 0);
    EXPECT_EQ(Encode(*zeros), c.zeros);
  }
}

TEST(ComplianceControlsSchemaTest, IdentityControlsDeclarationsAndUnknownFields) {
  // Field 3 is skipped here and listed as reserved on the next line, so the marker has the number
  // 4 in this type but 3 in the other three.
  EXPECT_EQ(DeclaredNumbers(AlduneComplianceControls::descriptor()), (std::vector<int>{1, 2, 4, 5}));
  EXPECT_EQ(ReservedNumbers(AlduneComplianceControls::descriptor()), std::vector<int>{3});
  EXPECT_EQ(DeclaredNumbers(QuenByVisitorComplianceControls::descriptor()), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(ReservedNumbers(QuenByVisitorComplianceControls::descriptor()), std::vector<int>{});
  EXPECT_EQ(DeclaredNumbers(QuillopComplianceControls::descriptor()), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(DeclaredNumbers(AdsComplianceControls::descriptor()), (std::vector<int>{1, 2, 3, 4, 5}));
  const struct {
    const google::protobuf::Descriptor* type;
    int start, end;  // end exclusive; 0: no range
  } kRanges[] = {
      {AlduneComplianceControls::descriptor(), 6, 13},
      {QuenByVisitorComplianceControls::descriptor(), 10, 12},
      {QuillopComplianceControls::descriptor(), 10, 19},
      {AdsComplianceControls::descriptor(), 0, 0},
  };
  // The end is exclusive: 6 to 13 covers the numbers 6 through 12. A row with end 0 expects no
  // extension range and skips the range checks, since there is no range 0 to read.
  for (const auto& c : kRanges) {
    SCOPED_TRACE(c.type->full_name());
    if (c.end == 0) {
      EXPECT_EQ(c.type->extension_range_count(), 0);
      continue;
    }
    ASSERT_EQ(c.type->extension_range_count(), 1);
    EXPECT_EQ(c.type->extension_range(0)->start, c.start);
    EXPECT_EQ(c.type->extension_range(0)->end, c.end);
  }

  // Reserved 3 of the account controls is unknown; 3 of the signed-out visitor
  // controls is their marker. Range numbers without an extension are unknown.
  AlduneComplianceControls aldune;
  // 18 hex is field 3 as a varint.
  ASSERT_TRUE(aldune.ParseFromString(Bytes("18 01")));
  EXPECT_EQ(UnknownCount(aldune), 1u);
  EXPECT_EQ(Encode(aldune), "18 01");
  QuillopComplianceControls quillop;
  // 1A is the same number 3 with a length, here 0, and in this type it selects the marker.
  ASSERT_TRUE(quillop.ParseFromString(Bytes("1A 00")));
  EXPECT_TRUE(quillop.has_dma52_data_sharing_enabled_for_all_cps_tag());
  EXPECT_EQ(UnknownCount(quillop), 0u);
  const struct {
    const Message* prototype;
    const char* bytes;
  } kUnknown[] = {
      {&AlduneComplianceControls::default_instance(), "30 01"},
      {&QuenByVisitorComplianceControls::default_instance(), "50 01"},
      {&QuillopComplianceControls::default_instance(), "90 01 01"},
  };
  for (const auto& c : kUnknown) {
    SCOPED_TRACE(c.bytes);
    std::unique_ptr<Message> m(c.prototype->New());
    ASSERT_TRUE(m->ParseFromString(Bytes(c.bytes)));
    EXPECT_EQ(UnknownCount(*m), 1u);
    // The bytes come back unchanged, so an extension this program does not know passes through it
    // intact.
    EXPECT_EQ(Encode(*m), c.bytes);
  }
}

TEST(ComplianceControlsSchemaTest, ConsentSourceTypesOfTheAdsControls) {
  AdsComplianceControls ads;
  ads.add_consent_source_types(privacy::ads::user_data_enforcement::CONSENT_SOURCE_TYPE_ALDUNE);
  // Written packed: 22 hex is field 4 with a length of 1, followed by the value 1. The unpacked
  // form below uses the key 20 hex for the same field.
  EXPECT_EQ(Encode(ads), "22 01 01");
  AdsComplianceControls expanded;
  ASSERT_TRUE(expanded.ParseFromString(Bytes("20 01")));
  ASSERT_EQ(expanded.consent_source_types_size(), 1);
  EXPECT_EQ(expanded.consent_source_types(0), 1);
  // The C++ runtime treats an open enum in a proto2 message as closed: 9 is
  // not in the list but kept among the unknown fields and written back.
  AdsComplianceControls undeclared;
  ASSERT_TRUE(undeclared.ParseFromString(Bytes("20 09")));
  EXPECT_EQ(undeclared.consent_source_types_size(), 0);
  EXPECT_EQ(UnknownCount(undeclared), 1u);
  EXPECT_EQ(Encode(undeclared), "20 09");
  AdsComplianceControls mixed;
  ASSERT_TRUE(mixed.ParseFromString(Bytes("22 02 01 09")));
  ASSERT_EQ(mixed.consent_source_types_size(), 1);
  // Splitting the list changes its layout. The declared 1 stays packed, while 9 is written after
  // it as a separate varint of field 4, so both numbers survive but the bytes differ from the
  // input.
  EXPECT_EQ(Encode(mixed), "22 01 01 20 09");
}

TEST(ComplianceControlsSchemaTest, AccountControlsAsMessageSetItem) {
  Pool();
  proto2::bridge::MessageSet set;
  set.MutableExtension(AlduneComplianceControls::message_set_extension)->set_last_refresh_time_micros(5);
  // 0B opens the item group and 0C closes it. 10 introduces the type id, whose five varint bytes
  // 93 81 95 FC 01 decode to 528826515, the extension's number. 1A 02 introduces the two-byte
  // message 08 05, the refresh time of 5.
  const char* bytes = "0B 10 93 81 95 FC 01 1A 02 08 05 0C";
  EXPECT_EQ(Encode(set), bytes);
  proto2::bridge::MessageSet back;
  ASSERT_TRUE(back.ParseFromString(Bytes(bytes)));
  // No unknown field means that the parser matched the type id to the registered extension instead
  // of setting the item aside.
  EXPECT_EQ(UnknownCount(back), 0u);
  ASSERT_TRUE(back.HasExtension(AlduneComplianceControls::message_set_extension));
  EXPECT_EQ(back.GetExtension(AlduneComplianceControls::message_set_extension).last_refresh_time_micros(), 5);
}

TEST(ComplianceControlsSchemaTest, OnlyTheRefreshTimeCarriesDataPolicyOptions) {
  for (const Identity& c : Identities()) {
    const auto* type = c.prototype->GetDescriptor();
    SCOPED_TRACE(type->full_name());
    for (int i = 0; i < type->field_count(); ++i) {
      const auto* field = type->field(i);
      const auto& options = field->options();
      std::vector<const FieldDescriptor*> set;
      // ListFields returns only the options that are set, so counting the extensions among them
      // gives the number of custom options on the field.
      options.GetReflection()->ListFields(options, &set);
      int custom = 0;
      // Built-in options such as deprecated are ordinary fields and are not counted, so the
      // deprecated Quillop fields still come out as 0.
      for (const auto* f : set) custom += f->is_extension() ? 1 : 0;
      if (field->name() != "last_refresh_time_micros") {
        EXPECT_EQ(custom, 0) << field->name();
        continue;
      }
      // The exact count, with the two options checked by name below, leaves no room for a third
      // one.
      EXPECT_EQ(custom, 2);
      EXPECT_EQ(options.GetExtension(datapol::semantic_type), 999);
      ASSERT_TRUE(options.HasExtension(datapol::field_details));
      const auto& details = options.GetExtension(datapol::field_details);
      ASSERT_EQ(details.semantic_type_size(), 1);
      EXPECT_EQ(details.semantic_type(0), 12017);
    }
  }
  const auto* quillop = QuillopComplianceControls::descriptor();
  for (int i = 0; i < quillop->field_count(); ++i) {
    const int n = quillop->field(i)->number();
    // Fields 6 and 7 must be deprecated and the other seven must not; the field number is printed
    // on a mismatch.
    EXPECT_EQ(quillop->field(i)->options().deprecated(), n == 6 || n == 7) << n;
  }
}

}  // namespace
}  // namespace compliance_controls
