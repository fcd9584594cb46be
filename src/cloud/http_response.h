// Reading HTTP/1.1 responses off a connection: the status line and headers,
// then the body as its framing says (length, chunks or to the end of the
// stream), with limits that keep a hostile server from exhausting memory.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/http_connection.h"
#include "core/context.h"
#include "core/result.h"

namespace cloud {

inline constexpr size_t kMaxHeaderSectionBytes = 64 * 1024;
inline constexpr size_t kMaxBodyBytes = 64 * 1024 * 1024;

struct ResponseHead {
  int minor_version = 1;  // of HTTP/1.x
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received, in order

  // The values of every header named `name` (any case), joined by ", ".
  std::string Values(std::string_view name) const;
  // True when a comma-separated header `name` lists `token` (any case).
  bool ListsToken(std::string_view name, std::string_view token) const;
};

class ResponseReader {
 public:
  explicit ResponseReader(HttpConnection& connection) : connection_(connection) {}

  // The final response's status line and headers; interim 1xx responses are
  // read and dropped.
  core::Result<ResponseHead> ReadHead(const core::Context& ctx);
  // The body of the response `head` answers to `method`. Sets `to_close` when
  // the body ran to the end of the stream.
  core::Result<std::string> ReadBody(const core::Context& ctx, const ResponseHead& head, std::string_view method,
                                     bool& to_close);

  // Bytes received so far; 0 means the peer sent nothing at all.
  size_t received() const { return received_; }
  // True when bytes beyond the response are waiting (the connection is then
  // out of step and must not be reused).
  bool HasUnreadBytes() const { return pos_ < buffer_.size(); }

 private:
  core::Result<ResponseHead> ReadOneHead(const core::Context& ctx);
  // One line without its CR LF, charged to `budget`.
  core::Result<std::string> ReadLine(const core::Context& ctx, size_t& budget);
  core::Error ReadExact(const core::Context& ctx, size_t size, std::string& out);
  core::Result<std::string> ReadChunked(const core::Context& ctx);
  core::Result<std::string> ReadToClose(const core::Context& ctx);
  // Appends what the connection has to the buffer; false at the end of stream.
  core::Result<bool> Fill(const core::Context& ctx);

  HttpConnection& connection_;
  std::string buffer_;
  size_t pos_ = 0;  // start of the unread bytes in buffer_
  size_t received_ = 0;
};

}  // namespace cloud
