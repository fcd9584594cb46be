// The defaults' start-up hook: the build of the configuration from its
// sources, the derived rules and the check.
#include "privacy/context/defaults/default_config_init.h"

#include <cstdint>
#include <source_location>
#include <string>

#include "base/log/log.h"
#include "core/env.h"
#include "pellar/common/data_protection_attributes.pb.h"
#include "privacy/context/defaults/config_holder.h"
#include "privacy/context/defaults/defaults.h"
#include "privacy/context/defaults/derived_rules.h"
#include "privacy/context/defaults/from_annotations.h"
#include "privacy/context/defaults/from_data_protection_attributes.h"
#include "privacy/context/defaults/from_portability.h"
#include "privacy/context/defaults/host_kind.h"
#include "privacy/context/defaults/init_counters.h"
#include "privacy/context/defaults/policy_modes.h"
#include "privacy/context/defaults/source_parsers.h"
#include "privacy/context/proto/privacy_context_config.pb.h"
#include "privacy/context/proto/privacy_context_portability.pb.h"
#include "privacy/data_governance/attributes/proto/computed_attributes.pb.h"
#include "privacy/data_governance/attributes/proto/purpose.pb.h"
#include "privacy/rollouts/proto/rollout_signal.pb.h"
#include "util/status/code.h"

