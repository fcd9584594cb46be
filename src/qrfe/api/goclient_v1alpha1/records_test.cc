// Tests of the JSON records: reading an answer into fields, writing records
// back, and the ForceSendFields and NullFields rules.
#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "qrfe/api/goclient_v1alpha1/records.h"

namespace goclient_v1alpha1 {
namespace {

// Feeds JSON texts to UnmarshalJSON and compares the fields or the error message, then fills
// records by hand and compares the text that MarshalJSON gives. Most comparisons of written text
// cover the whole string, so the order of members counts as well as their values. Several read
// tests write the record back through MustMarshal, which shows what the record kept of members
// that have no field to look at. On a failed write MustMarshal marks the test as failed but still
// returns, with an empty string, so the caller's own comparison runs too.
std::string MustMarshal(const Appliance& a) {
  auto text = a.MarshalJSON();
  EXPECT_TRUE(text.ok()) << text.error().Message();
  return text.ok() ? *text : "";
}

TEST(ApplianceReadTest, ReadsTheMembersTheSetupCommandUses) {
  const char* answer = R"({
    "name": "projects/p/locations/l/appliances/a",
    "sessionId": "s-1",
    "model": "FA_STORAGE_7",
    "onlineEnabled": true,
    "customerManagedKey": "projects/p/locations/l/keyRings/r/cryptoKeys/k",
    "onlineImportFeature": {"destination": {"outputBucket": "b1", "outputPath": "p1/"}},
    "offlineExportFeature": {"source": [{"bucket": "e1"}, {"bucket": "e2"}]},
    "offlineImportFeature": {"destination": {"outputBucket": "b2"}, "stsAccount": "sts@x",
                             "allocatedBytesCount": "1099511627776"},
    "labels": {"k": "v"},
    "maintenanceInfo": {"rolloutInfo": {"os": {"rolloutState": "DONE", "errorInfo": {"reason": "r"}}}},
    "selfServeSetupFlow": {"anything": [1, 2]},
    "futureMember": 7
  })";
  Appliance a;
  // An Error converts to true when something went wrong, so ASSERT_FALSE means that the text was
  // read.
  ASSERT_FALSE(UnmarshalJSON(answer, a));
  EXPECT_EQ(a.Name, "projects/p/locations/l/appliances/a");
  EXPECT_EQ(a.SessionId, "s-1");
  EXPECT_EQ(a.Model, "FA_STORAGE_7");
  EXPECT_TRUE(a.OnlineEnabled);
  EXPECT_EQ(a.CustomerManagedKey, "projects/p/locations/l/keyRings/r/cryptoKeys/k");
  // ASSERT, not EXPECT, because the next lines follow these pointers and a null one has to end the
  // test first.
  ASSERT_TRUE(a.OnlineImportFeature && a.OnlineImportFeature->Destination);
  EXPECT_EQ(a.OnlineImportFeature->Destination->OutputBucket, "b1");
  EXPECT_EQ(a.OnlineImportFeature->Destination->OutputPath, "p1/");
  ASSERT_TRUE(a.OfflineExportFeature);
  ASSERT_EQ(a.OfflineExportFeature->Source.size(), 2u);
  EXPECT_EQ(a.OfflineExportFeature->Source[0].Bucket, "e1");
  ASSERT_TRUE(a.OfflineImportFeature && a.OfflineImportFeature->Destination);
  EXPECT_EQ(a.OfflineImportFeature->Destination->OutputBucket, "b2");
  EXPECT_EQ(a.OfflineImportFeature->StsAccount, "sts@x");
  // The count arrives as a JSON string, and 1 << 40 is 1099511627776, a value that a 32-bit
  // integer could not hold.
  EXPECT_EQ(a.OfflineImportFeature->AllocatedBytesCount, int64_t{1} << 40);
  EXPECT_EQ(a.Labels.at("k"), "v");
  ASSERT_TRUE(a.MaintenanceInfo);
  EXPECT_EQ(a.MaintenanceInfo->RolloutInfo.at("os").RolloutState, "DONE");
  EXPECT_EQ(a.MaintenanceInfo->RolloutInfo.at("os").ErrorInfo->Reason, "r");
  // Reading selfServeSetupFlow gives no error but leaves no trace in the record, so the written
  // text cannot contain it.
  EXPECT_EQ(MustMarshal(a).find("selfServe"), std::string::npos);
}

