// The record of one log call, handed to every sink.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/log/severity.h"
#include "base/log/stack.h"
#include "core/clock.h"

namespace core {
class Context;
}

namespace logging {

// The file name of a record whose call site is not known.
inline constexpr std::string_view kUnknownFile = "???";

struct Meta {
  const core::Context* context = nullptr;  // the caller's context, or none
  core::Time time;
  std::string_view file = kUnknownFile;  // source path as reported at the call site
  int line = 1;
  int depth = 0;  // layers between the holder of the record and the call site
  Severity severity = Severity::kInfo;
  bool verbose = false;
  int64_t thread = 0;
  std::optional<Stack> stack;
};

}  // namespace logging
