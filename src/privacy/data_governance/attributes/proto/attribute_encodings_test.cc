// Encodings of the data-governance attribute records, bytes exact: presence,
// one-ofs, packed lists, open and closed enums, deprecated fields (reached
// through reflection) and unknown values.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include "base/log/log_init.h"
#include "core/schema/schema_names.h"
#include "privacy/data_governance/attributes/proto/attributes_testing.h"
#include "privacy/data_governance/attributes/proto/digital_markets_act.pb.h"
#include "privacy/data_governance/attributes/proto/essential_only_mode.pb.h"
#include "privacy/data_governance/attributes/proto/experimental.pb.h"
#include "privacy/data_governance/attributes/proto/face_authentication.pb.h"
#include "privacy/data_governance/attributes/proto/finance.pb.h"
#include "privacy/data_governance/attributes/proto/glimmet.pb.h"
#include "privacy/data_governance/attributes/proto/medical.pb.h"
#include "privacy/data_governance/attributes/proto/ostrel.pb.h"
#include "privacy/data_governance/attributes/proto/payments.pb.h"
#include "privacy/data_governance/attributes/proto/quenby.pb.h"
#include "privacy/data_governance/attributes/proto/trevass.pb.h"
#include "production/testing/log_capture.h"
#include "security/credentials/proto/wire_testing.h"

