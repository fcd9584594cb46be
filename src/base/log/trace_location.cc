// Trace locations (flag log_backtrace_at) and their match against a record.
#include "base/log/trace_location.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "base/log/line_format.h"
#include "base/log/split.h"
#include "base/flag/number_parse.h"
#include "core/format.h"
#include "core/result.h"

namespace logging {
namespace {

// Keeps a process-wide list of file and line pairs and tells whether a log call sits on one of
// them. SetTraceLocations parses the whole text into a local list and only then installs it under
// the mutex, so one bad piece changes nothing. TraceLocationMatches looks at an atomic copy of the
// list's length before it takes that mutex.
constexpr std::string_view kTraceSyntaxError =
    "syntax error: expect comma-separated list of file.ext:N (a file name with its extension, a colon and a line number)";

constexpr int kTraceLineBits = 32;

struct TraceLocation {
  std::string file;
  int line = 0;
};

struct TraceLocations {
  std::mutex mu;
  std::atomic<int32_t> locs_len{0};
  std::vector<TraceLocation> locs;
};

TraceLocations& Locations() {
  static TraceLocations* locations = new TraceLocations();
  return *locations;
}

core::Result<TraceLocation> ParsePiece(std::string_view piece) {
  const size_t colon = piece.find(':');
  // Exactly one colon is accepted, so both "a.cc" and "a.cc:1:2" fail here.
  if (colon == std::string_view::npos || piece.find(':', colon + 1) != std::string_view::npos) {
    return core::New(std::string(kTraceSyntaxError));
  }
  const std::string_view file = piece.substr(0, colon);
  if (file.find('.') == std::string_view::npos) return core::New(std::string(kTraceSyntaxError));
  const auto line = flag::ParseDecimalInt(piece.substr(colon + 1), kTraceLineBits);
  if (line.error) return core::New(std::string(kTraceSyntaxError));
  // The number is parsed as signed so that "a.cc:-1" gets this message and not the general syntax
  // error.
  if (line.value < 0) return core::New("negative value for line");
  return TraceLocation{std::string(file), static_cast<int>(line.value)};
}

}  // namespace

core::Error SetTraceLocations(std::string_view text) {
  std::vector<TraceLocation> parsed;
  for (std::string_view piece : SplitNonEmpty(text, ',')) {
    auto loc = ParsePiece(piece);
    if (!loc.ok()) return loc.error();
    parsed.push_back(std::move(*loc));
  }
  TraceLocations& t = Locations();
  std::lock_guard lock(t.mu);
  // Must come before the move below, which takes the elements out of `parsed`.
  t.locs_len.store(static_cast<int32_t>(parsed.size()));
  t.locs = std::move(parsed);
  return {};
}

std::string TraceLocationsText() {
  TraceLocations& t = Locations();
  std::lock_guard lock(t.mu);
  std::string out;
  for (const TraceLocation& loc : t.locs) {
    if (!out.empty()) out.push_back(',');
    out += core::Sprintf("%s:%d", loc.file, loc.line);
  }
  return out;
}

bool TraceLocationMatches(std::string_view file, int line) {
  TraceLocations& t = Locations();
  // A zero read while a new list is being installed only means that this record is not matched.
  if (t.locs_len.load(std::memory_order_relaxed) == 0) return false;
  const std::string_view base = BaseName(file);
  std::lock_guard lock(t.mu);
  for (const TraceLocation& loc : t.locs) {
    // The stored name is compared whole with a base name, so a location such as "dir/main.cc:10"
    // never matches.
    if (loc.line == line && loc.file == base) return true;
  }
  return false;
}

}  // namespace logging