TEST(ApplianceReadTest, SkipsTheMembersOfTheInternalSurface) {
  Appliance a;
  ASSERT_FALSE(UnmarshalJSON(
      R"({"bypassFinalization": true, "bypassFinalizationReason": "UNUSED", "monitorOfflineTransfer": true,
          "selfServeReturnFlow": true, "setupExperienceVersion": "POST_ORDER_PERM_SETUP",
          "selfServeFlowStepFinished": {"3": true}, "kubernetesFeature": {"clusterName": "c"},
          "shipmentInfo": {"withoutReturnShippingLabels": true},
          "offlineImportFeature": {"transferResults": {"directoriesSuccessfullyListedCount": "2",
                                                       "errorSummaries": [{}]}}})",
      a));
  // Members without a field vanish, yet each object around them stays as {}, because a record that
  // is present is written even when empty. The members come out in ascending order of their keys,
  // not in the order of the input, where shipmentInfo stands before offlineImportFeature.
  EXPECT_EQ(MustMarshal(a), R"({"kubernetesFeature":{},"offlineImportFeature":{"transferResults":{}},"shipmentInfo":{}})");
}

TEST(ApplianceReadTest, MatchesKeysIgnoringLetterCaseWhenNoKeyIsEqual) {
  Appliance a;
  // The keys differ from sessionId and onlineEnabled in letter case only, and no exactly equal key
  // competes with them.
  ASSERT_FALSE(UnmarshalJSON(R"({"SESSIONID": "upper", "OnlineEnabled": true})", a));
  EXPECT_EQ(a.SessionId, "upper");
  EXPECT_TRUE(a.OnlineEnabled);
}

TEST(ApplianceReadTest, NullLeavesFieldsUnset) {
  Appliance a;
  ASSERT_FALSE(UnmarshalJSON(R"({"sessionId": null, "pickupInfo": null, "labels": null})", a));
  EXPECT_EQ(a.SessionId, "");
  // A null for a nested record must not create an empty one, since that would be written back as
  // "pickupInfo":{}.
  EXPECT_EQ(a.PickupInfo, nullptr);
  EXPECT_TRUE(a.Labels.empty());
}

TEST(ApplianceReadTest, RefusesValuesOfTheWrongKind) {
  // Messages name the innermost record and its field, so a bad day inside pickupInfo is reported
  // as Date.Day. The day 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
  // Parse errors count columns from 1: the unclosed {"sessionId": "a" has 17 characters, so its
  // end is reported at column 18, and "not json" fails at column 2, where the o does not continue
  // null.
  const struct {
    const char* json;
    std::string_view error;  // ending in ": ", a beginning: the JSON library's own text follows
  } cases[] = {
      {R"({"offlineImportFeature": {"allocatedBytesCount": 12}})",
       "json: field OfflineImportFeature.AllocatedBytesCount takes an integer as a JSON string, not number"},
      {R"({"offlineImportFeature": {"preparedBytesCount": "12x"}})",
       "json: invalid integer \"12x\" in field OfflineImportFeature.PreparedBytesCount"},
      {R"({"offlineImportFeature": {"preparedBytesCount": "+12"}})",
       "json: invalid integer \"+12\" in field OfflineImportFeature.PreparedBytesCount"},
      {R"({"offlineImportFeature": {"preparedBytesCount": "99999999999999999999"}})",
       "json: invalid integer \"99999999999999999999\" in field OfflineImportFeature.PreparedBytesCount"},
      {R"({"sessionId": {"a": 1}})", "json: cannot read object into field Appliance.SessionId"},
      {R"({"onlineEnabled": "true"})", "json: cannot read string into field Appliance.OnlineEnabled"},
      {R"({"pickupInfo": {"pickupDate": {"day": 1.5}}})", "json: cannot read number into field Date.Day"},
      {R"({"pickupInfo": {"pickupDate": {"day": 9223372036854775808}}})", "json: cannot read number into field Date.Day"},
      {R"({"labels": ["a"]})", "json: cannot read array into field Appliance.Labels"},
      {R"([{"sessionId": "a"}])", "json: cannot read array into a value of type Appliance"},
      {R"({"sessionId": "a")", "json: parse error at line 1, column 18: "},
      {"not json", "json: parse error at line 1, column 2: "},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps a partly read one from affecting the next.
    Appliance a;
    core::Error err = UnmarshalJSON(c.json, a);
    ASSERT_TRUE(err) << c.json;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(err.Message().starts_with(c.error)) << c.json << " -> " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.error) << c.json;
    }
  }
}

