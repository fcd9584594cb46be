// Start-up counters of the defaults.
#include "privacy/context/defaults/init_counters.h"

#include <mutex>

namespace privacycontextdefaults {
namespace {

// Builds one-member counter wrappers and keeps them in a process-wide list that lives until exit.
// A caller makes a wrapper with one of the two make functions, which touch no shared state, and
// hands it to addInitCounter, which appends it under the mutex. Readers get a copy of the whole
// list, and nothing here removes entries, so the list only grows.
std::mutex initCountersMu;
std::vector<CounterWrapper> initCounters;  // guarded by initCountersMu

}  // namespace

CounterWrapper makeFailedConfigParseCounter(privacy::context::PrivacyContextDefaultConfig_Source source) {
  CounterWrapper counter;
  // The name on the right is the namespace-scope struct; the member of the same name is reached
  // only through `counter`. The other optional stays empty, which keeps the one-member rule.
  counter.FailedConfigParseCounter = FailedConfigParseCounter{.Source = source};
  return counter;
}

CounterWrapper makeFailedConfigValidationCounter(privacy::context::ConfigValidationErrors validationError) {
  CounterWrapper counter;
  counter.FailedConfigValidationCounter = FailedConfigValidationCounter{.ValidationError = validationError};
  return counter;
}

void addInitCounter(CounterWrapper counter) {
  std::lock_guard<std::mutex> lock(initCountersMu);
  // The wrapper was taken by value, so it can be moved into the list. The order of entries is the
  // order in which callers obtain the mutex.
  initCounters.push_back(std::move(counter));
}

std::vector<CounterWrapper> initCountersForTest() {
  std::lock_guard<std::mutex> lock(initCountersMu);
  // The copy is made before the lock is released, so a concurrent append cannot reallocate the
  // vector while it is being read.
  return initCounters;
}

}  // namespace privacycontextdefaults
