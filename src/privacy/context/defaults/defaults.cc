// Flags and component init of the privacy defaults.
#include "privacy/context/defaults/defaults.h"

#include "base/flag/flag.h"
#include "base/log/log_init.h"
#include "base/velmor/init.h"
#include "cloud/security/dataresidency/enforcement/utils/data_residency_handling/locationtranslator/locationtranslator.h"
#include "core/component.h"
#include "pellar/common/data_protection_attributes_schema.h"
#include "privacy/context/attributes_setter/attributesetterutils.h"
#include "privacy/context/core/policybreakglassutil.h"
#include "privacy/context/defaults/config_holder.h"
#include "privacy/context/defaults/default_config_init.h"
#include "privacy/context/defaults/internal/privacycontextdefaultsinternal.h"
#include "privacy/context/defaults/outgoing_readers.h"
#include "privacy/context/proto/privacy_context_bitfield_schema.h"
#include "privacy/context/proto/privacy_context_config_schema.h"
#include "privacy/context/proto/privacy_context_portability_schema.h"
#include "privacy/data_governance/attributes/proto/computed_attributes_schema.h"
#include "privacy/context/semantic_purpose/semanticpurposemap.h"
#include "privacy/rollouts/rolloutsignalmapping/rolloutsignalmapping.h"
#include "production/crash_analysis/reporter.h"
#include "production/machine_locality/hostname/hostname.h"
#include "tech/label/proto/label_schema.h"

namespace privacycontextdefaults {
namespace {

// Backing variables of the four flags, read through the accessors below. Their initial values
// equal the defaults given in declareFlags, so an accessor called before the component init
// answers as it would with no flag set; change both places together.
bool enableDefaultConfiguration = true;
std::string defaultConfiguration;
bool dieOnValidationErrors = false;
bool enableDarkLaunchDefaults = true;

// Binds the flags to the variables above, which is why the accessors need no lookup by flag name.
// Command lines and flag::Set go by the names given here, so renaming one breaks callers that pass
// it.
void declareFlags() {
  flag::BoolVar(enableDefaultConfiguration, "ddt_enable_default_configuration", true,
                "Enable configuration of default PrivacyContext attribute values when not in incoming RPC context.");
  flag::StringVar(defaultConfiguration, "ddt_default_configuration", "",
                  "Configuration protocol buffer value of type pellar.DataProtectionAttributes providing default "
                  "PrivacyContext values. See https://prendix.example/docs/privacy/context-defaults for its forms.");
  flag::BoolVar(dieOnValidationErrors, "ddt_defaults_die_on_validation_errors", false,
                "When set to true, the process dies on default config validation errors.");
  flag::BoolVar(enableDarkLaunchDefaults, "enable_dark_launch_defaults", true,
                "If enabled, then dark launch values configured in the PrivacyContextDefaultConfig will be applied to "
                "outgoing PrivacyContexts.");
}

}  // namespace

bool IsDefaultConfigurationEnabled() { return enableDefaultConfiguration; }

// Returns a copy, so a caller's string stays as it was when the flag variable changes later.
std::string DefaultConfiguration() { return defaultConfiguration; }

bool DieOnValidationErrors() { return dieOnValidationErrors; }

bool EnableDarkLaunchDefaults() { return enableDarkLaunchDefaults; }

// Order matters here: libraries and schemas come first, then the flags, then the holders, and the
// start-up hook last, because the hook reads the flags and publishes into the holders. A new
// dependency of the rules or builders belongs with the Init calls, ahead of declareFlags.
void InitPrivacyContextDefaults() {
  PRENDIX_COMPONENT_INIT("privacy/context/defaults") {
    flag::InitFlag();
    logging::InitLog();
    privacy::context::InitPrivacyContextConfigSchema();
    privacy::context::InitPrivacyContextPortabilitySchema();
    privacy::data_governance::attributes::InitComputedAttributesSchema();
    policybreakglassutil::InitPolicyBreakglassUtil();
    privacycontextdefaultsinternal::InitPrivacyContextDefaultsInternal();
    locationtranslator::InitLocationTranslator();
    reporter::InitCrashReport();
    hostname::InitHostname();
    semanticpurposemap::InitSemanticPurposeMap();
    privacy::context::InitPrivacyContextBitfieldSchema();
    pellar::InitDataProtectionAttributesSchema();
    rolloutsignalmapping::InitRolloutSignalMapping();
    attributesetterutils::InitAttributeSetterUtils();
    tech::label::InitLabelSchema();
    velmor::InitVelmor();
    // Needs the flag library, brought up by flag::InitFlag at the top of this block.
    declareFlags();
    // The holders start empty before the hook is registered, so a publication finds both running.
    defaultCfg.start();
    testDefaultCfg.start();
    // Hands over the function itself rather than calling it, so this block builds no configuration
    // of its own.
    velmor::RegisterInit(PrivacyContextDefaultConfigInit);
  };
}

}  // namespace privacycontextdefaults
