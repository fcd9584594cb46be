// For tests: a text sink that keeps the message (the text after "] ", without
// the newline) of every record that a filter accepts, for the test to take.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log/sink.h"

namespace logging {

class CapturedMessages final : public TextSink {
 public:
  using Filter = std::function<bool(const Meta& meta, std::string_view message)>;
  explicit CapturedMessages(Filter keep) : keep_(std::move(keep)) {}

  EmitResult Emit(const Meta& meta, std::string_view line) override {
    const size_t at = line.find("] ");
    if (at != std::string_view::npos) {
      const std::string_view message = line.substr(at + 2, line.size() - at - 3);
      std::lock_guard lock(mu_);
      if (keep_(meta, message)) messages_.emplace_back(message);
    }
    return {.count = line.size(), .error = {}};
  }
  bool Enabled(const Meta&) override { return true; }

  // The messages kept since the last call.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(messages_, {});
  }

 private:
  Filter keep_;
  std::mutex mu_;
  std::vector<std::string> messages_;
};

// A sink, registered for the rest of the process, that keeps the messages of
// the records of `severity`.
inline CapturedMessages& CaptureRecordsOf(Severity severity) {
  auto* sink = new CapturedMessages([severity](const Meta& meta, std::string_view) { return meta.severity == severity; });
  RegisterTextSink(*sink);
  return *sink;
}

}  // namespace logging
