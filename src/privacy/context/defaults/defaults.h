// The process-wide default privacy configuration: its flags, its holders
// (config_holder.h), start-up counters (init_counters.h) and break-glass
// queues (breakglass_queue.h). The start-up hook (default_config_init.h)
// builds the configuration from the flags and the environment and publishes
// it once per start.
#pragma once

#include <string>

namespace privacycontextdefaults {

// The value of --ddt_enable_default_configuration.
bool IsDefaultConfigurationEnabled();
// The value of --ddt_default_configuration.
std::string DefaultConfiguration();
// The value of --ddt_defaults_die_on_validation_errors.
bool DieOnValidationErrors();

// Declares the four flags and starts both holders with empty records; brings
// up the configuration, portability and residency-overlay schemas, the
// break-glass justifications, the product-identifier hook, the location
// translator and the crash reporter that the setters write to, and the host
// name, purpose map, bitfield positions, role-attributes schema and
// rollout-signal mapping the derived rules and builders use, the setter
// hashing of the builders and the label schema of the job's annotations; and
// registers the start-up hook that builds and publishes the configuration.
void InitPrivacyContextDefaults();

}  // namespace privacycontextdefaults
