// The standard-error text sink: every record before velmor::Init (marked with
// a warning), afterwards the records at or above the threshold, or all of them
// with logtostderr / alsologtostderr.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

#include "base/log/sink.h"

namespace logging {

inline constexpr std::string_view kPreInitWarning = "ERROR: logging before velmor.Init: ";

class StderrSink : public TextSink {
 public:
  using Writer = std::function<core::Error(std::string_view)>;

  EmitResult Emit(const Meta& meta, std::string_view line) override;
  bool Enabled(const Meta& meta) override;

  // Replaces the writer (absent: the process's standard error); for tests.
  void SetWriter(Writer w);

 private:
  std::mutex mu_;
  Writer w_;
};

StderrSink& TheStderrSink();

}  // namespace logging