namespace privacycontextdefaults {
namespace {

using privacy::context::PrivacyContextDefaultConfig;
using Purposes = privacy::data_governance::attributes::ProcessingPurpose;
using LaunchGroup = privacy::rollouts::LaunchGroup;

// Builds the process's default privacy configuration at start-up and publishes it through
// defaultCfg. The role attributes, tech labels, portability record and flag are applied to one
// private copy in that order, followed by the derived rules and the check. Bad input is treated by
// source: a role or tech label value that does not parse is counted, logged and skipped, a bad
// portability value ends the process, and a bad flag value fails the build, so that nothing is
// published and the init exits.
constexpr char kRoleVariable[] = "DATA_PROTECTION_ATTRIBUTES";
constexpr char kTechLabelsVariable[] = "PELLAR_TECH_LABELS";

// Valid product identifiers: 1 to this, with bits 26 to 29 reading 0001.
constexpr int32_t kMaxProductID = 1227438071;  // 0x492937F7
constexpr int32_t kProductIDKindMask = 0x3C000000;
constexpr int32_t kProductIDKind = 0x04000000;

// The role's attributes, when its variable gave some.
struct roleAttributes {
  pellar::DataProtectionAttributes attrs;
  // Stays false when the variable is empty or does not parse, which tells those cases from a role
  // whose attributes are merely empty.
  bool given = false;
};

// Changes `cfg` and also returns the parsed attributes, because the rules that run after the other
// sources still need what the role itself said.
roleAttributes applyRoleAttributes(PrivacyContextDefaultConfig& cfg) {
  roleAttributes role;
  const std::string text = core::Getenv(kRoleVariable);
  if (text.empty()) return role;
  auto attrs = parseDataProtectionAttributes(text);
  if (!attrs.ok()) {
    addInitCounter(makeFailedConfigParseCounter(PrivacyContextDefaultConfig::ENV_ROLE_DEFAULT));
    logging::Errorf("Invalid value from environment variable: %s. Value: %s, Error: %s", kRoleVariable, text,
                    attrs.error().Message());
    return role;
  }
  setDefaultsFromDataProtectionAttributes(*attrs, PrivacyContextDefaultConfig::ENV_ROLE_DEFAULT, cfg);
  // Moved only after the defaults were taken from it, since the move empties the parsed value.
  role.attrs = std::move(*attrs);
  role.given = true;
  return role;
}

void applyTechLabels(PrivacyContextDefaultConfig& cfg) {
  const std::string text = core::Getenv(kTechLabelsVariable);
  if (text.empty()) return;
  const auto overlay = parseAnnotationsFromTechLabelEnv(text);
  if (!overlay.ok()) {
    addInitCounter(makeFailedConfigParseCounter(PrivacyContextDefaultConfig::ENV_JOB_DEFAULT));
    logging::Errorf("Invalid value from environment variable: %s. Value: %s. Error: %s", kTechLabelsVariable, text,
                    overlay.error().Message());
    return;
  }
  // A parse can succeed and still yield no overlay, hence the second test; `cfg` then stays as it
  // is.
  if (overlay->has_value()) setDefaultsFromAnnotations(**overlay, PrivacyContextDefaultConfig::ENV_JOB_DEFAULT, cfg);
}

void applyPortability(PrivacyContextDefaultConfig& cfg) {
  const std::string text = core::Getenv(kPortabilityVariable);
  if (text.empty()) return;
  const auto portability = parsePrivacyContextPortability(text);
  if (!portability.ok()) {
    // Counted before the fatal record, since nothing after that record runs. The dereference below
    // is therefore reached only with a parsed value.
    addInitCounter(makeFailedConfigParseCounter(PrivacyContextDefaultConfig::ENV_PRIVACY_CONTEXT_PORTABILITY));
    logging::Fatalf("Invalid value from environment variable: %s. Value: %s. Error: %s", kPortabilityVariable, text,
                    portability.error().Message());
  }
  setDefaultsFromPrivacyContextPortability(*portability, PrivacyContextDefaultConfig::ENV_PRIVACY_CONTEXT_PORTABILITY,
                                           cfg);
}

status::Status invalidFlag(const std::string& value, const core::Error& err) {
  return status::Status(nullptr, status::kInvalidArgument, "Invalid value from flag: " + value + " Error: " + err.Message());
}

// Reads the same text format as the role variable, but also validates the attributes and hands a
// failure back to the caller instead of logging it. An empty flag counts as not set and succeeds.
status::Status applyFlag(PrivacyContextDefaultConfig& cfg) {
  const std::string value = DefaultConfiguration();
  if (value.empty()) return status::Status();
  const auto attrs = parseDataProtectionAttributes(value);
  if (!attrs.ok()) return invalidFlag(value, attrs.error());
  if (core::Error err = validateDataProtectionAttributes(*attrs)) return invalidFlag(value, err);
  setDefaultsFromDataProtectionAttributes(*attrs, PrivacyContextDefaultConfig::FLAG_OVERRIDE, cfg);
  return status::Status();
}

// Limited manual access a replaced role default left behind goes; otherwise a
// corporate tool without a product gets the corporate default.
void applyLimitedManualAccessRules(const roleAttributes& role, PrivacyContextDefaultConfig& cfg) {
  // The role's attributes are compared only when the variable gave some; otherwise the corporate
  // tool default is tried at once.
  if (role.given && shouldRemoveLimitedManualAccess(role.attrs, cfg)) {
    removeLimitedManualAccess(cfg);
    return;
  }
  maybeSetCorpToolDefault(cfg);
}

// The FATAL record of a failed validation names the caller's line, which
// `caller` brings (a location above the caller cannot be read in a build
// without line tables).
void checkResult(const PrivacyContextDefaultConfig& cfg,
                 const std::source_location& caller = std::source_location::current()) {
  const status::Status st = validateDefaultConfig(cfg);
  if (st.ok()) return;
  // Validation fails in just two ways, so the presence of an identifier is enough to pick the
  // counter: present means out of range, absent means missing.
  addInitCounter(makeFailedConfigValidationCounter(cfg.has_origin_product_id()
                                                       ? privacy::context::VALIDATION_ERROR_PRODUCT_ID_OUT_OF_RANGE
                                                       : privacy::context::VALIDATION_ERROR_NO_PRODUCT_ID));
  // `caller` is the line in buildDefaultConfig that calls checkResult, because a default argument
  // is evaluated at the call.
  if (DieOnValidationErrors()) logging::FatalDepthf(caller, "%s", st.msg());
  logging::Infof("PrivacyContext default attribute configuration validation failed: %s", st.msg());
}

}  // namespace

status::Status validateDefaultConfig(const PrivacyContextDefaultConfig& cfg) {
  // Absent and 0 are different failures: an absent identifier is reported here, while one
  // explicitly set to 0 fails the range test below.
  if (!cfg.has_origin_product_id()) {
    return status::Status(nullptr, status::kInvalidArgument, "PrivacyContextDefaultConfig has no origin_product_id.\n");
  }
  const int32_t id = cfg.origin_product_id();
  // For example, 67108864 (0x04000000) has only bit 26 set and passes, while 1 is within the range
  // but has bits 26 to 29 clear and is refused.
  if (id < 1 || id > kMaxProductID || (id & kProductIDKindMask) != kProductIDKind) {
    return status::Status(nullptr, status::kInvalidArgument,
                          core::Sprintf("PrivacyContextDefaultConfig has invalid origin_product_id: %d\n", id));
  }
  return status::Status();
}

status::Status buildDefaultConfig(PrivacyContextDefaultConfig& cfg) {
  if (!IsDefaultConfigurationEnabled()) {
    if (auto v = logging::V(1)) v.Infof("PrivacyContext default attribute configuration disabled.");
    // OK makes the holder publish the unchanged copy, so a disabled configuration is not an error.
    return status::Status();
  }
  if (auto v = logging::V(1)) v.Infof("PrivacyContext default attribute configuration initialization.");
  const roleAttributes role = applyRoleAttributes(cfg);
  applyTechLabels(cfg);
  applyPortability(cfg);
  // A failure here returns before the derived rules, and the holder then drops the copy with
  // everything the earlier sources wrote to it.
  if (status::Status st = applyFlag(cfg); !st.ok()) return st;
  mapPPv1ToPPv2(cfg);
  applyLimitedManualAccessRules(role, cfg);
  // `given` is not consulted for these two calls: without a usable role variable they receive
  // empty attributes.
  potentiallySetLaunchGroupOptout(Purposes::PROVISION_OF_SERVICE_INFRASTRUCTURE, LaunchGroup::POSI_WAVE1, role.attrs,
                                  cfg);
  potentiallySetLaunchGroupOptout(Purposes::PRODUCT_PERSONALIZATION, LaunchGroup::OPT_IN_PURPOSE_CONSENT_WAVE1,
                                  role.attrs, cfg);
  // Comes last so that it judges the outcome of the derived rules too. It returns nothing, so
  // unless it ends the process, an invalid configuration is still published.
  checkResult(cfg);
  return status::Status();
}

core::Error privacyContextDefaultConfigInitWithError() {
  const status::Status st = defaultCfg.update(buildDefaultConfig);
  if (st.ok()) return core::Error();
  return st.Err();
}

void PrivacyContextDefaultConfigInit() {
  // The only failure the build returns is a bad flag value, so that is what ends the process here.
  if (core::Error err = privacyContextDefaultConfigInitWithError()) {
    logging::Exitf("Could not initialize PrivacyContext defaults: %s", err.Message());
  }
}

}  // namespace privacycontextdefaults
