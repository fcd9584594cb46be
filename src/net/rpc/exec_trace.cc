/*
 * Holds the process-wide slot for trace entries, made on first use with a handler that ignores its
 * arguments, and never destroyed.
 */
#include "net/rpc/exec_trace.h"

namespace rpc {

core::Replaceable<void(const core::Context&, std::string_view, std::string_view)>& execTraceLog() {
  static auto* op = new core::Replaceable<void(const core::Context&, std::string_view, std::string_view)>(
      [](const core::Context&, std::string_view, std::string_view) {});
  return *op;
}

}  // namespace rpc
