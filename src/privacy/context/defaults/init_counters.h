// Start-up counters of the defaults: a source whose text failed to parse, or a
// check the finished configuration failed, counted in the order they happen.
// Nothing in this program exports them.
#pragma once

#include <optional>
#include <vector>

namespace privacy::context {
enum PrivacyContextDefaultConfig_Source : int;
enum ConfigValidationErrors : int;
}  // namespace privacy::context

namespace privacycontextdefaults {

struct FailedConfigParseCounter {
  privacy::context::PrivacyContextDefaultConfig_Source Source;
};

struct FailedConfigValidationCounter {
  privacy::context::ConfigValidationErrors ValidationError;
};

// Exactly one member is set.
struct CounterWrapper {
  std::optional<privacycontextdefaults::FailedConfigParseCounter> FailedConfigParseCounter;
  std::optional<privacycontextdefaults::FailedConfigValidationCounter> FailedConfigValidationCounter;
};

CounterWrapper makeFailedConfigParseCounter(privacy::context::PrivacyContextDefaultConfig_Source source);
CounterWrapper makeFailedConfigValidationCounter(privacy::context::ConfigValidationErrors validationError);

// Appends to the start-up counters, under their own mutex (taken alone).
void addInitCounter(CounterWrapper counter);

// For tests: a copy of the counters so far, in the order counted.
std::vector<CounterWrapper> initCountersForTest();

}  // namespace privacycontextdefaults
