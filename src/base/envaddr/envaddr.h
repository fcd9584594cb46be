// The address of the local sidecar (the envelope): resolved once per process,
// by a start-up hook, from the flags, the environment and the replaceable
// sources below; whether a socket path belongs to the sidecar; and the
// sidecar's monitoring port among the cluster task's ports. On a workstation
// no sidecar is configured and nothing here ever waits.
#pragma once

#include <functional>
#include <future>
#include <string>
#include <string_view>

#include "core/replaceable.h"

namespace envaddr {

struct Address {
  std::string address;
  bool found = false;
};

// The sidecar's address from a source other than the environment; the default
// finds none.
core::Replaceable<Address()>& ExternalAddr();

// Starts a sidecar; the returned future delivers its address once. Empty by
// default (this program launches none). Set it during static initialisation.
using Launcher = std::function<std::future<std::string>()>;
Launcher& Launch();

// Whether a sidecar can be used (resolves on first use).
bool Enabled();
// The sidecar's address, once final (resolves on first use and waits for a
// launched sidecar); found is whether the address is not empty.
Address Get();
// Called by Get when the address is not final yet, just before it starts to
// wait for the launcher. Does nothing by default; tests observe it.
core::Replaceable<void()>& GetWaitsProbe();
// Whether `path` is the sidecar's socket or lies directly in the directory of
// that name, or of that name followed by ".d".
bool IsEnvelopeAddress(std::string_view path);
// "name:port" of the first task port whose name begins with "envelopemon",
// or "" when there is none.
std::string EnvelopeMonitorURL();

// One look at the opt-outs and the sources, as resolution stores it. The
// process ends with a FATAL record when velmor::Init has not begun.
struct Location {
  std::string address;
  bool enabled = false;
  friend bool operator==(const Location&, const Location&) = default;
};
Location Locate();

// Declares the sidecar flags and registers the resolving start-up hook.
void InitEnvaddr();

}  // namespace envaddr
