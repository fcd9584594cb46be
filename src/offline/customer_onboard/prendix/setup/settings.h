// The run's settings from the command line and the appliance order, and their
// checks.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "offline/customer_onboard/prendix/perm/settings.h"
#include "offline/customer_onboard/prendix/setup/tool_flags.h"

namespace prendix {

// A new record from the seven flags that name the run: the first of the three
// steps that fill the settings.
perm::Flags FlagsFromCommandLine(const ToolFlags& tool);

// Reads the appliance order named by the settings into them (perm::InitFlags
// bound to the run's context and clients).
using OrderReader = std::function<core::Error(perm::Flags&)>;

// Flags that contradict each other, given together: both bucket flags, or
// two or three of the key flags. An order's bucket or key replaced by one flag
// is no contradiction.
core::Error CheckOneChoiceEach(const ToolFlags& tool);

// Flag values refused before anything else is done, in non-interactive mode:
// a text flag whose value begins with "--" (its own value went missing and
// the next flag took its place), and an `appliance_type` word that names no
// type (refused beside an order too, where the order gives the type).
core::Error CheckFlagValues(const ToolFlags& tool);

// The other two steps: the appliance order, then the flags that override it
// (a key flag replaces the order's key choice, the provider-managed key
// included; --tenant_rvxp_p4sa replaces the order's transfer account, and an
// INFO line names both when they differ). Contradicting flags (CheckOneChoiceEach) are refused before the
// order is read.
core::Error InitNonInteractiveMode(const ToolFlags& tool, const OrderReader& read_order, perm::Flags& flags);

// The first rule the settings break, or nil.
core::Error CheckFlags(const perm::Flags& flags);

// Checks every run makes before its first cloud step, whichever way the
// settings were filled (flags, order, typed answers): the session ID names a
// file in the home directory and stands in log records, so it may hold
// neither "/" nor a control character; every text goes into requests, so it
// must be valid UTF-8; a new bucket's name must have the form the storage
// service takes (CheckBucketNameForm), and the location of a new bucket or
// key ring must be one name of letters, digits and "-"; an existing key in
// use must name a key version, or the grants would reach every key of its
// ring; the accounts given (by flag,
// order or typed answer) must each be one address (CheckAddress). With
// `key_version_to_make` (a key chosen in the dialogue has no enabled version)
// the existing key path names the key instead, whose version the resource
// step makes.
core::Error CheckRunSettings(const perm::Flags& flags, bool key_version_to_make = false);

// The appliance account's address, made from the session ID, `sa_project`
// and the environment, is one address (CheckAddress), and its ID ("la-" and
// the session ID in lower case) a service-account ID: every run grants it
// roles.
core::Error CheckApplianceAccount(const perm::Flags& flags, const std::string& sa_project, const std::string& env);

// The project of the appliance account (`sa_project`, given or the
// environment's) is a project ID (IsProjectId).
core::Error CheckApplianceAccountProject(std::string_view sa_project);

// An error naming the new bucket name, why the storage service would refuse
// it (perm::BucketNameProblem) and the naming page, or nil.
core::Error CheckBucketNameForm(std::string_view name);

// The checks of CheckRunSettings that settings still being filled must pass:
// all but the key in use, which the dialogue chooses later. The dialogue runs
// them on what the order gave, and the session ID, before anything is
// written.
core::Error CheckSettingsSoFar(const perm::Flags& flags);

// An error naming `what` unless `value` is valid UTF-8.
core::Error CheckText(std::string_view what, std::string_view value);

// IAM members are granted roles: every address that becomes one is checked
// before any cloud write. An error naming `source` (the flag, the variable,
// the order field, the answer) unless `value` is one service-account address
// (cloud::IsAccountAddress).
core::Error CheckAddress(std::string_view source, std::string_view value);

// The flags whose values become IAM members, each when given (a value that
// is not UTF-8 is left to CheckRunSettings).
core::Error CheckAddressFlags(const ToolFlags& tool);

// The pieces of the appliance account's address
// "<account>@<sa_project>.<domain>": `sa_project` (the flag) and `domain`
// (VELMOR_SERVICE_ACCOUNT_DOMAIN) must each keep it one address.
core::Error CheckAccountDomain(std::string_view sa_project, std::string_view domain);

}  // namespace prendix
