// Flag values backed by the verbosity, trace-location and threshold settings.
#include "base/log/flag_values.h"

#include "base/log/threshold.h"
#include "base/log/trace_location.h"
#include "base/log/verbosity.h"

namespace logging {
namespace {

// Lets the flag package read and set the log's own settings as text. The four classes hold no
// state: Set passes the text to the setting's own function and returns its error, and String asks
// the setting anew, so it also shows changes made without the flag. The factories at the end give
// out these file-local classes as flag::Value.
class LevelValue : public flag::Value {
 public:
  std::any Get() const override { return Verbosity(); }
  core::Error Set(std::string_view text) override { return SetVerbosity(text); }
  std::string String() const override { return VerbosityText(); }
};

class ModuleValue : public flag::Value {
 public:
  // An empty std::any: the patterns can be read only as text, through String.
  std::any Get() const override { return {}; }
  core::Error Set(std::string_view text) override { return SetModulePatterns(text); }
  std::string String() const override { return ModulePatternsText(); }
};

class TraceLocationsValue : public flag::Value {
 public:
  // Empty as well; the locations are available through String.
  std::any Get() const override { return {}; }
  core::Error Set(std::string_view text) override { return SetTraceLocations(text); }
  std::string String() const override { return TraceLocationsText(); }
};

class ThresholdValue : public flag::Value {
 public:
  std::any Get() const override { return StderrThreshold(); }
  core::Error Set(std::string_view text) override { return SetStderrThreshold(text); }
  std::string String() const override { return StderrThresholdText(); }
};

}  // namespace

// The caller owns the object; a second one would show and change the same level.
std::unique_ptr<flag::Value> NewLevelValue() { return std::make_unique<LevelValue>(); }
std::unique_ptr<flag::Value> NewModuleValue() { return std::make_unique<ModuleValue>(); }
std::unique_ptr<flag::Value> NewTraceLocationsValue() { return std::make_unique<TraceLocationsValue>(); }
std::unique_ptr<flag::Value> NewThresholdValue() { return std::make_unique<ThresholdValue>(); }

}  // namespace logging
