// The request-context definitions as the pool registers them: the nine enums
// in declaration order, the deprecated mark, and the priority option on
// exactly the two ranked enums.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "net/proto2/option_numbers.h"
#include "privacy/ptoken/public/core/request_context_defs_schema.h"
#include "privacy/ptoken/public/core/request_context_defs.pb.h"

namespace ptoken {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::EnumValueDescriptor;

// Compares the registered enum definitions with a literal table, value by value. This lookup runs
// the schema initialiser and then searches the generated pool under the ptoken package, so it
// works whichever test runs first. The first test covers the file's imports, its options and the
// priority extension itself; the second walks the enums by position and uses this lookup to
// confirm that name and position lead to the same descriptor. The initialiser is called many times
// in one process and has to tolerate that.
const EnumDescriptor* DefsEnum(const std::string& name) {
  InitRequestContextDefsSchema();
  return DescriptorPool::generated_pool()->FindEnumTypeByName("ptoken." + name);
}

TEST(RequestContextDefsTest, FileRegisteredWithItsPublicImport) {
  InitRequestContextDefsSchema();
  const auto* pool = DescriptorPool::generated_pool();
  const auto* file = pool->FindFileByName("privacy/ptoken/public/core/request_context_defs.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->enum_type_count(), 9);
  EXPECT_EQ(file->message_type_count(), 0);
  // Stops here on a mismatch, since the next line reads public import 0.
  ASSERT_EQ(file->public_dependency_count(), 1);
  EXPECT_EQ(file->public_dependency(0)->name(), "privacy/rollouts/proto/policy_rollout_enforcement_mode.proto");
  // The public import is counted among these three as well, so two of them are not public.
  EXPECT_EQ(file->dependency_count(), 3);
  EXPECT_TRUE(file->options().GetExtension(logs_proto::file_not_used_for_logging_except_enums));

  const auto* priority = pool->FindExtensionByName("ptoken.request_context_enum_priority");
  ASSERT_NE(priority, nullptr);
  EXPECT_EQ(priority->number(), proto2::option_numbers::kRequestContextEnumPriority);
  // The literal pins the number itself: if the shared constant and the extension were changed
  // together, the line above would still pass and this one would fail.
  EXPECT_EQ(priority->number(), 420396801);
  // The option extends enum values, not enums, which is why the second test reads it from each
  // value's options.
  EXPECT_EQ(priority->containing_type()->full_name(), "google.protobuf.EnumValueOptions");
  EXPECT_EQ(priority->type(), google::protobuf::FieldDescriptor::TYPE_INT32);
}

TEST(RequestContextDefsTest, EnumsInDeclarationOrderWithTheirPriorities) {
  struct Value {
    const char* name;
    int number;
    int priority;  // -1: the option is absent
  };
  // Rows follow declaration order, not numeric order: in the first enum, number 3 comes second and
  // number 1 comes last. Priorities are independent of the numbers too.
  // REQUEST_ACCEPTANCE_AWAITING_WEAK has number 4 but priority 1, while ACCEPTED has number 2 and
  // priority 4. Several values may share a priority, as the two REJECTED values and ACCEPTED do
  // with 4.
  const struct {
    const char* enum_name;
    std::vector<Value> values;
  } kEnums[] = {
      {"MurrelPocketFeature",
       {{"UNKNOWN_POCKET_FEATURE", 0, -1},
        {"POCKET_FEATURE_ACTION_TELEPORT_OPEN_APP", 3, -1},
        {"POCKET_FEATURE_APP_CONTROL", 10, -1},
        {"POCKET_FEATURE_DIGITAL_WELLBEING", 8, -1},
        {"POCKET_FEATURE_INTENT_ACTION_PHOTO_FEATURE", 4, -1},
        {"POCKET_FEATURE_LANGUAGE_PICKER_FEATURE", 7, -1},
        {"POCKET_FEATURE_POWER", 6, -1},
        {"POCKET_FEATURE_SLEEP_TIMER_SET_FEATURE", 9, -1},
        {"POCKET_FEATURE_SLIDER_SETTING_FEATURE", 2, -1},
        {"POCKET_FEATURE_TAKE_SCREENSHOT_FEATURE", 5, -1},
        {"POCKET_FEATURE_TOGGLE_SETTING_FEATURE", 1, -1}}},
      {"MurrelRequestAcceptanceStatus",
       {{"REQUEST_ACCEPTANCE_UNSPECIFIED", 0, 0},
        {"REQUEST_ACCEPTANCE_AWAITING", 1, 3},
        {"REQUEST_ACCEPTANCE_ACCEPTED", 2, 4},
        {"REQUEST_ACCEPTANCE_REJECTED_UNINTENDED_FOLLOW_ON", 9, 4},
        {"REQUEST_ACCEPTANCE_REJECTED", 3, 4},
        {"REQUEST_ACCEPTANCE_CANCELLED", 7, 5},
        {"REQUEST_ACCEPTANCE_EXPLICIT_UNDEFINED", 8, 6},
        {"REQUEST_ACCEPTANCE_AWAITING_WEAK", 4, 1},
        {"REQUEST_ACCEPTANCE_ACCEPTED_WEAK", 5, 2},
        {"REQUEST_ACCEPTANCE_REJECTED_WEAK", 6, 2}}},
      {"EssentialUseConsentState",
       {{"ESSENTIAL_USE_CONSENT_STATE_UNSPECIFIED", 0, 0},
        {"ESSENTIAL_USE_CONSENT_STATE_REGION_OUT_OF_SCOPE", 1, 1},
        {"ESSENTIAL_USE_CONSENT_STATE_APPLICATION_OUT_OF_SCOPE", 4, 2},
        {"ESSENTIAL_USE_CONSENT_STATE_SIGNED_IN_OUT_OF_SCOPE", 5, 3},
        {"ESSENTIAL_USE_CONSENT_STATE_UNRESTRICTED", 2, 4},
        {"ESSENTIAL_USE_CONSENT_STATE_ESSENTIAL_ONLY", 3, 5}}},
      {"EpdEligibility",
       {{"EPD_ELIGIBILITY_UNSPECIFIED", 0, -1},
        {"EPD_ELIGIBILITY_ELIGIBLE", 1, -1},
        {"EPD_ELIGIBILITY_NOT_ELIGIBLE_REGION_OUT_OF_SCOPE", 2, -1},
        {"EPD_ELIGIBILITY_NOT_ELIGIBLE_APPLICATION_OUT_OF_SCOPE", 3, -1},
        {"EPD_ELIGIBILITY_NOT_ELIGIBLE_SIGNED_IN_OUT_OF_SCOPE", 4, -1}}},
      {"UserSignInState",
       {{"USER_SIGN_IN_STATE_UNSPECIFIED", 0, -1},
        {"USER_SIGN_IN_STATE_SIGNED_OUT", 1, -1},
        {"USER_SIGN_IN_STATE_SIGNED_IN", 2, -1}}},
      {"MurrelSurfaceRestriction",
       {{"MURREL_SURFACE_RESTRICTION_UNSPECIFIED", 0, -1},
        {"MURREL_SURFACE_RESTRICTION_HOME_SPEAKER_AADC_LOGGING", 1, -1},
        {"MURREL_SURFACE_RESTRICTION_ENROLLED_TV_DEVICE_AADC_LOGGING", 2, -1},
        {"MURREL_SURFACE_RESTRICTION_DOCKED_LOCKED_DEVICE_GUEST_LOGGING", 3, -1},
        {"MURREL_SURFACE_RESTRICTION_SCREEN_READER_ACCESSIBILITY_APP", 4, -1},
        {"MURREL_SURFACE_RESTRICTION_SPEECH_INPUT_ACCESSIBILITY_APP", 5, -1},
        {"MURREL_SURFACE_RESTRICTION_INTERNAL_SURFACE", 6, -1},
        {"MURREL_SURFACE_RESTRICTION_UNVERIFIABLE_OR_UNENROLLED", 7, -1}}},
      {"QuenbyPrivacyEnhancedPlayerType",
       {{"QUENBY_PRIVACY_ENHANCED_PLAYER_TYPE_UNSPECIFIED", 0, -1},
        {"QUENBY_PRIVACY_ENHANCED_PLAYER_TYPE_PLAYER_FOR_EDUCATION", 1, -1},
        {"QUENBY_PRIVACY_ENHANCED_PLAYER_TYPE_VELMOR_DESKORA", 2, -1},
        {"QUENBY_PRIVACY_ENHANCED_PLAYER_TYPE_PLAYER_FOR_PUBLISHERS", 3, -1},
        {"QUENBY_PRIVACY_ENHANCED_PLAYER_TYPE_PLAYER_FOR_COMMENTS", 4, -1}}},
      {"Dma52ProcessingType",
       {{"PROCESSING_TYPE_UNSPECIFIED", 0, -1},
        {"PROCESSING_TYPE_COMBINATION", 1, -1},
        {"PROCESSING_TYPE_COPY", 2, -1},
        {"PROCESSING_TYPE_ML_INFERENCE", 3, -1}}},
      {"CaddowUserHistorySetting",
       {{"HISTORY_SETTING_UNKNOWN", 0, -1},
        {"HISTORY_SETTING_RETRIEVAL_FAILED", 1, -1},
        {"HISTORY_SETTING_ON", 2, -1},
        {"HISTORY_SETTING_OFF", 3, -1}}},
  };
  InitRequestContextDefsSchema();
  const auto* file =
      DescriptorPool::generated_pool()->FindFileByName("privacy/ptoken/public/core/request_context_defs.proto");
  // Must hold before the loop, which uses e as an index into the table as well as into the file.
  ASSERT_EQ(file->enum_type_count(), static_cast<int>(std::size(kEnums)));
  for (int e = 0; e < file->enum_type_count(); ++e) {
    const auto& want = kEnums[e];
    const EnumDescriptor* type = file->enum_type(e);
    SCOPED_TRACE(want.enum_name);
    EXPECT_EQ(type->name(), want.enum_name);
    // Compares descriptor addresses. A pool holds one descriptor per enum, so the lookup by name
    // has to return the very object found by position.
    EXPECT_EQ(type, DefsEnum(want.enum_name));
    // Ends the whole test on a mismatch, which keeps want.values[i] in bounds below.
    ASSERT_EQ(type->value_count(), static_cast<int>(want.values.size()));
    for (int i = 0; i < type->value_count(); ++i) {
      const EnumValueDescriptor* value = type->value(i);
      const Value& w = want.values[i];
      SCOPED_TRACE(w.name);
      EXPECT_EQ(value->name(), w.name);
      EXPECT_EQ(value->number(), w.number);
      const auto& options = value->options();
      // Presence is what separates priority 0 from no priority.
      // ESSENTIAL_USE_CONSENT_STATE_UNSPECIFIED has 0 in the table, so the option must be present;
      // USER_SIGN_IN_STATE_UNSPECIFIED has -1, so it must be absent.
      EXPECT_EQ(options.HasExtension(request_context_enum_priority), w.priority >= 0);
      // An absent int32 option reads as its default 0, so -1 in the table maps to 0 here.
      EXPECT_EQ(options.GetExtension(request_context_enum_priority), w.priority >= 0 ? w.priority : 0);
      // The std::string makes this a comparison of text; two char pointers would compare
      // addresses. One value in the whole table is expected to be deprecated, and all others must
      // not be.
      const bool deprecated = std::string(w.name) == "EPD_ELIGIBILITY_NOT_ELIGIBLE_SIGNED_IN_OUT_OF_SCOPE";
      EXPECT_EQ(options.deprecated(), deprecated);
    }
  }
}

}  // namespace
}  // namespace ptoken
