// The holders of the process-wide default privacy configuration and of the
// test configuration. A holder publishes whole records copy-on-write: a writer
// changes a private deep copy under the holder's mutex and publishes it with
// one atomic store; a reader loads the current record with one atomic load and
// takes no lock. A published record is never changed again, and the holder
// keeps every record it published until it ends, so a reader may keep using a
// record it loaded after a later update (the defaults publish once per start).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/status/status.h"

namespace privacy::context {
class PrivacyContextDefaultConfig;
class PrivacyContextDefaultTestConfig;
}  // namespace privacy::context

namespace production::machine_locality {
enum Host_Kind : int;
}

namespace privacycontextdefaults {

template <typename Config>
class copyOnWriteHolder {
 public:
  using updateFunc = std::function<status::Status(Config&)>;

  // Empty until start(); the component init starts the process's holders.
  constexpr copyOnWriteHolder() = default;
  copyOnWriteHolder(const copyOnWriteHolder&) = delete;
  copyOnWriteHolder& operator=(const copyOnWriteHolder&) = delete;

  // Publishes a new, empty record.
  void start();

  // The current record: one atomic load, no lock. Never null once started.
  const Config* config() const { return configPtr.load(std::memory_order_acquire); }

  // Under `mu`: runs `fn` on a deep copy of the current record. A status whose
  // code is not 0 is returned unchanged and the copy dropped; otherwise the
  // copy is published and OK returned.
  status::Status update(const updateFunc& fn);

 private:
  // Under `mu`.
  void publish(std::unique_ptr<const Config> record);

  std::mutex mu;
  std::atomic<const Config*> configPtr{nullptr};
  std::vector<std::unique_ptr<const Config>> published;  // guarded by mu
};

using configWrapper = copyOnWriteHolder<privacy::context::PrivacyContextDefaultConfig>;
using testConfigWrapper = copyOnWriteHolder<privacy::context::PrivacyContextDefaultTestConfig>;

// The process's default configuration.
extern configWrapper defaultCfg;
// What tests put in place of the host's facts; nothing in the program
// replaces it.
extern testConfigWrapper testDefaultCfg;

// The host kind the test configuration imposes: its `host_kind` while its
// `test_mode` is on, nothing otherwise (the host name then decides).
std::optional<production::machine_locality::Host_Kind> testHostKind();

}  // namespace privacycontextdefaults
