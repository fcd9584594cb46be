// The ads data attributes as the pool registers them: field and enum tables,
// which elements carry which descriptive options, the documentation links,
// and the proto3 forms (no presence, packed lists, open enums).
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "privacy/data_governance/attributes/proto/ads.pb.h"
#include "privacy/data_governance/attributes/proto/ads_schema.h"
#include "security/credentials/proto/wire_testing.h"

namespace privacy::data_governance::attributes {
namespace {

namespace wt = security::wire_testing;
namespace cls = classification;
using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Every expected link is built from this address. The Ads message links to the bare page, and
// elements below it add "#" and their path, as LinkFor does.
constexpr char kPage[] = "go/ads-data-annotations";
// Serves two ways: as the lookup prefix for short paths in the tables, and as the part
// PathBelowAds strips from a full name. Renaming the package or the message means changing it here
// and in the rows that spell out a full type name.
constexpr char kAds[] = "privacy.data_governance.attributes.Ads";

// The names of the options set on `options`, extensions by their full name.
std::set<std::string> OptionNames(const Message& options) {
  // ListFields reports just the fields that are set, so the result says which options an element
  // carries but not their values. An option left in the unknown fields would not appear, which is
  // why the classification extensions have to be registered for these comparisons to hold.
  std::vector<const FieldDescriptor*> fields;
  options.GetReflection()->ListFields(options, &fields);
  std::set<std::string> out;
  // Built-in options such as "deprecated" keep their short name while extensions get the full one,
  // so a classification option can't be mistaken for a descriptor.proto option with a similar
  // name.
  for (const auto* field : fields) out.insert(field->is_extension() ? field->full_name() : field->name());
  return out;
}

// The path of a nested element below Ads ("Data.Environment"); "" for Ads.
std::string PathBelowAds(const std::string& full_name) {
  // The dot belongs to the prefix, so the cut leaves no leading separator: the 39 characters of
  // "privacy.data_governance.attributes.Ads." come off and "Data.Environment" remains. Only the
  // length of the prefix is used; the text is not compared, so callers must pass Ads itself or a
  // name below it.
  const std::string prefix = std::string(kAds) + ".";
  return full_name == kAds ? "" : full_name.substr(prefix.size());
}

// Gives the link an element should carry if it has one. For the enum Ads.Data.Environment that is
// "go/ads-data-annotations#Data.Environment". For an enum value the caller must pass a name that
// includes the enum, because the value's own full name leaves it out.
std::string LinkFor(const std::string& full_name) {
  const std::string path = PathBelowAds(full_name);
  return path.empty() ? kPage : std::string(kPage) + "#" + path;
}

// Looks up an enum by its path below Ads, such as "Storage.TTLControl". Registration is requested
// on each call, so a test that uses this helper does not depend on another test having run first.
// The result is null for an unknown path.
const EnumDescriptor* AdsEnum(const std::string& path) {
  InitAdsSchema();
  return google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName(std::string(kAds) + "." + path);
}

// Checks the shape of the registered file: its syntax, its two imports in order, and how many
// messages and enums it declares at every depth. The totals matter to the other tables, which can
// only check the elements they list.
TEST(AdsTest, FileRegisteredAfterItsImports) {
  InitAdsSchema();
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
      "privacy/data_governance/attributes/proto/ads.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  // This has to stop the test on a mismatch, since the next two lines index the dependencies
  // directly.
  ASSERT_EQ(file->dependency_count(), 2);
  EXPECT_EQ(file->dependency(0)->name(), "privacy/data_governance/attributes/proto/classification.proto");
  EXPECT_EQ(file->dependency(1)->name(), "privacy/data_governance/attributes/proto/identifier.proto");
  EXPECT_EQ(file->extension_count(), 0);
  int messages = 0;
  int enums = 0;
  // Walks the message tree with an explicit stack, because a file descriptor counts only its
  // top-level types. The visiting order does not matter here, as only totals are kept.
  std::vector<const Descriptor*> pending = {Ads::descriptor()};
  while (!pending.empty()) {
    const Descriptor* message = pending.back();
    pending.pop_back();
    ++messages;
    enums += message->enum_type_count();
    for (int i = 0; i < message->nested_type_count(); ++i) pending.push_back(message->nested_type(i));
  }
  EXPECT_EQ(file->message_type_count(), 1);
  // The six are Ads, Data, Survey402, Storage, Process and ExternallyExchangedData. The 19 enums
  // split into 8 in Data, 2 in Survey402, 4 in Storage and 5 in Process, which equals the number
  // of rows in the enum table further down. A new enum shows up here first, since that table would
  // not notice it.
  EXPECT_EQ(messages, 6);
  EXPECT_EQ(enums, 19);
}

// Compares each field of the six messages with a table, then checks that no message has fields the
// table lacks. Rows of one message must stand in declaration order, because the loop pairs them
// with fields by position and not by number.
TEST(AdsTest, FieldTables) {
  // These two arrays act as markers and are compared by address, not by text. A row must name the
  // constant itself; a string literal with the same letters would not reliably match.
  constexpr char kLink[] = "link";
  constexpr char kDeprecated[] = "deprecated";
  const struct {
    const Descriptor* message;
    int number;
    const char* name;
    // Enum types below Ads are written as a path from it, such as "Data.Environment". Message
    // types and types from other packages are written in full, and a scalar by its proto keyword,
    // such as "int64".
    std::string type;
    bool repeated;       // and then packed
    const char* marks;   // kLink, kDeprecated or nullptr
  } kFields[] = {
      {Ads::descriptor(), 1, "data", "privacy.data_governance.attributes.Ads.Data", false, nullptr},
      {Ads::descriptor(), 2, "storage", "privacy.data_governance.attributes.Ads.Storage", false, nullptr},
      {Ads::descriptor(), 3, "process", "privacy.data_governance.attributes.Ads.Process", false, nullptr},
      {Ads::Data::descriptor(), 1, "environment", "Data.Environment", false, nullptr},
      {Ads::Data::descriptor(), 2, "usage_purpose", "Data.UsagePurpose", false, nullptr},
      {Ads::Data::descriptor(), 3, "data_category", "Data.DataCategory", false, nullptr},
      {Ads::Data::descriptor(), 4, "user_type", "Data.UserType", false, nullptr},
      {Ads::Data::descriptor(), 5, "survey_402", "privacy.data_governance.attributes.Ads.Data.Survey402", false,
       kDeprecated},
      {Ads::Data::descriptor(), 6, "identifier", "privacy.pfacts.kb.retention.Identifier", false, kLink},
      {Ads::Data::descriptor(), 7, "user_contract", "Data.UserContract", false, nullptr},
      {Ads::Data::descriptor(), 8, "eventual_action", "Data.EventualAction", false, nullptr},
      {Ads::Data::descriptor(), 9, "anonymization_bug_id", "int64", false, kLink},
      {Ads::Data::descriptor(), 10, "data_type", "Data.DataType", true, nullptr},
      {Ads::Data::descriptor(), 11, "data_origin", "Data.DataOrigin", true, nullptr},
      {Ads::Data::Survey402::descriptor(), 1, "survey_data_type", "Data.Survey402.Survey402DataType", false, nullptr},
      {Ads::Data::Survey402::descriptor(), 2, "survey_data_source", "Data.Survey402.Survey402DataSource", false,
       nullptr},
      {Ads::Storage::descriptor(), 1, "customer_control", "Storage.CustomerControl", false, kDeprecated},
      {Ads::Storage::descriptor(), 2, "user_control", "Storage.UserControl", false, kDeprecated},
      {Ads::Storage::descriptor(), 3, "ttl_control", "Storage.TTLControl", false, kDeprecated},
      {Ads::Storage::descriptor(), 4, "retention_control", "Storage.RetentionControl", false, nullptr},
      {Ads::Process::descriptor(), 1, "intended_job_purposes", "Process.JobProcessingPurpose", true, nullptr},
      {Ads::Process::descriptor(), 2, "data_sent_outside_velmor",
       "privacy.data_governance.attributes.Ads.Process.ExternallyExchangedData", false, nullptr},
      {Ads::Process::descriptor(), 3, "data_received_from_outside_velmor",
       "privacy.data_governance.attributes.Ads.Process.ExternallyExchangedData", false, nullptr},
      {Ads::Process::descriptor(), 4, "providing_pa", "Process.DataOriginPA", true, nullptr},
      {Ads::Process::ExternallyExchangedData::descriptor(), 1, "entity_data_type",
       "Process.EntityDataOwnerExchangedWithExternal", true, nullptr},
      {Ads::Process::ExternallyExchangedData::descriptor(), 2, "data_properties",
       "privacy.data_governance.attributes.classification.Category", false, nullptr},
      {Ads::Process::ExternallyExchangedData::descriptor(), 3, "data_groupings",
       "Process.ExternalExchangedDataGroupings", true, nullptr},
      {Ads::Process::ExternallyExchangedData::descriptor(), 4, "external_data_exchanger",
       "Process.ExternalDataExchanger", true, nullptr},
  };
  // Counts the rows used so far for each message, and so also gives the index of the next field to
  // compare. The sixth Ads::Data row, for example, gets index 5 and is checked against field(5),
  // whose number must be 6.
  std::map<const Descriptor*, int> seen;
  for (const auto& want : kFields) {
    SCOPED_TRACE(want.name);
    const int index = seen[want.message]++;
    // Guards the field(index) call below: a row beyond the message's last field ends the test
    // instead of indexing out of range.
    ASSERT_LT(index, want.message->field_count());
    const FieldDescriptor* field = want.message->field(index);
    EXPECT_EQ(field->number(), want.number);
    EXPECT_EQ(field->name(), want.name);
    // The enum and message descriptors are null for fields of other kinds, so a scalar falls
    // through to type_name(), which yields the keyword.
    const std::string type = field->enum_type()      ? field->enum_type()->full_name()
                             : field->message_type() ? field->message_type()->full_name()
                                                     : field->type_name();
    EXPECT_TRUE(type == want.type || type == std::string(kAds) + "." + want.type) << type;
    EXPECT_EQ(field->is_repeated(), want.repeated);
    // Proto3 packs repeated scalar and enum fields by default, and the repeated fields here are
    // all enums, so packed must equal repeated. A repeated message or string field would need a
    // separate expectation, as those can't be packed.
    EXPECT_EQ(field->is_packed(), want.repeated);
    // Singular message fields track presence in proto3, while plain enum and integer fields and
    // lists do not. Marking one of the enum fields "optional" in the proto would give it presence
    // and fail here.
    EXPECT_EQ(field->has_presence(), field->message_type() != nullptr);
    // Stays empty for an unmarked row, which therefore demands that the field has no options at
    // all.
    std::set<std::string> options;
    if (want.marks == kDeprecated) {
      options = {"deprecated", "privacy.data_governance.attributes.classification.field_deprecated_as_an_error"};
      // The set of names proves only that the option is present; an explicit false would be listed
      // too, so the value is checked separately.
      EXPECT_TRUE(field->options().GetExtension(cls::field_deprecated_as_an_error));
    } else if (want.marks == kLink) {
      options = {"privacy.data_governance.attributes.classification.field_go_link"};
    }
    EXPECT_EQ(OptionNames(field->options()), options);
  }
  // Catches a field added to the proto without a row: if Ads::Data gained a twelfth field, its 11
  // rows would all still match, but the count would not.
  for (const auto& [message, count] : seen) EXPECT_EQ(message->field_count(), count) << message->full_name();
  // Pins the derived JSON names that are easy to get wrong. An underscore is dropped and the next
  // letter capitalised, which does nothing to a digit, so survey_402 becomes "survey402". The
  // field ttl_control gives "ttlControl" even though its enum is spelled TTLControl.
  const struct {
    const Descriptor* message;
    int number;
    const char* json;
  } kJson[] = {
      {Ads::Data::descriptor(), 5, "survey402"},
      {Ads::Storage::descriptor(), 3, "ttlControl"},
      {Ads::Process::descriptor(), 2, "dataSentOutsideVelmor"},
      {Ads::Process::descriptor(), 3, "dataReceivedFromOutsideVelmor"},
  };
  for (const auto& row : kJson) EXPECT_EQ(row.message->FindFieldByNumber(row.number)->json_name(), row.json);
}

// Compares the enums with a table of names, numbers and labels, and derives from the kind of enum
// which options each value must carry. Link texts are left to the link test; here only the
// presence of a link option is checked.
TEST(AdsTest, EnumTablesAndTheirOptions) {
  constexpr char kClass[] = "privacy.data_governance.attributes.classification.";
  // What the enum carries: description and link, labels only, or nothing.
  enum Kind { kDescribed, kLabelled, kPlain };
  struct Value {
    const char* name;
    // Values are listed in declaration order, which is not always numeric: SPAM_AND_SECURITY is 4
    // and comes before PRODUCT_IMPROVEMENT, which is 3. Sorting the rows by number would break the
    // comparison by index.
    int number;
    const char* label;  // nullptr: none
  };
  const struct {
    const char* path;
    Kind kind;
    std::vector<Value> values;
  } kEnums[] = {
      {"Data.Environment", kDescribed,
          {
           {"UNKNOWN_ENV", 0, nullptr},
           {"OTHER_ENV", 1, nullptr},
           {"PRODUCTION_ENV", 2, "Production Environment"},
           {"STAGING_ENV", 3, "Staging Environment"},
           {"TESTING_ENV", 4, "Testing Environment"},
           {"DEVELOPMENT_ENV", 5, "Development Environment"}}},
      {"Data.UsagePurpose", kDescribed,
          {
           {"UNKNOWN_USAGE_PURPOSE", 0, nullptr},
           {"OTHER_USAGE_PURPOSE", 1, nullptr},
           {"REVENUE_GENERATION", 2, "Revenue Generation"},
           {"SPAM_AND_SECURITY", 4, "Spam and Security"},
           {"PRODUCT_IMPROVEMENT", 3, "Product Improvement"},
           {"SEASONAL_ANALYSIS", 27, "Seasonal Analysis"},
           {"COMPLIANCE", 5, "Compliance"},
           {"DISPUTE_RESOLUTION", 6, "Dispute Resolution"},
           {"LITIGATION_HOLD", 7, "Litigation Hold"},
           {"SUGGESTIONS_RECOMMENDATIONS_AND_P13N", 8, "Suggestions, recommendations, and personalization"},
           {"ACCOUNT_MANAGEMENT", 9, "Account management"},
           {"UX_STUDIES_AND_OTHER_RESEARCH_STUDIES", 10, "UX studies and other research studies"},
           {"USER_DATA_BACKUPS", 11, "User data backups"},
           {"ML_MODELING_VIA_VINTRAL", 12, "ML modeling via Vintral"},
           {"SALES", 13, "Sales"},
           {"MARKETING", 14, "Marketing"},
           {"CASES_CUSTOMER_SUPPORT", 15, "Cases customer support"},
           {"VELMOR_FEEDBACK", 16, "Velmor Feedback"},
           {"MOSKA_SURVEYS", 17, "Moska surveys"},
           {"SURVEYS_402", 18, "402 surveys"},
           {"SOX_COMPLIANCE", 20, "SOX compliance"},
           {"TAX_BILLING_FINANCE_AND_COMMERCIAL_COMPLIANCE", 21, "Tax, billing, finance, and commercial compliance,"},
           {"CHANGE_HISTORY_AND_AUDITING", 22, "Change history and auditing"},
           {"IDENTITY_VERIFICATION", 23, "Identity verification"},
           {"REPORTING_IDENTIFIABLE_DATA", 24, nullptr},
           {"AGGREGATE_REPORTING", 25, nullptr},
           {"REPORTING", 26, "Reporting"},
           {"POLICY_ENFORCEMENT_DECISION_AND_AUDIT", 19, "Policy enforcement decision and audit"},
           {"GENERAL_USAGE_FOR_WORKFORCE_DATA", 28, "General usage for workforce data"},
           {"CONTRACTS_FINANCIAL_RECORDS_AND_COMPLIANCE", 29, "Contracts, financial records, and compliance"},
           {"DECISION_RECONSTRUCTION", 30, "Decision reconstruction"}}},
      {"Data.DataCategory", kDescribed,
          {
           {"UNKNOWN_CATEGORY", 0, nullptr},
           {"OTHER_CATEGORY", 1, nullptr},
           {"NON_USER_DATA", 2, "Non-user data"},
           {"ANONYMIZED_USER_DATA", 4, "Anonymous user data"},
           {"INDIVIDUAL_USER_DATA", 3, "Re-identifiable user data"}}},
      {"Data.UserType", kDescribed,
          {
           {"UNKNOWN_USER_TYPE", 0, nullptr},
           {"OTHER_USER_TYPE", 1, nullptr},
           {"INTERNAL_VELMORER", 2, "Internal Velmorer"},
           {"CUSTOMER", 4, "Advertiser, Publisher, or other Velmor Ads customer"},
           {"END_USER", 3, "End user of Velmor services"},
           {"PARTNER", 5, "Business Partner"},
           {"VENDOR", 6, "Vendor"}}},
      {"Data.UserContract", kDescribed,
          {
           {"USER_CONTRACT_UNSPECIFIED", 0, nullptr},
           {"SURVEY_402_QUESTION_AND_ANSWER", 1, "402 Surveys"}}},
      {"Data.EventualAction", kDescribed,
          {
           {"EVENTUAL_ACTION_UNSPECIFIED", 0, nullptr},
           {"EVENTUALLY_ANONYMIZE", 1, "Eventually anonymize"},
           {"EVENTUALLY_DELETE", 2, "Eventually delete"}}},
      {"Data.DataType", kDescribed,
          {
           {"DATA_TYPE_UNKNOWN", 0, nullptr},
           {"DT_SPII_IDENTIFIER", 1, "SPII Identifiers"},
           {"DT_PII_IDENTIFIER", 2, "PII Identifiers"},
           {"DT_PSEUDONYMOUS_IDENTIFIER", 3, "Pseudonymous Identifiers"},
           {"DT_ID_LINK", 4, "ID Links"},
           {"DT_PRIVACY_CONTROL", 5, "Privacy Control"},
           {"DT_SETTING", 6, "User Settings"},
           {"DT_INSTALL", 7, "Installations"},
           {"DT_VISIT", 8, "Visits"},
           {"DT_QUERY", 9, "User-initiated queries"},
           {"DT_VIEW", 10, "User views"},
           {"DT_CLICK", 11, "User clicks"},
           {"DT_PURCHASE", 12, "User purchases (not conversions)"},
           {"DT_AD_REQUEST", 13, "Ad queries"},
           {"DT_AD_BID", 14, "Bids on Ad queries"},
           {"DT_AD_CONVERSION", 15, "Ad conversions"},
           {"DT_LOCATION", 16, "User location"},
           {"DT_USER_FEEDBACK_INSTRUCTIONS", 18, "User feedback"},
           {"DT_USER_GENERATED_CONTENT", 17, "User-generated content"},
           {"DT_DEMOGRAPHICS", 19, "User demographics"},
           {"DT_BEHAVIORAL_USER_PROFILE", 20, "Behavioral user profiles and derived data"},
           {"DT_NON_SEMANTIC_USER_LIST", 21, "User-lists for targeting"},
           {"DT_DEVICE_INFO", 22, "Device signals"},
           {"DT_ATTRIBUTION", 23, "Attribution-related data"},
           {"DT_REACH", 24, "Reach-related data"},
           {"DT_ENGAGEMENT", 25, "User engagement"},
           {"DT_LIFT", 26, "Lift-related data"},
           {"DT_REPORT", 27, "Reporting-related data"},
           {"DT_ADS_INTERACTION_DATA_FREE", 28, "Ads interaction data free"},
           {"DT_ADS_INTERACTION_DATA", 29, "Ads interaction data"}}},
      {"Data.DataOrigin", kDescribed,
          {
           {"DATA_ORIGIN_UNKNOWN", 0, nullptr},
           {"DO_SEARCH", 1, "Search"},
           {"DO_QUENBY", 2, "Quenby"},
           {"DO_TRELBY", 3, "Trelby"},
           {"DO_STOREFRONT", 4, "Storefront"},
           {"DO_SEARCH_ADS", 5, "Search Ads"},
           {"DO_QUENBY_ADS", 6, "Quenby Ads"},
           {"DO_TRELBY_ADS", 7, "Trelby Ads"},
           {"DO_STOREFRONT_ADS", 8, "Storefront Ads"},
           {"DO_FEEDS_ADS", 9, "Content-feeds Ads"},
           {"DO_LOCATION_KNOWLEDGE", 10, "Location Knowledge"},
           {"DO_BROWSER", 11, "Browser"},
           {"DO_ACCOUNT", 12, "Account-level settings"},
           {"DO_DEVICE", 13, "Device-level info"},
           {"DO_NETWORK", 14, "Publisher networks"},
           {"DO_PLATFORM", 15, "Ads Customer Platforms"},
           {"DO_VELMOR_ANALYTICS", 16, "Velmor Analytics"},
           {"DO_ADVERTISER_1P", 17, "Advertiser-uploaded data"},
           {"DO_PUBLISHER_1P", 18, "Publisher-uploaded data"},
           {"DO_ADS_INDUSTRY_ORG", 19, "Data received through industrial bodies that govern advertising practices"},
           {"DO_MEDIA_PROCESSING", 20, "Media Processing"},
           {"DO_MURREL", 21, "Murrel"},
           {"DO_TV_PLATFORM_ADS", 22, "TV Platform Ads"},
           {"DO_PANELS_CPS_JOIN", 23, "Panels data allowing cross CPS joins. Currently this is digital data in non-EEA countries"},
           {"DO_PANELS_NO_CPS_JOIN", 24, "Panels data not allowing cross-CPS joins. Currently it includes linear TV and CTV data licensed from 3P data partners"},
           {"DO_PAYMENT_APP_ADS", 25, "Payment App Ads"},
           {"DO_MAPS", 26, "Maps"}}},
      {"Data.Survey402.Survey402DataType", kPlain,
          {
           {"NON_SURVEY_DATA_TYPE", 0, nullptr},
           {"OTHER_SURVEY_DATA_TYPE", 1, nullptr},
           {"SURVEY_QUESTION_AND_ANSWER", 2, nullptr},
           {"SURVEY_SERVING_DATA", 3, nullptr},
           {"USER_PROFILE_DATA", 4, nullptr}}},
      {"Data.Survey402.Survey402DataSource", kPlain,
          {
           {"OTHER_SURVEY_DATA_SOURCE", 0, nullptr},
           {"VELMOR_SELVARN", 1, nullptr},
           {"WEB_PLATFORM", 2, nullptr}}},
      {"Storage.CustomerControl", kPlain,
          {
           {"NO_CUSTOMER_CONTROL", 0, nullptr},
           {"OTHER_CUSTOMER_CONTROL", 1, nullptr},
           {"ADVERTISER_CONTROL", 2, nullptr}}},
      {"Storage.UserControl", kPlain,
          {
           {"NO_USER_CONTROL", 0, nullptr},
           {"OTHER_USER_CONTROL", 1, nullptr},
           {"TELQUIN_UI", 2, nullptr},
           {"CUSTOM_SEARCH_ENGINE", 3, nullptr},
           {"WHY_THIS_AD", 4, nullptr},
           {"ADS_PREFERENCE_MANAGER", 5, nullptr},
           {"VELMOR_ANALYTICS", 6, nullptr},
           {"MUTE_ADS", 7, nullptr},
           {"ALDUNE_ACCOUNT_MANAGEMENT_SERVICE", 8, nullptr},
           {"VELMOR_SHOPPING", 9, nullptr},
           {"VELMOR_FLIGHTS", 10, nullptr},
           {"VELMOR_TRIPS", 11, nullptr}}},
      {"Storage.TTLControl", kPlain,
          {
           {"UNKNOWN_TTL_CONTROL", 0, nullptr},
           {"OTHER_TTL_CONTROL", 1, nullptr},
           {"TREVASS_GCLIFE", 2, nullptr},
           {"JOB_DELETION", 3, nullptr},
           {"INDIRECT_TTL", 4, nullptr},
           {"TELQUIN_TTL", 5, nullptr}}},
      {"Storage.RetentionControl", kDescribed,
          {
           {"RETENTION_CONTROL_UNSPECIFIED", 0, nullptr},
           {"CUSTOMER_CONTROL", 1, "Customer Control"},
           {"GRANULAR_USER_CONTROL", 2, "Granular User Control"},
           {"GRANULAR_USER_CONTROL_WITH_TTL", 5, "Granular User Control With TTL"},
           {"GRANULAR_USER_CONTROL_WITHOUT_TTL", 6, "Granular User Control Without TTL"},
           {"INDIRECT_RETENTION_CONTROL", 3, "Indirect Retention Control"},
           {"SHORT_LIVED_RETENTION_CONTROL", 4, "Short-lived Retention Control"}}},
      {"Process.JobProcessingPurpose", kLabelled,
          {
           {"JOB_PROCESSING_PURPOSE_UNKNOWN", 0, nullptr},
           {"JOB_PROCESSING_PURPOSE_OTHER", 1, "Other"},
           {"PRIVACY_AND_SECURITY", 10, "Privacy and Security"},
           {"PRIVACY_AND_SECURITY_AUTHENTICATION_AUTHORIZATION_AUDIT_ENCRYPTION", 11, "Privacy and Security: Authorization Audit Encryption"},
           {"PRIVACY_AND_SECURITY_POLICY_ENFORCEMENT", 12, "Privacy and Security: Policy Enforcement"},
           {"PRIVACY_AND_SECURITY_INTERNAL_FACING_SECURITY_AND_PRIVACY", 13, "Privacy and Security: Internal Facing Security and Privacy"},
           {"PRIVACY_AND_SECURITY_EXTERNAL_FACING_SECURITY_AND_PRIVACY", 14, "Privacy and Security: External Facing Security and Privacy"},
           {"INFRASTRUCTURE", 20, "Infrastructure"},
           {"INFRASTRUCTURE_JOB_MANAGEMENT", 21, "Infrastructure Job Management"}}},
      {"Process.EntityDataOwnerExchangedWithExternal", kLabelled,
          {
           {"UNKNOWN_ENTITY_DATA_EXCHANGED", 0, nullptr},
           {"OTHER_ENTITY_DATA_EXCHANGED", 1, "Other Entity Data Exchanged"},
           {"NO_ENTITY_DATA_EXCHANGED", 2, "No Entity Data Exchanged"},
           {"END_USER_DATA_EXCHANGED", 3, "End User Data Exchanged"},
           {"PUBLISHER_DATA_EXCHANGED", 4, "Publisher Data Exchanged"},
           {"ADVERTISER_DATA_EXCHANGED", 5, "Advertiser Data Exchanged"}}},
      {"Process.ExternalExchangedDataGroupings", kLabelled,
          {
           {"UNKNOWN_CATEGORY", 0, nullptr},
           {"OTHER_CATEGORY", 1, "Other Category"},
           {"NON_USER_DATA", 2, "Non User Data"},
           {"INDIVIDUAL_USER_DATA", 3, "Individual User Data"},
           {"ANONYMIZED_USER_DATA", 4, "Anonymized User Data"},
           {"AGGREGATED_USER_DATA", 5, "Aggregated User Data"}}},
      {"Process.ExternalDataExchanger", kLabelled,
          {
           {"ENTITY_TYPE_UNKNOWN_EXTERNAL_ENTITY", 0, nullptr},
           {"ENTITY_TYPE_OTHER_ENTITY", 1, "Entity Type Other Entity"},
           {"ENTITY_TYPE_NO_DIRECT_DATA_EXCHANGING_EXTERNAL_ENTITY", 2, "Entity Type No Direct Data Exchanging External Entity"},
           {"ENTITY_TYPE_END_USER", 3, "Entity Type End User"},
           {"ENTITY_TYPE_ADVERTISER", 4, "Entity Type Advertiser"},
           {"ENTITY_TYPE_PUBLISHER", 5, "Entity Type Publisher"},
           {"ENTITY_TYPE_PLATFORM", 6, "Entity Type Platform"},
           {"ENTITY_TYPE_NETWORK", 7, "Entity Type Network"},
           {"ENTITY_TYPE_EXCHANGES", 8, "Entity Type Exchanges"}}},
      {"Process.DataOriginPA", kLabelled,
          {
           {"PA_UNKNOWN", 0, nullptr},
           {"PA_NONE", 1, "None"},
           {"PA_ADS", 2, "Ads"},
           {"PA_MOBILE_OS", 3, "Mobile OS"},
           {"PA_DESKORA", 4, "Deskora"},
           {"PA_DEVICES", 5, "Devices"},
           {"PA_BROWSER", 6, "Browser"},
           {"PA_COMMS", 7, "Comms"},
           {"PA_CORP_ENG", 8, "Corp Eng"},
           {"PA_CONSUMER_APPS", 9, "Consumer Apps"},
           {"PA_FINANCE", 10, "Finance"},
           {"PA_DEVELOPER_PLATFORM", 11, "Developer Platform"},
           {"PA_EMERGING_PRODUCTS", 12, "Emerging Products"},
           {"PA_VELMOR_CLOUD", 13, "Velmor Cloud"},
           {"PA_PLATFORMS", 14, "Platforms"},
           {"PA_GEO", 15, "Geo"},
           {"PA_HARDWARE", 16, "Hardware"},
           {"PA_KNOWLEDGE", 17, "Knowledge"},
           {"PA_LEGAL", 18, "Legal"},
           {"PA_MARKETING", 19, "Marketing"},
           {"PA_PAYMENTS", 20, "Payments"},
           {"PA_GLIMMET", 21, "Glimmet"},
           {"PA_STOREFRONT", 22, "Storefront"},
           {"PA_RESEARCH", 23, "Research"},
           {"PA_SEARCH", 24, "Search"},
           {"PA_TRAVEL", 25, "Travel"},
           {"PA_NAVIGATION", 26, "Navigation"},
           {"PA_QUENBY", 27, "Quenby"}}},
  };
  // Maps a deprecated value to the message it must carry. The key includes the enum because value
  // names repeat: OTHER_CATEGORY is deprecated in Data.DataCategory, yet is an ordinary labelled
  // value in Process.ExternalExchangedDataGroupings.
  const std::map<std::string, std::string> kDeprecated = {
      {"Data.Environment.OTHER_ENV", "Deprecated, with no successor. Do not use."},
      {"Data.UsagePurpose.OTHER_USAGE_PURPOSE", "Deprecated, with no successor. Do not use."},
      {"Data.UsagePurpose.REPORTING_IDENTIFIABLE_DATA", "Use REPORTING instead."},
      {"Data.UsagePurpose.AGGREGATE_REPORTING", "Use REPORTING instead."},
      {"Data.DataCategory.OTHER_CATEGORY", "Deprecated, with no successor. Do not use."},
      {"Data.UserType.OTHER_USER_TYPE", "Deprecated, with no successor. Do not use."},
  };
  int deprecated_seen = 0;
  for (const auto& want : kEnums) {
    SCOPED_TRACE(want.path);
    const EnumDescriptor* type = AdsEnum(want.path);
    ASSERT_NE(type, nullptr);
    // The sizes must agree before the loop below, which uses the same index for the descriptor's
    // values and the table's.
    ASSERT_EQ(type->value_count(), static_cast<int>(want.values.size()));
    // Only the kDescribed enums carry options of their own. For a labelled enum the labels sit on
    // its values, so the set expected on the enum itself is empty, just as for a plain one.
    const std::set<std::string> enum_options =
        want.kind == kDescribed ? std::set<std::string>{std::string(kClass) + "enum_description",
                                                        std::string(kClass) + "enum_go_link"}
                                : std::set<std::string>{};
    EXPECT_EQ(OptionNames(type->options()), enum_options);
    for (int i = 0; i < type->value_count(); ++i) {
      const auto* value = type->value(i);
      const Value& w = want.values[i];
      SCOPED_TRACE(w.name);
      EXPECT_EQ(value->name(), w.name);
      EXPECT_EQ(value->number(), w.number);
      const auto& options = value->options();
      // An unset string extension reads as its default, so a row without a label is compared with
      // an empty string. The null pointer must not reach the string comparison. Whether the option
      // is truly absent is decided by the name set below.
      EXPECT_EQ(options.GetExtension(cls::label), w.label ? w.label : "");
      // The key is put together from the enum's full name and the value's short name. The value's
      // own full name would be scoped to the message, giving "Data.OTHER_ENV" where the map has
      // "Data.Environment.OTHER_ENV".
      const auto deprecated = kDeprecated.find(PathBelowAds(type->full_name() + "." + value->name()));
      // Remains empty for zero values and for the values of plain enums, so any option on one of
      // those is a failure.
      std::set<std::string> names;
      // Deprecation is tested first because these values also have nonzero numbers in described
      // enums. OTHER_ENV, number 1, would otherwise be expected to have a label and a link, where
      // it has the three deprecation options instead.
      if (deprecated != kDeprecated.end()) {
        ++deprecated_seen;
        names = {"deprecated", std::string(kClass) + "deprecated_as_an_error",
                 std::string(kClass) + "deprecated_message"};
        EXPECT_EQ(options.GetExtension(cls::deprecated_message), deprecated->second);
        EXPECT_TRUE(options.GetExtension(cls::deprecated_as_an_error));
      } else if (w.number != 0 && want.kind == kDescribed) {
        names = {std::string(kClass) + "label", std::string(kClass) + "go_link"};
      } else if (w.number != 0 && want.kind == kLabelled) {
        names = {std::string(kClass) + "label"};
      }
      EXPECT_EQ(OptionNames(options), names);
    }
  }
  // Equals the size of the map, so each entry has matched one value. An entry whose path matches
  // nothing would otherwise go unnoticed.
  EXPECT_EQ(deprecated_seen, 6);
}

// Visits every message, field, enum and enum value under Ads and requires that any link found
// there points to that element's own path. An element without a link passes the check itself, so
// the total at the end is what reveals a link that was dropped.
TEST(AdsTest, EveryLinkIsThePageAndTheElementsPath) {
  InitAdsSchema();
  int links = 0;
  const auto check = [&links](const std::string& full_name, const std::string& link) {
    // An unset link option reads as an empty string, so elements without one are neither compared
    // nor counted.
    if (link.empty()) return;
    ++links;
    EXPECT_EQ(link, LinkFor(full_name)) << full_name;
  };
  std::vector<const Descriptor*> pending = {Ads::descriptor()};
  while (!pending.empty()) {
    const Descriptor* message = pending.back();
    pending.pop_back();
    check(message->full_name(), message->options().GetExtension(cls::message_go_link));
    for (int i = 0; i < message->field_count(); ++i) {
      check(message->field(i)->full_name(), message->field(i)->options().GetExtension(cls::field_go_link));
    }
    for (int e = 0; e < message->enum_type_count(); ++e) {
      const EnumDescriptor* type = message->enum_type(e);
      check(type->full_name(), type->options().GetExtension(cls::enum_go_link));
      for (int v = 0; v < type->value_count(); ++v) {
        // A value's full name is scoped to its enum's parent; its path names the enum.
        check(type->full_name() + "." + type->value(v)->name(), type->value(v)->options().GetExtension(cls::go_link));
      }
    }
    for (int i = 0; i < message->nested_type_count(); ++i) pending.push_back(message->nested_type(i));
  }
  // The total is made up of 103 enum values, 9 enums, 2 fields and 3 messages. The values are the
  // nonzero, non-deprecated ones of described enums: 4 in Environment, 27 in UsagePurpose, 3 in
  // DataCategory, 5 in UserType, 1 in UserContract, 2 in EventualAction, 29 in DataType, 26 in
  // DataOrigin and 6 in RetentionControl. Adding a labelled value to one of these enums raises it
  // by one.
  EXPECT_EQ(links, 117);
  // These two compare with spelled-out links, so a mistake in LinkFor that matched a mistake in
  // the schema would still be seen.
  EXPECT_EQ(Ads::descriptor()->options().GetExtension(cls::message_go_link), kPage);
  EXPECT_EQ(AdsEnum("Data.Environment")->FindValueByNumber(2)->options().GetExtension(cls::go_link),
            std::string(kPage) + "#Data.Environment.PRODUCTION_ENV");
}

// Without presence, a field set to zero can't be told from one never set. The test shows both
// directions: explicit zeros produce no bytes, and a message read from no bytes reports zero for
// its enums and empty lists.
TEST(AdsTest, ZeroValuesAreNotWritten) {
  Ads::Data zeros;
  zeros.set_anonymization_bug_id(0);
  zeros.set_identifier(pfacts::kb::retention::UNKNOWN_IDENTIFIER);
  EXPECT_EQ(wt::Encode(zeros), "");
  Ads::Data empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  const auto* reflection = empty.GetReflection();
  for (int i = 0; i < Ads::Data::descriptor()->field_count(); ++i) {
    const FieldDescriptor* field = Ads::Data::descriptor()->field(i);
    SCOPED_TRACE(field->name());
    // Lists must be handled first: data_type and data_origin are enum fields too, and GetEnumValue
    // may not be called on a repeated field. Message fields and the int64 fall through both
    // branches unchecked.
    if (field->is_repeated()) {
      EXPECT_EQ(reflection->FieldSize(empty, field), 0);
    } else if (field->enum_type() != nullptr) {
      EXPECT_EQ(reflection->GetEnumValue(empty, field), 0);
    }
  }
  EXPECT_EQ(empty.identifier(), pfacts::kb::retention::UNKNOWN_IDENTIFIER);
  Ads::Storage storage;
  // Sets user_control, field 2, through reflection by plain number; 0 is NO_USER_CONTROL, so
  // nothing is written for it either.
  storage.GetReflection()->SetEnumValue(&storage, Ads::Storage::descriptor()->FindFieldByNumber(2), 0);
  EXPECT_EQ(wt::Encode(storage), "");
}

// Shows that reading and rewriting a message keeps enum numbers whether or not the schema has a
// name for them. Each row is one field on the wire: "10 63" is tag 0x10, field 2 as a varint, with
// value 0x63, or 99. "5A 01 28" is field 11 as a packed list of one byte, 0x28, or 40.
TEST(AdsTest, UndeclaredAndDeprecatedNumbersSurvive) {
  const struct {
    const char* name;
    // A default instance lives as long as the program, so holding a reference in the table is
    // fine. It is used only to create an empty mutable message of the same type through New().
    const Message& prototype;
    const char* bytes;
  } kRows[] = {
      {"usage purpose 99", Ads::Data::default_instance(), "10 63"},
      {"data origin 40", Ads::Data::default_instance(), "5A 01 28"},
      {"identifier 7", Ads::Data::default_instance(), "30 07"},
      {"identifier 98", Ads::Data::default_instance(), "30 62"},
      {"advertiser control", Ads::Storage::default_instance(), "08 02"},
      {"aggregate reporting", Ads::Data::default_instance(), "10 19"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Message> m(row.prototype.New());
    ASSERT_TRUE(m->ParseFromString(wt::Bytes(row.bytes)));
    // The byte comparison alone would not prove that the enum is open, since a number kept among
    // the unknown fields is written back as well. No unknown fields means the number was stored in
    // the field itself.
    EXPECT_EQ(m->GetReflection()->GetUnknownFields(*m).field_count(), 0);
    EXPECT_EQ(wt::Encode(*m), row.bytes);
  }
  Ads::Data data;
  ASSERT_TRUE(data.ParseFromString(wt::Bytes("10 63")));
  // With no name to print, both text and JSON fall back to the number, and JSON writes it
  // unquoted.
  EXPECT_EQ(static_cast<int>(data.usage_purpose()), 99);
  EXPECT_NE(data.ShortDebugString().find("usage_purpose: 99"), std::string::npos);
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(data, &json).ok());
  EXPECT_EQ(json, R"({"usagePurpose":99})");
}

// Field 10 may arrive in two forms. Tag 0x52 opens a packed run with a length, as in "52 02 01
// 02"; tag 0x50 carries a single element. Writing uses the packed form, but reading must accept
// either one, even mixed in one message, and append the elements in the order they arrive.
TEST(AdsTest, PackedAndExpandedListsReadAlike) {
  Ads::Data packed;
  packed.add_data_type(Ads::Data::DT_SPII_IDENTIFIER);
  packed.add_data_type(Ads::Data::DT_PII_IDENTIFIER);
  EXPECT_EQ(wt::Encode(packed), "52 02 01 02");
  for (const char* bytes : {"50 01 50 02", "52 01 01 50 02"}) {
    SCOPED_TRACE(bytes);
    Ads::Data read;
    ASSERT_TRUE(read.ParseFromString(wt::Bytes(bytes)));
    ASSERT_EQ(read.data_type_size(), 2);
    EXPECT_EQ(read.data_type(0), Ads::Data::DT_SPII_IDENTIFIER);
    EXPECT_EQ(read.data_type(1), Ads::Data::DT_PII_IDENTIFIER);
  }
}

// Collects the text reader's errors instead of logging them.
class SilentErrors : public google::protobuf::io::ErrorCollector {
 public:
  // Called by the parser with line, column and message; those are dropped and only a count is
  // kept.
  void AddError(int, int, const std::string&) override { ++errors; }
  int errors = 0;
};

// Enum names are resolved within the enum of the field being read. AGGREGATED_USER_DATA exists for
// data_groupings but not for data_category, so the second row must be refused by both readers,
// while OTHER_CATEGORY is declared in both enums.
TEST(AdsTest, TextAndJsonReadersKnowEachEnumsOwnNames) {
  const struct {
    const char* name;
    const Message& prototype;
    // Both inputs describe the same message in different forms: text format takes one element of a
    // list as a plain field, whereas JSON needs an array around it.
    const char* text;
    const char* json;
    bool accepted;
    // Compared only for accepted rows, so the 0 in the rejected row is just a filler.
    int number;
  } kRows[] = {
      {"groupings aggregated", Ads::Process::ExternallyExchangedData::default_instance(),
       "data_groupings: AGGREGATED_USER_DATA", R"({"dataGroupings":["AGGREGATED_USER_DATA"]})", true, 5},
      {"category aggregated", Ads::Data::default_instance(), "data_category: AGGREGATED_USER_DATA",
       R"({"dataCategory":"AGGREGATED_USER_DATA"})", false, 0},
      {"groupings other", Ads::Process::ExternallyExchangedData::default_instance(),
       "data_groupings: OTHER_CATEGORY", R"({"dataGroupings":["OTHER_CATEGORY"]})", true, 1},
      {"category other", Ads::Data::default_instance(), "data_category: OTHER_CATEGORY",
       R"({"dataCategory":"OTHER_CATEGORY"})", true, 1},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Message> from_text(row.prototype.New());
    // Declared before the parser, which keeps a pointer to it, so that it is destroyed after the
    // parser.
    SilentErrors errors;
    google::protobuf::TextFormat::Parser parser;
    parser.RecordErrorsTo(&errors);
    EXPECT_EQ(parser.ParseFromString(row.text, from_text.get()), row.accepted);
    std::unique_ptr<Message> from_json(row.prototype.New());
    EXPECT_EQ(google::protobuf::util::JsonStringToMessage(row.json, from_json.get()).ok(), row.accepted);
    // A failed read leaves nothing worth comparing, so only the refusal is checked for such a row.
    if (!row.accepted) continue;
    EXPECT_EQ(from_text->SerializeAsString(), from_json->SerializeAsString());
    // The one name read gives its enum's number: 5 for the grouping only, 1 for the shared name.
    std::vector<const FieldDescriptor*> set;
    from_text->GetReflection()->ListFields(*from_text, &set);
    // Exactly one field is listed because the accepted rows use nonzero numbers. A name with
    // number 0 in data_category would leave the list empty, as that field has no presence.
    ASSERT_EQ(set.size(), 1u);
    // Reflection has separate calls for lists and single fields, and using the wrong one is a
    // fatal error: data_groupings is repeated and is read at index 0, data_category is singular.
    const int number = set[0]->is_repeated() ? from_text->GetReflection()->GetRepeatedEnumValue(*from_text, set[0], 0)
                                             : from_text->GetReflection()->GetEnumValue(*from_text, set[0]);
    EXPECT_EQ(number, row.number);
  }
}

}  // namespace
}  // namespace privacy::data_governance::attributes
