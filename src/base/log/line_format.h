// One record as the single text line every text sink receives:
//   "[IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n"
// The header is built digit by digit; only the message uses the formatter.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/log/meta.h"
#include "core/format.h"

namespace logging {

// Longest line, header and message, before its newline.
inline constexpr size_t kMaxLineBytes = 14999;

// What a record with the caller's stack adds to the caller's format; the
// stack is its one value.
inline constexpr std::string_view kStackSuffix = "\n\n%v\n";

// Appends the header (through "] ") of `meta` to `out`, in local time.
void AppendHeader(std::string& out, const Meta& meta);

// Replaces `out` with the whole line: header, `format` applied to `args` (each
// value's text escaped by core::EscapeControls, the format's own kept; a line
// feed that ends the message is its end, core::FormatRecordMessage), cut at
// kMaxLineBytes, and a newline unless the message already ends with one. The
// message ends before kStackSuffix when the record carries a stack.
void FormatLine(std::string& out, const Meta& meta, std::string_view format,
                std::span<const core::FormatArg> args);

// The part of `path` after its last "/" (all of it when it has none).
std::string_view BaseName(std::string_view path);

}  // namespace logging