TEST(ValueReadTest, DoubleValueTakesNumbersAndTheThreeTexts) {
  const struct {
    const char* json;
    // A predicate instead of an expected number, because NaN is unequal even to itself and could
    // not be checked with ==.
    std::function<bool(double)> check;
  } ok_cases[] = {
      {R"({"doubleValue": 2.5})", [](double v) { return v == 2.5; }},
      {R"({"doubleValue": 3})", [](double v) { return v == 3; }},
      {R"({"doubleValue": "NaN"})", [](double v) { return std::isnan(v); }},
      {R"({"doubleValue": "Infinity"})", [](double v) { return std::isinf(v) && v > 0; }},
      {R"({"doubleValue": "-Infinity"})", [](double v) { return std::isinf(v) && v < 0; }},
  };
  for (const auto& c : ok_cases) {
    Value v;
    ASSERT_FALSE(UnmarshalJSON(c.json, v)) << c.json;
    EXPECT_TRUE(c.check(v.DoubleValue)) << c.json;
  }
  // The special texts have to match letter for letter, so "nan" is refused although "NaN" is read.
  for (const char* bad : {R"({"doubleValue": "nan"})", R"({"doubleValue": true})", R"({"doubleValue": [1]})"}) {
    Value v;
    EXPECT_TRUE(UnmarshalJSON(bad, v)) << bad;
  }
  Value v;
  EXPECT_EQ(UnmarshalJSON(R"({"doubleValue": "nan"})", v).Message(), R"(bad float string "nan")");
}

TEST(RecordWriteTest, WritesRecordsByTheForceAndNullRules) {
  // Each case fills an empty Appliance and gives the exact text expected, so an expected member
  // has to stand at its sorted place.
  const struct {
    const char* name;
    std::function<void(Appliance&)> fill;
    const char* want;
  } cases[] = {
      {"all empty", [](Appliance&) {}, "{}"},
      {"empty values left out",
       [](Appliance& a) {
         // Only the session id shows up: false and an empty map look the same as fields never set,
         // and it takes ForceSendFields to write them.
         a.SessionId = "s";
         a.OnlineEnabled = false;
         a.Labels = {};
       },
       R"({"sessionId":"s"})"},
      {"forced false flag", [](Appliance& a) { a.ForceSendFields = {"OnlineEnabled"}; }, R"({"onlineEnabled":false})"},
      {"null display name", [](Appliance& a) { a.NullFields = {"DisplayName"}; }, R"({"displayName":null})"},
      {"null key of a map",
       [](Appliance& a) {
         // "Labels.drop" names one key of the map. Its null is sorted in among the real entries,
         // so drop comes before keep.
         a.Labels = {{"keep", "v"}};
         a.NullFields = {"Labels.drop"};
       },
       R"({"labels":{"drop":null,"keep":"v"}})"},
      {"null key of an empty map not forced", [](Appliance& a) { a.NullFields = {"Labels.drop"}; }, "{}"},
      {"null key of an empty forced map",
       [](Appliance& a) {
         // Without the forced "Labels" the empty map is left out as a whole and its null key with
         // it, as the case before shows.
         a.NullFields = {"Labels.drop"};
         a.ForceSendFields = {"Labels"};
       },
       R"({"labels":{"drop":null}})"},
      {"forced absent record left out", [](Appliance& a) { a.ForceSendFields = {"PickupInfo"}; }, "{}"},
      {"forced empty map", [](Appliance& a) { a.ForceSendFields = {"Annotations"}; }, R"({"annotations":{}})"},
      {"null absent record", [](Appliance& a) { a.NullFields = {"PickupInfo"}; }, R"({"pickupInfo":null})"},
      {"present empty record",
       [](Appliance& a) { a.KubernetesFeature = std::make_unique<KubernetesFeature>(); },
       R"({"kubernetesFeature":{}})"},
      {"nested record keeps its own lists",
       [](Appliance& a) {
         a.OfflineImportFeature = std::make_unique<OfflineImportFeature>();
         // 64-bit counts are written as JSON strings, here "1099511627776" for 1 << 40.
         a.OfflineImportFeature->PreparedBytesCount = int64_t{1} << 40;
         // These names apply to the fields of the nested record. StsAccount is forced out as an
         // empty string, while Destination is an absent record, which forcing does not bring into
         // being.
         a.OfflineImportFeature->ForceSendFields = {"StsAccount", "Destination"};
       },
       R"({"offlineImportFeature":{"preparedBytesCount":"1099511627776","stsAccount":""}})"},
      {"forced absent list",
       [](Appliance& a) {
         a.OfflineExportFeature = std::make_unique<OfflineExportFeature>();
         // An empty list has a JSON form of its own, so forcing it gives [], unlike an absent
         // record.
         a.OfflineExportFeature->ForceSendFields = {"Source"};
       },
       R"({"offlineExportFeature":{"source":[]}})"},
      {"unknown names ignored",
       [](Appliance& a) {
         a.ForceSendFields = {"NoSuchField"};
         a.NullFields = {"Nope"};
       },
       "{}"},
  };
  for (const auto& c : cases) {
    Appliance a;
    c.fill(a);
    EXPECT_EQ(MustMarshal(a), c.want) << c.name;
  }
}

