// The setup command's own levelled log: "[pid] [rid] [LEVEL] " then the UTC date
// and time, the caller's file:line, the event and optional name=value fields,
// with control characters and bytes that are not UTF-8 escaped
// (core::EscapeControls), so every record is one line.
// It writes to standard output until OutputToFile redirects it; each line goes
// out in one unbuffered write, so nothing is lost when the process ends early.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace extlog {

// Raw output bytes; rendered as their decimal values: "[10 10]".
struct Bytes {
  std::string data;
};

// One field value, rendered only when its line is written.
class Value {
 public:
  Value(std::string text) : v_(std::move(text)) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  Value(const char* text) : v_(std::string(text)) {}
  Value(bool b) : v_(b) {}
  Value(int n) : v_(static_cast<int64_t>(n)) {}
  Value(long n) : v_(static_cast<int64_t>(n)) {}
  Value(long long n) : v_(static_cast<int64_t>(n)) {}
  Value(const core::Error& err) : v_(err) {}
  Value(Bytes bytes) : v_(std::move(bytes)) {}
  Value(std::vector<std::string> list) : v_(std::move(list)) {}
  // A record whose text form the caller supplies ("&{...}"), rendered lazily.
  static Value Record(std::function<std::string()> text) { return Value(std::move(text)); }

  std::string Render() const;

 private:
  explicit Value(std::function<std::string()> text) : v_(std::move(text)) {}
  std::variant<std::string, bool, int64_t, core::Error, Bytes, std::vector<std::string>,
               std::function<std::string()>>
      v_;
};

using Vs = std::vector<std::pair<std::string, Value>>;

enum class Level { kDebug = 10, kInfo = 20, kWarn = 30, kError = 40 };

// Lines below INFO are never written.
inline constexpr Level kMinLevel = Level::kInfo;

void Debug(std::string_view event, const Vs& fields = {},
           std::source_location loc = std::source_location::current());
void Info(std::string_view event, const Vs& fields = {},
          std::source_location loc = std::source_location::current());
void Error(std::string_view event, const Vs& fields = {},
           std::source_location loc = std::source_location::current());

// "name=value" pieces joined with ", ".
std::string MapToStr(const Vs& fields);

// Makes `fd` the sink (the log does not own it) and rebuilds the line prefixes.
void SetSink(int fd);

using Closer = std::function<core::Error()>;
// Appends to `path` (made with its missing parent directories), with the file's
// permission set to exactly `mode`. Returns the closer of the file.
core::Result<Closer> OutputToFileWithPermission(const std::string& path, mode_t mode);
core::Result<Closer> OutputToFile(const std::string& path);

// The run's three-character request ID.
const std::string& RequestID();

// Draws the request ID and points the log at standard output. Ends the process
// with status 1 when the random source fails.
void Init();

}  // namespace extlog
