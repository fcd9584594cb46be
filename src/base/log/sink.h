// The sink layer of the process log: text and structured sink interfaces,
// their process-wide registries, and Printf, which formats a record once and
// hands the line to every enabled text sink.
#pragma once

#include <span>
#include <string_view>

#include "base/log/meta.h"
#include "core/format.h"

namespace logging {

struct EmitResult {
  size_t count = 0;
  core::Error error;
};

class TextSink {
 public:
  virtual ~TextSink() = default;
  // `line` is one complete formatted line ending in a newline.
  virtual EmitResult Emit(const Meta& meta, std::string_view line) = 0;
  virtual bool Enabled(const Meta& meta) = 0;
};

class StructuredSink {
 public:
  virtual ~StructuredSink() = default;
  virtual EmitResult Printf(const Meta& meta, std::string_view format, std::span<const core::FormatArg> args) = 0;
  // Whether the sink wants `meta.stack` filled for this record.
  virtual bool WantStack(const Meta&) { return false; }
};

// Registration is locked and may happen at any time; a record goes to the
// sinks registered when it is logged, however many there are. The sinks must
// live for the whole process.
void RegisterTextSink(TextSink& sink);
void RegisterStructuredSink(StructuredSink& sink);

// Formats the record once (only when a text sink is enabled) and hands it to
// the enabled text sinks in registration order, then to the structured sinks.
// The count is the largest any sink returned, the error the first one.
EmitResult Printf(Meta& meta, std::string_view format, std::span<const core::FormatArg> args);

}  // namespace logging
