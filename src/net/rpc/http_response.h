// The head of an HTTP/1.x response (status line and header lines) read from
// a connection's buffered reader, for the connection upgrade. Nothing after
// the empty line is read: those bytes stay in the reader for whatever comes
// next on the connection. There is no body.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "net/rpc/conn_watcher.h"

namespace rpc {

// The most bytes a response head (status line, header lines and the empty
// line) may take.
inline constexpr size_t maxResponseHead = 64 << 10;

struct httpResponseHead {
  std::string proto;   // "HTTP/1.0"
  int code = 0;        // 200
  std::string status;  // "200 OK": the code and the reason phrase
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed

  // The first value of the header named `name` (compared without regard to
  // case); empty when there is none.
  std::string Get(std::string_view name) const;
};

// Reads the head from r: lines end with a line feed, a carriage return
// before it is dropped. Errors: the reader's, "malformed HTTP response %q",
// "malformed HTTP version %q", "malformed HTTP status code %q", "malformed
// MIME header line: %q", and "response head exceeds %d bytes" once more than
// `limit` bytes came without the empty line.
core::Result<httpResponseHead> readResponseHead(bufferedReader& r, size_t limit = maxResponseHead);

}  // namespace rpc
