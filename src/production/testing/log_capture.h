// For tests: a process-log sink that keeps every record, and waits for one.
// Registered once per test program on first use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log/sink.h"

namespace production::testing {

struct Record {
  char severity = 'I';  // first letter of the line
  std::string message;  // the text after "] ", without the newline
  std::string file;
  int line = 0;
  bool verbose = false;
};

class LogCapture final : public ::logging::TextSink {
 public:
  // The process-wide capture.
  static LogCapture& Get() {
    static LogCapture* sink = [] {
      auto* s = new LogCapture();
      ::logging::RegisterTextSink(*s);
      return s;
    }();
    return *sink;
  }

  ::logging::EmitResult Emit(const ::logging::Meta& meta, std::string_view line) override {
    const size_t start = line.find("] ");
    std::lock_guard lock(mu_);
    records_.push_back({line[0], std::string(line.substr(start + 2, line.size() - start - 3)),
                        std::string(meta.file), meta.line, meta.verbose});
    cv_.notify_all();
    return {line.size(), core::Error()};
  }
  bool Enabled(const ::logging::Meta&) override { return true; }

  std::vector<Record> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(records_, {});
  }
  std::vector<std::string> TakeMessages() {
    std::vector<std::string> out;
    for (Record& r : Take()) out.push_back(std::move(r.message));
    return out;
  }
  // Waits (at most `bound`) until a kept record's message contains `part`;
  // true when one does.
  bool WaitFor(const std::string& part, std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] {
      for (const Record& r : records_) {
        if (r.message.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Record> records_;
};

}  // namespace production::testing
