// The two sources of this machine's host name: the machine identity file and
// the operating system, each with a process-wide cache that a start-up hook
// clears; and two functions that normalise a host name for display.
#pragma once

#include <string>
#include <string_view>

#include "core/replaceable.h"
#include "core/result.h"

namespace hostnameinit {

// The machine identity file ("/etc/velmormachineidentity/live/machine_identity.pb").
core::Replaceable<std::string()>& IdentityPath();
// The operating system's host name.
core::Replaceable<core::Result<std::string>()>& OSHostname();

// The host name of the machine identity record (`fqdn`; empty when absent).
// The file's reading or parsing error otherwise (a record whose owner lacks a
// required field does not parse). A non-empty answer is cached.
core::Result<std::string> DRELKHostname();
// The operating system's host name, empty when there is none or when
// PELLAR_UTS_NS_ENABLED is exactly "true". A non-empty answer is cached.
std::string SystemHostname();
// DRELKHostname, or SystemHostname when that failed or was empty.
std::string Hostname();
// Forgets both cached names; a start-up hook.
void ResetCache();

// The part of `name` before its first ".", ":" or white-space character.
std::string StripDomainAndPort(std::string_view name);
// `name` lower-cased, without the IP-version suffix ("-v4", "-v6") of its
// first label.
std::string StripIPVersionSuffix(std::string_view name);

// Registers ResetCache as a start-up hook.
void InitHostnameInit();

}  // namespace hostnameinit
