// The sidecar flags, locating the sidecar, and the once-per-process resolution
// that publishes its final address.
#include <mutex>
#include <thread>

#include "base/envaddr/envaddr.h"
#include "base/flag/flag.h"
#include "base/log/log.h"
#include "base/log/log_init.h"
#include "base/velmor/init.h"
#include "core/component.h"
#include "core/env.h"
#include "pellar/taskenv/taskenv.h"

namespace envaddr {
namespace {

// Declared by InitEnvaddr, before any resolution can run.
bool* envelope_enabled = nullptr;

// What resolution publishes. `address` is final once `final` is ready and
// never changes afterwards.
struct Resolved {
  std::once_flag once;
  std::mutex mu;
  std::string address;   // guarded by mu
  bool enabled = false;  // guarded by mu
  // Must stay declared before `final`: members are initialised in declaration order, and `final`
  // takes its future from this promise.
  std::promise<void> set;
  std::shared_future<void> final = set.get_future().share();
};

Resolved& State() {
  // Not destroyed, because the detached thread in resolve may still use it while the process
  // exits.
  static auto* state = new Resolved;
  return *state;
}

// The launched sidecar's address; a launcher that gives up without delivering
// one leaves the sidecar without an address instead of ending the process.
std::string Receive(std::future<std::string> delivered) {
  // A default-constructed future has no shared state, and calling get on it would be undefined.
  if (!delivered.valid()) return "";
  try {
    return delivered.get();
  } catch (const std::future_error&) {
    return "";
  }
}

void resolve() {
  Resolved& state = State();
  const Location location = Locate();
  {
    std::lock_guard lock(state.mu);
    state.address = location.address;
    state.enabled = location.enabled;
  }
  // Locate returns enabled with an empty address only when a launcher is set, so calling it here
  // is valid.
  if (location.enabled && location.address.empty()) {
    // The launcher itself runs on the resolving thread, as the capture is evaluated here; only the
    // wait for its address moves to the new thread.
    std::thread([&state, delivered = Launch()()]() mutable {
      std::string address = Receive(std::move(delivered));
      {
        std::lock_guard lock(state.mu);
        state.address = std::move(address);
      }
      // Signalled after the address is stored, so a woken Get can't read the earlier empty one.
      state.set.set_value();
    }).detach();
    return;
  }
  state.set.set_value();
}

void Resolve() { std::call_once(State().once, resolve); }

}  // namespace

core::Replaceable<Address()>& ExternalAddr() {
  static auto* op = new core::Replaceable<Address()>([] { return Address{}; });
  return *op;
}

Launcher& Launch() {
  static auto* launcher = new Launcher;
  return *launcher;
}

Location Locate() {
  if (!velmor::Initialized()) logging::Fatal("Cannot locate the envelope before velmor.Init");
  const std::string opt_out = core::Getenv("ENVELOPE_OPT_OUT");
  // The text isn't parsed as a boolean: empty and "0" keep the sidecar, and other text such as "1"
  // or "yes" opts out.
  if (!opt_out.empty() && opt_out != "0") {
    logging::Infof("Rivezedi disabled: ENVELOPE_OPT_OUT=%q", opt_out);
    return {};
  }
  if (!*envelope_enabled) {
    logging::Info("Rivezedi disabled: --envelope_enabled=false");
    return {};
  }
  // Only the address counts, not `found`: {"", true} falls through to the bootstrap variable.
  std::string address = ExternalAddr()().address;
  if (address.empty()) address = core::Getenv("ENVELOPE_BOOTSTRAP_SOCKET_PATH");
  if (!address.empty()) return {.address = address, .enabled = true};
  return {.address = "", .enabled = static_cast<bool>(Launch())};
}

// Doesn't wait for `final`, so it can be true while Get would still block.
bool Enabled() {
  Resolve();
  std::lock_guard lock(State().mu);
  return State().enabled;
}

core::Replaceable<void()>& GetWaitsProbe() {
  static auto* probe = new core::Replaceable<void()>([] {});
  return *probe;
}

Address Get() {
  Resolve();
  const std::shared_future<void>& final = State().final;
  // The zero-second wait is a poll, so the probe runs only when Get is really about to block.
  if (final.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    GetWaitsProbe()();
    final.wait();
  }
  std::lock_guard lock(State().mu);
  // If the launcher gave up, the address is empty and `found` is false, though Enabled stays true.
  return {.address = State().address, .found = !State().address.empty()};
}

void InitEnvaddr() {
  PRENDIX_COMPONENT_INIT("base/envaddr") {
    // The libraries used below come up first; the flag declarations depend on the flag library.
    flag::InitFlag();
    velmor::InitVelmor();
    logging::InitLog();
    pellarletlib::InitTaskEnv();
    envelope_enabled = &flag::Bool("envelope_enabled", true,
                                   "Setting to false will cause the application to opt out of Rivezedi, regardless "
                                   "of whether it is already running.");
    flag::Bool("use_cpp_envelope", true,
               "Whether to use the C++ envelope (if available) in app-first mode instead of launching our own.");
    velmor::RegisterInit(Resolve);
  };
}

}  // namespace envaddr
