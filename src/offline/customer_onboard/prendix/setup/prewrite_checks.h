// The checks a run makes before its first write to the cloud, whichever way
// its settings were filled (flags and order, or the dialogue): the settings'
// form, the IDs the steps will make from them, and reads of what the settings
// name for adoption. Nothing here writes; the entry function runs it once the
// settings are known and before the cloud steps.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "offline/customer_onboard/prendix/perm/client.h"
#include "offline/customer_onboard/prendix/perm/settings.h"

namespace prendix {

// Where the run sets up: the customer's project (velctl's default) and what
// the appliance account's address is made of.
struct RunPlace {
  std::string project;
  std::string sa_project;
  std::string env;
};

// How the settings were given, to name them in errors: by flag, or typed in
// the dialogue.
enum class SettingsFrom { kFlags, kDialogue };

// The order named by --appliance_name must be one of the customer's project:
// the setup is made in velctl's default project. Checked before the order is
// read (a read in another project may be refused, which would hide why).
core::Error CheckOrderProject(std::string_view appliance_name, std::string_view project);

// The local checks, then the reads; the first refusal is returned.
// `key_version_to_make`: the existing key (ExistingKeyPath then names a key)
// has no enabled version, and the resource step makes one.
core::Error CheckBeforeFirstWrite(const core::Context& ctx, const perm::Flags& flags, bool key_version_to_make,
                                  const perm::Client& client, const RunPlace& place, SettingsFrom from);

}  // namespace prendix
