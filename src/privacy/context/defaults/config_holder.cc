// Copy-on-write holders of the default and test configurations.
#include "privacy/context/defaults/config_holder.h"

#include "privacy/context/proto/privacy_context_config.pb.h"

namespace privacycontextdefaults {

// Publishes configuration records: start installs an empty one, and update lets a function change
// a copy that replaces the current record only on success. The mutex is held while that function
// runs, so it may read through config() but must not call start or update on the same holder. The
// process's two holders are defined here, and testHostKind reads the test one.
template <typename Config>
void copyOnWriteHolder<Config>::start() {
  std::lock_guard<std::mutex> lock(mu);
  publish(std::make_unique<const Config>());
}

template <typename Config>
status::Status copyOnWriteHolder<Config>::update(const updateFunc& fn) {
  std::lock_guard<std::mutex> lock(mu);
  // Relaxed order is enough here, since the pointer is stored only under `mu`, which this thread
  // holds.
  const Config* current = configPtr.load(std::memory_order_relaxed);
  auto copy = std::make_unique<Config>(current != nullptr ? *current : Config::default_instance());
  status::Status st = fn(*copy);
  if (!st.ok()) return st;
  publish(std::move(copy));
  return status::Status();
}

template <typename Config>
void copyOnWriteHolder<Config>::publish(std::unique_ptr<const Config> record) {
  const Config* next = record.get();
  // The record gets its owner before readers can see it; if the vector fails to grow, configPtr
  // still names the old record.
  published.push_back(std::move(record));
  configPtr.store(next, std::memory_order_release);
}

// The member templates are defined in this file, so other files can link only against the
// configurations instantiated here.
template class copyOnWriteHolder<privacy::context::PrivacyContextDefaultConfig>;
template class copyOnWriteHolder<privacy::context::PrivacyContextDefaultTestConfig>;

constinit configWrapper defaultCfg;
constinit testConfigWrapper testDefaultCfg;

std::optional<production::machine_locality::Host_Kind> testHostKind() {
  const privacy::context::PrivacyContextDefaultTestConfig* test = testDefaultCfg.config();
  if (test == nullptr || !test->test_mode()) return std::nullopt;
  return test->host_kind();
}

}  // namespace privacycontextdefaults