namespace privacy::data_governance::attributes {
namespace {

using classification::Category;
using attributes_testing::Ints;
using security::wire_testing::Bytes;
using security::wire_testing::Encode;
using security::wire_testing::RoundTrip;

// Sets the enum field `name` of `m` to `number` through reflection (the field
// may be deprecated).
void SetEnum(google::protobuf::Message& m, const char* name, int number) {
  const auto* field = m.GetDescriptor()->FindFieldByName(name);
  // In a helper, a failed ASSERT returns from the helper only. The calling test goes on with the
  // field unset, so the expectation that follows it may fail as well.
  ASSERT_NE(field, nullptr) << name;
  // SetEnumValue takes any integer, named or not. For an open enum the number is stored in the
  // field itself, which lets the tests below set grades such as 35 that no value names.
  m.GetReflection()->SetEnumValue(&m, field, number);
}
int GetEnum(const google::protobuf::Message& m, const char* name) {
  // The name is not checked here, so it must be a field of the record. An unset field gives its
  // default, and a number without a name comes back as it is.
  return m.GetReflection()->GetEnumValue(m, m.GetDescriptor()->FindFieldByName(name));
}

// The unknown fields of `m` as (number, varint) pairs.
std::vector<std::pair<int, uint64_t>> UnknownVarints(const google::protobuf::Message& m) {
  // The tests use this to see what the parser set aside instead of storing in a field. Reading
  // varint() is valid only for unknown fields of the varint type, so the input must not hold
  // unknown strings or records.
  std::vector<std::pair<int, uint64_t>> out;
  const auto& unknown = m.GetReflection()->GetUnknownFields(m);
  for (int i = 0; i < unknown.field_count(); ++i) {
    out.emplace_back(unknown.field(i).number(), unknown.field(i).varint());
  }
  return out;
}

TEST(RegulatoryEncodingsTest, SharingControlsOneof) {
  using Controls = DigitalMarketsAct::AggregateComplianceControls;
  Controls controls;
  controls.mutable_sharing_enabled_for_cps()->add_cps(3);
  // Setting the boolean switches the one-of and drops the list with its entry 3. Selecting the
  // list again starts from an empty record, which is why 0A 00 is expected further down and not
  // the old entry.
  controls.set_sharing_enabled_for_all_cps(true);
  EXPECT_EQ(controls.sharing_controls_case(), Controls::kSharingEnabledForAllCps);
  EXPECT_FALSE(controls.has_sharing_enabled_for_cps());
  EXPECT_EQ(Encode(controls), "10 01");
  controls.mutable_sharing_enabled_for_cps();
  EXPECT_FALSE(controls.has_sharing_enabled_for_all_cps());
  EXPECT_EQ(Encode(controls), "0A 00");

  // Members of a one-of keep their presence even at their default, so a false boolean and an empty
  // list are both written back. Where the input holds both members, only the last one remains and
  // the other is gone from the output.
  const struct {
    const char* bytes;
    Controls::SharingControlsCase read;
    const char* written;
  } kCases[] = {
      {"10 00", Controls::kSharingEnabledForAllCps, "10 00"},  // false is present and written
      {"0A 00", Controls::kSharingEnabledForCps, "0A 00"},     // so is an empty Cps
      {"0A 00 10 01", Controls::kSharingEnabledForAllCps, "10 01"},  // the last one read wins
      {"10 01 0A 00", Controls::kSharingEnabledForCps, "0A 00"},
      {"", Controls::SHARING_CONTROLS_NOT_SET, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    Controls read;
    ASSERT_TRUE(read.ParseFromString(Bytes(c.bytes)));
    EXPECT_EQ(read.sharing_controls_case(), c.read);
    // The case constants of a one-of equal the field numbers, so the expected name can be looked
    // up from the case itself. Only the unset case has no field and needs its own text.
    EXPECT_EQ(core::schema::OneofCaseName(read, Controls::descriptor()->FindOneofByName("sharing_controls")),
              c.read == Controls::SHARING_CONTROLS_NOT_SET
                  ? "not set"
                  : Controls::descriptor()->FindFieldByNumber(c.read)->name());
    EXPECT_EQ(Encode(read), c.written);
  }
  Controls all_false;
  // The setter must behave like the parser in the first row: false is a choice that gets written.
  all_false.set_sharing_enabled_for_all_cps(false);
  EXPECT_EQ(Encode(all_false), "10 00");
}

TEST(RegulatoryEncodingsTest, OptionalBooleansListsAndOpenEnums) {
  DigitalMarketsAct::Data data;
  // Reading an unset optional boolean gives false without marking it as set. After
  // set_policy_test(false) the value is the same but the field is present, and 28 00 (field 5) is
  // written.
  EXPECT_FALSE(data.policy_test());
  EXPECT_FALSE(data.has_policy_test());
  EXPECT_EQ(Encode(data), "");
  data.set_policy_test(false);
  EXPECT_EQ(Encode(data), "28 00");
  DigitalMarketsAct::Data read;
  ASSERT_TRUE(read.ParseFromString(Bytes("28 00")));
  EXPECT_TRUE(read.has_policy_test());
  EXPECT_FALSE(read.policy_test());
  EXPECT_FALSE(read.has_rows_may_be_exempted());

  DigitalMarketsAct::AggregateComplianceControls::Cps cps;
  // -1 takes ten bytes as a varint and 2 takes one, which gives the packed length 0B, 11. Both
  // input forms must give the same list and be written back packed.
  cps.add_cps(-1);
  cps.add_cps(2);
  constexpr char kPacked[] = "0A 0B FF FF FF FF FF FF FF FF FF 01 02";
  EXPECT_EQ(Encode(cps), kPacked);
  for (const char* bytes : {kPacked, "08 FF FF FF FF FF FF FF FF FF 01 08 02"}) {
    SCOPED_TRACE(bytes);
    DigitalMarketsAct::AggregateComplianceControls::Cps back;
    ASSERT_TRUE(back.ParseFromString(Bytes(bytes)));
    EXPECT_EQ(Ints(back.cps()), (std::vector<int>{-1, 2}));
    EXPECT_EQ(Encode(back), kPacked);
  }

  // Numbers without a name are kept in the field (open enums).
  EXPECT_EQ(RoundTrip<DigitalMarketsAct::Data>("0A 01 0B"), "0A 01 0B");
  // The record is reused, and parsing clears the flag read before. The number 11 stays in the list
  // itself rather than moving to the unknown fields.
  ASSERT_TRUE(read.ParseFromString(Bytes("0A 01 0B")));
  EXPECT_EQ(Ints(read.foundational_personal_data()), std::vector<int>{11});
  EXPECT_EQ(RoundTrip<Experimental::Data>("08 04"), "08 04");
  Experimental::Data experimental;
  ASSERT_TRUE(experimental.ParseFromString(Bytes("08 04")));
  EXPECT_EQ(experimental.data_copy(), 4);
  EXPECT_EQ(core::schema::EnumValueName(experimental.data_copy()), "4");
  // The deprecated tag encodes like any other field.
  SetEnum(experimental, "dataset_tag", 2);
  EXPECT_EQ(Encode(experimental), "08 04 10 02");

  // Implicit presence: UNDEFINED is not written.
  DigitalMarketsAct::Process process;
  // Zero values without presence leave no bytes, whether they are set through the generated setter
  // or through reflection. NO is 2 and does get written, as 10 02 in field 2.
  process.set_has_post_access_filtering(Category::UNDEFINED);
  EssentialOnlyMode::Data mode;
  SetEnum(mode, "logged_out_user_id", Category::UNDEFINED);
  mode.set_eea_uk_ch_logged_out_user_id(Category::UNDEFINED);
  EXPECT_EQ(Encode(process), "");
  EXPECT_EQ(Encode(mode), "");
  SetEnum(mode, "logged_out_user_id", Category::NO);
  EXPECT_EQ(Encode(mode), "10 02");
}

TEST(FaceFinanceStorageEncodingsTest, ProtoTwoPresenceAndClosedEnum) {
  FaceAuthentication::Data face;
  EXPECT_FALSE(face.has_face_data());
  EXPECT_EQ(face.face_data(), Category::UNDEFINED);
  // Unlike the records with implicit presence, this one writes a zero value once it has been set.
  // Clearing the field removes the presence as well as the value, so nothing is written
  // afterwards.
  face.set_face_data(Category::UNDEFINED);
  EXPECT_EQ(Encode(face), "08 00");
  FaceAuthentication::Data read;
  ASSERT_TRUE(read.ParseFromString(Bytes("08 00")));
  EXPECT_TRUE(read.has_face_data());
  EXPECT_FALSE(read.has_face_derived_data());
  read.clear_face_data();
  EXPECT_EQ(Encode(read), "");

  // A proto2 field of an enum declared in a proto3 file: the library treats it
  // as closed, so 7 is held among the unknown fields and written back.
  ASSERT_TRUE(read.ParseFromString(Bytes("08 07")));
  EXPECT_FALSE(read.has_face_data());
  EXPECT_EQ(read.face_data(), Category::UNDEFINED);
  // The pair is field 1 with value 7. The field itself looks unset and reads as its default, so
  // code that checks only the field does not notice the number, although it survives the round
  // trip.
  EXPECT_EQ(UnknownVarints(read), (std::vector<std::pair<int, uint64_t>>{{1, 7}}));
  EXPECT_EQ(Encode(read), "08 07");

  Ostrel::Data ostrel;
  // The contrast to the face record: these two fields have no presence, so setting the zero value
  // or false writes nothing.
  ostrel.set_has_mbd_or_hfald(Category::UNDEFINED);
  Trevass::Storage trevass;
  trevass.set_require_pseudonymous_reads(false);
  EXPECT_EQ(Encode(ostrel), "");
  EXPECT_EQ(Encode(trevass), "");
}

TEST(FaceFinanceStorageEncodingsTest, FinanceListsKeepOrderAndDuplicates) {
  Finance::Data data;
  // Repeated values are a list and not a set: 1 appears twice and must stay so. Numbers share one
  // packed item (0A 03 01 01 06), while strings cannot be packed and each get their own tag 12 and
  // length.
  for (int purpose : {1, 1, 6}) data.add_table_purpose(static_cast<Finance::Data::TablePurpose>(purpose));
  data.add_finance_data_steward("a");
  data.add_finance_data_steward("a");
  constexpr char kBytes[] = "0A 03 01 01 06 12 01 61 12 01 61";
  EXPECT_EQ(Encode(data), kBytes);
  for (const char* bytes : {kBytes, "08 01 08 01 08 06 12 01 61 12 01 61"}) {
    SCOPED_TRACE(bytes);
    Finance::Data back;
    ASSERT_TRUE(back.ParseFromString(Bytes(bytes)));
    EXPECT_EQ(Ints(back.table_purpose()), (std::vector<int>{1, 1, 6}));
    EXPECT_EQ(std::vector<std::string>(back.finance_data_steward().begin(), back.finance_data_steward().end()),
              (std::vector<std::string>{"a", "a"}));
    // No unknown fields means that all three purposes were accepted as list elements. Without this
    // check, a value set aside by the parser could hide behind the correct bytes of a round trip.
    EXPECT_EQ(UnknownVarints(back).size(), 0u);
    EXPECT_EQ(Encode(back), kBytes);
  }
  Finance finance;
  // Reading through an absent record gives the shared default instance and does not create the
  // record, so the lists are empty and nothing is changed.
  EXPECT_FALSE(finance.has_data());
  EXPECT_EQ(finance.data().table_purpose_size(), 0);
  EXPECT_EQ(finance.data().finance_data_steward_size(), 0);
}

// The order of steps matters. The log is set up first, then records left by earlier code are taken
// out of the sink so that they cannot satisfy the search below. Stderr is captured only around the
// parse, and the capture ends before the expectations print anything.
TEST(FaceFinanceStorageEncodingsTest, StewardThatIsNotUtf8FailsThroughTheProcessLog) {
  logging::InitLog();  // the library's own messages go through the process log, as at start-up
  auto& sink = production::testing::LogCapture::Get();
  sink.Take();
  ::testing::internal::CaptureStderr();
  Finance::Data data;
  // The byte FF cannot occur in valid UTF-8, so this one-byte string in field 2 makes the whole
  // parse fail.
  const bool parsed = data.ParseFromString(Bytes("12 01 FF"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(parsed);
  // The library's built-in handler prefixes its messages with [libprotobuf. Finding none on
  // stderr, and an error record naming UTF-8 in the sink, shows that the message took the process
  // log instead.
  EXPECT_EQ(err.find("[libprotobuf"), std::string::npos) << err;
  bool logged = false;
  for (const auto& record : sink.Take()) {
    if (record.severity == 'E' && record.message.find("UTF-8") != std::string::npos) logged = true;
  }
  EXPECT_TRUE(logged);
}

TEST(MedicalPaymentsEncodingsTest, SandboxGradesAndUnknownNumbers) {
  Medical::Sandbox sandbox;
  // 80 is hex 50, written after tag 20 (field 4). The two grades whose names begin with L70 must
  // have different numbers, which the last comparison of this group checks.
  SetEnum(sandbox, "risk_level", 80);
  EXPECT_EQ(Encode(sandbox), "20 50");
  Medical::Sandbox read;
  ASSERT_TRUE(read.ParseFromString(Bytes("20 50")));
  EXPECT_EQ(core::schema::EnumValueName(Medical::Sandbox::RiskLevel_descriptor(), GetEnum(read, "risk_level")),
            "L70_PLUS_USER_DATA");
  EXPECT_EQ(GetEnum(read, "risk_level"), Medical::Sandbox::L70_PLUS_USER_DATA);
  EXPECT_NE(GetEnum(read, "risk_level"), Medical::Sandbox::L70_PRIVATE_ID_PRODUCTION);

  Medical::Sandbox odd;
  // Neither 35 nor 46 has a name, and both are kept. The codename is set second but written first,
  // because fields are written in number order: 10 2E for field 2, then 20 23 for field 4.
  SetEnum(odd, "risk_level", 35);
  SetEnum(odd, "codename", 46);
  EXPECT_EQ(Encode(odd), "10 2E 20 23");
  EXPECT_EQ(RoundTrip<Medical::Sandbox>("10 2E 20 23"), "10 2E 20 23");
  ASSERT_TRUE(read.ParseFromString(Bytes("10 2E 20 23")));
  EXPECT_EQ(core::schema::EnumValueName(Medical::Sandbox::RiskLevel_descriptor(), GetEnum(read, "risk_level")), "35");
  EXPECT_EQ(core::schema::EnumValueName(Medical::Sandbox::Codename_descriptor(), GetEnum(read, "codename")), "46");

  Medical::Sandbox zeros;
  for (const char* name : {"prefix", "codename", "data_type", "risk_level", "sensitivity_level"}) SetEnum(zeros, name, 0);
  EXPECT_EQ(Encode(zeros), "");
  Medical::Data data;
  const auto* sandbox_field = Medical::Data::descriptor()->FindFieldByName("sandbox");
  // MutableMessage is what makes the sandbox present; copying an empty record into it adds no
  // content. The result is 0A 00 rather than nothing, and the parse keeps that distinction.
  data.GetReflection()->MutableMessage(&data, sandbox_field)->CopyFrom(zeros);
  EXPECT_EQ(Encode(data), "0A 00");
  Medical::Data data_back;
  ASSERT_TRUE(data_back.ParseFromString(Bytes("0A 00")));
  EXPECT_TRUE(data_back.GetReflection()->HasField(data_back, sandbox_field));
}

TEST(MedicalPaymentsEncodingsTest, PaymentsListsAndReservedNumbers) {
  Payments::Data data;
  // The byte 0A is the value 10 here and not a tag. In the unpacked input the tag is 10 (field 2,
  // varint), and each 0A after it is again the value.
  for (int type : {10, 10, 9}) data.add_data_type(static_cast<Payments::Data::DataType>(type));
  constexpr char kPacked[] = "12 03 0A 0A 09";
  EXPECT_EQ(Encode(data), kPacked);
  for (const char* bytes : {kPacked, "10 0A 10 0A 10 09"}) {
    SCOPED_TRACE(bytes);
    Payments::Data back;
    ASSERT_TRUE(back.ParseFromString(Bytes(bytes)));
    EXPECT_EQ(Ints(back.data_type()), (std::vector<int>{10, 10, 9}));
  }
  // 5 is reserved: no value names it, and it is still kept.
  EXPECT_EQ(RoundTrip<Payments::Data>("12 01 05"), "12 01 05");
  Payments::Data reserved;
  ASSERT_TRUE(reserved.ParseFromString(Bytes("12 01 05")));
  EXPECT_EQ(Ints(reserved.data_type()), std::vector<int>{5});
  EXPECT_EQ(core::schema::EnumValueName(reserved.data_type(0)), "5");

  Payments::Data empty;
  // The environment has no presence, so its zero value is dropped.
  empty.set_environment(Payments::Data::UNKNOWN_ENV);
  EXPECT_EQ(Encode(empty), "");
}

TEST(MediaEncodingsTest, GlimmetMediaTypesBenchmarksAndContents) {
  Glimmet::Data data;
  data.add_media_types(Glimmet::Data::MEDIA_TYPE_CONTENT);
  data.add_media_types(Glimmet::Data::MEDIA_TYPE_CONTENT);
  EXPECT_EQ(Encode(data), "1A 02 01 01");
  // The single media_type and the list media_types are separate fields. Setting the first to 4
  // adds 08 04 in front, by field number, and must leave the list as it was.
  SetEnum(data, "media_type", Glimmet::Data::MEDIA_TYPE_NONE);
  EXPECT_EQ(Ints(data.media_types()), (std::vector<int>{1, 1}));
  EXPECT_EQ(Encode(data), "08 04 1A 02 01 01");
  Glimmet::Data unpacked;
  ASSERT_TRUE(unpacked.ParseFromString(Bytes("18 01 18 01")));
  EXPECT_EQ(Ints(unpacked.media_types()), (std::vector<int>{1, 1}));

  Glimmet::Data::Benchmarks benchmarks;
  benchmarks.set_donated(Glimmet::Data::Benchmarks::UNDEFINED);
  benchmarks.set_benchmarks(Category::UNDEFINED);
  EXPECT_EQ(Encode(benchmarks), "");
  // The zero values set just before left nothing behind. Field 2 is filled first and field 1
  // later, and the bytes still come out in number order, 08 02 before 10 02.
  benchmarks.set_donated(Glimmet::Data::Benchmarks::DONATED_NO);
  EXPECT_EQ(Encode(benchmarks), "10 02");
  benchmarks.set_benchmarks(Category::NO);
  EXPECT_EQ(Encode(benchmarks), "08 02 10 02");

  // Open enums keep numbers without a name.
  EXPECT_EQ(RoundTrip<Glimmet::Data::DataContents::LocationRelatedContents>("10 08"), "10 08");
  EXPECT_EQ(RoundTrip<Glimmet::Data::Benchmarks>("10 04"), "10 04");
  Glimmet::Data::Benchmarks donated;
  ASSERT_TRUE(donated.ParseFromString(Bytes("10 04")));
  EXPECT_EQ(donated.donated(), 4);

  // Read through absent sub-records.
  const Glimmet::Data bare;
  EXPECT_FALSE(bare.has_data_contents());
  EXPECT_EQ(bare.data_contents().face_contents().face_related(), Category::UNDEFINED);
  EXPECT_EQ(bare.data_contents().face_contents().face_template(), Category::UNDEFINED);
  EXPECT_EQ(bare.data_contents().location_contents().media_location_coarse(),
            Category::GeoLocation::COARSE_UNDEFINED);
}

TEST(MediaEncodingsTest, QuenbyCategoryPresence) {
  Quenby::Data data;
  EXPECT_EQ(Encode(data), "");
  // An empty category is still a present one and is written as 0A 00; before this call the record
  // encodes to nothing.
  data.mutable_data_category();
  EXPECT_EQ(Encode(data), "0A 00");
  data.mutable_data_category()->set_viewer_data(Category::NO);
  SetEnum(*data.mutable_data_category(), "platform_stats", Category::YES);
  // Tag 0A with length 4 encloses two fields: 20 02 is viewer_data with NO, and 28 01 is
  // platform_stats with YES, which is both set and read back through reflection.
  EXPECT_EQ(Encode(data), "0A 04 20 02 28 01");
  Quenby::Data back;
  ASSERT_TRUE(back.ParseFromString(Bytes("0A 04 20 02 28 01")));
  EXPECT_EQ(GetEnum(back.data_category(), "platform_stats"), Category::YES);
}

}  // namespace
}  // namespace privacy::data_governance::attributes