TEST(RecordWriteTest, NullFieldWithAValueFailsTheWholeWriting) {
  Appliance a;
  a.DisplayName = "shown";
  // Asking for null while the field holds "shown" is a contradiction, and it is reported as an
  // error instead of dropping either side.
  a.NullFields = {"DisplayName"};
  auto text = a.MarshalJSON();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message(), R"(field "DisplayName" in NullFields has non-empty value)");

  // The same contradiction inside a nested record has to fail the outer write too, not just leave
  // that record out.
  Appliance outer;
  outer.PickupInfo = std::make_unique<PickupInfo>();
  outer.PickupInfo->Phone = "1";
  outer.PickupInfo->NullFields = {"Phone"};
  EXPECT_FALSE(outer.MarshalJSON().ok());
}

TEST(RecordWriteTest, ValueWritesItsFloatTextsAndReadsThemBack) {
  Value v;
  // JSON has no number for NaN, so it travels as the text "NaN", and Int64Value travels as a
  // string like the other 64-bit integers.
  v.DoubleValue = std::nan("");
  v.Int64Value = -7;
  auto text = v.MarshalJSON();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"doubleValue":"NaN","int64Value":"-7"})");
  Value back;
  ASSERT_FALSE(UnmarshalJSON(*text, back));
  EXPECT_TRUE(std::isnan(back.DoubleValue));
  EXPECT_EQ(back.Int64Value, -7);
}

TEST(RecordWriteTest, AFullAnswerSurvivesAReadWriteRound) {
  // The text has no blanks and its keys ascend at every level, because it is compared with the
  // written form character by character. A member added here has to keep to that order, or the
  // test fails although nothing was lost.
  const std::string answer =
      R"({"annotations":{"a":"b"},"createTime":"2024-01-02T03:04:05Z","lastVerified":{"day":2,"timeZone":{"id":"UTC"},"year":2024},)"
      R"("maintenancePolicy":{"channel":"STABLE","weeklyWindow":[{"day":"MONDAY","startTime":{"hours":4}}]},)"
      R"("offlineImportFeature":{"transferResults":{"bytesFoundCount":"5","copyFinishDate":{"month":3}}},)"
      R"("pickupInfo":{"address":{"addressLines":["1 Road"],"revision":1},"shippingLabelEmail":["a@b"]},)"
      R"("subscriptionInfo":{"subscriptions":[{"parameters":[{"name":"n","value":{"boolValue":true}}]}]},)"
      R"("uid":"u"})";
  Appliance a;
  ASSERT_FALSE(UnmarshalJSON(answer, a));
  EXPECT_EQ(MustMarshal(a), answer);
}

}  // namespace
}  // namespace goclient_v1alpha1
