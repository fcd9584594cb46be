// HTTP/1.1 response parsing.
#include "cloud/http_response.h"

#include <algorithm>
#include <cctype>

#include "core/ascii.h"
#include "core/format.h"
#include "util/status/status.h"

namespace cloud {
namespace {

// Turns the bytes of a connection into a response head and a body. ReadHead must run first and
// ReadBody next with the head it gave, since both consume the same buffer_ through pos_ and the
// head decides how the body ends. The line and body readers take what they need from that buffer
// and call Fill when it runs short. Malformed or oversized input becomes an Unavailable error,
// while errors of the connection pass through unchanged.
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kMaxChunkSizeLine = 1024;
// Eighteen digits stay below 2^64, so std::stoull cannot throw on a length that passed this check.
constexpr size_t kMaxLengthDigits = 18;

core::Error Unavailable(std::string_view reason) { return status::Error(status::kUnavailable, reason); }

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "HTTP/1.x NNN[ reason]".
bool ParseStatusLine(std::string_view line, ResponseHead& head) {
  // The size test comes first because the later ones index up to line[11]. "HTTP/1.1 200" is
  // exactly 12 characters and passes without a reason; "HTTP/1.1 2000" fails because line[12] is
  // not a space.
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || !std::isdigit(static_cast<unsigned char>(line[7])) ||
      line[8] != ' ' || !AllDigits(line.substr(9, 3)) || (line.size() > 12 && line[12] != ' ')) {
    return false;
  }
  head.minor_version = line[7] - '0';
  head.status = std::stol(std::string(line.substr(9, 3)));
  // Three digits can still spell a number below 100, such as 099, which is no valid status.
  return head.status >= 100;
}

// The line must not be empty, as front() is read at once; ReadOneHead returns on the empty line
// before it gets here.
core::Error ParseHeaderLine(std::string_view line, ResponseHead& head) {
  if (line.front() == ' ' || line.front() == '\t') return Unavailable("folded header line in the response");
  size_t colon = line.find(':');
  std::string_view name = line.substr(0, colon);
  if (colon == std::string_view::npos || name.empty() || name.find_first_of(" \t") != std::string_view::npos) {
    return Unavailable("malformed header line in the response");
  }
  head.headers.emplace_back(std::string(name), std::string(core::TrimBlanks(line.substr(colon + 1))));
  return core::Error();
}

enum class Framing { kNone, kLength, kChunked, kToClose };

// Such responses may still carry a Content-Length, as an answer to HEAD does, so this is asked
// before any framing header; otherwise ReadBody would wait for bytes that never come.
bool HasNoBody(const ResponseHead& head, std::string_view method) {
  return method == "HEAD" || head.status < 200 || head.status == 204 || head.status == 304;
}

// The one Content-Length of the response (repeats must agree).
core::Result<size_t> ContentLength(const std::string& values) {
  std::string_view rest = values;
  std::string_view first;
  // Values are compared as text: "5, 5" gives 5, while "5, 6", "5, 05" and "5," are all refused,
  // the last for its empty element.
  while (true) {
    size_t comma = rest.find(',');
    std::string_view value = core::TrimBlanks(rest.substr(0, comma));
    if (!AllDigits(value) || value.size() > kMaxLengthDigits || (!first.empty() && value != first)) {
      return Unavailable(core::Sprintf("invalid Content-Length %q in the response", values));
    }
    first = value;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return static_cast<size_t>(std::stoull(std::string(first)));
}

core::Error BodyTooLarge() {
  return Unavailable(core::Sprintf("response body exceeds the limit of %d bytes", kMaxBodyBytes));
}

}  // namespace

std::string ResponseHead::Values(std::string_view name) const {
  std::string joined;
  for (const auto& [n, v] : headers) {
    if (!core::EqualsIgnoringAsciiCase(n, name)) continue;
    if (!joined.empty()) joined += ", ";
    joined += v;
  }
  return joined;
}

bool ResponseHead::ListsToken(std::string_view name, std::string_view token) const {
  std::string values = Values(name);
  std::string_view rest = values;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    if (core::EqualsIgnoringAsciiCase(core::TrimBlanks(rest.substr(0, comma)), token)) return true;
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
  }
  return false;
}

core::Result<ResponseHead> ResponseReader::ReadHead(const core::Context& ctx) {
  for (;;) {
    core::Result<ResponseHead> head = ReadOneHead(ctx);
    if (!head.ok()) return head.error();
    // After a 101 the stream no longer carries HTTP/1.1, so it cannot be skipped like the other
    // interim responses.
    if (head->status == 101) return Unavailable("unexpected switch of protocols in the response");
    if (head->status >= 200) return head;
  }
}

core::Result<ResponseHead> ResponseReader::ReadOneHead(const core::Context& ctx) {
  // One budget covers the status line and all header lines, line ends included; each interim
  // response starts a new one.
  size_t budget = kMaxHeaderSectionBytes;
  core::Result<std::string> status_line = ReadLine(ctx, budget);
  if (!status_line.ok()) return status_line.error();
  ResponseHead head;
  if (!ParseStatusLine(*status_line, head)) {
    return Unavailable(core::Sprintf("malformed status line %q in the response", status_line->substr(0, 64)));
  }
  for (;;) {
    core::Result<std::string> line = ReadLine(ctx, budget);
    if (!line.ok()) return line.error();
    if (line->empty()) return head;
    if (core::Error err = ParseHeaderLine(*line, head)) return err;
  }
}

core::Result<std::string> ResponseReader::ReadBody(const core::Context& ctx, const ResponseHead& head,
                                                   std::string_view method, bool& to_close) {
  to_close = false;
  if (HasNoBody(head, method)) return std::string();
  std::string encoding = head.Values("Transfer-Encoding");
  if (!encoding.empty()) {
    // Transfer-Encoding is looked at before Content-Length and wins over it. Only the last coding
    // marks the end of the body: "gzip, chunked" is read in chunks, "chunked, gzip" to the end of
    // the stream. No coding but chunked is undone.
    std::string_view last = encoding;
    if (size_t comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
    if (core::EqualsIgnoringAsciiCase(core::TrimBlanks(last), "chunked")) return ReadChunked(ctx);
    to_close = true;
    return ReadToClose(ctx);
  }
  std::string length = head.Values("Content-Length");
  if (length.empty()) {
    to_close = true;
    return ReadToClose(ctx);
  }
  core::Result<size_t> size = ContentLength(length);
  if (!size.ok()) return size.error();
  // Refused from the stated length alone, before any of the body is read.
  if (*size > kMaxBodyBytes) return BodyTooLarge();
  std::string body;
  if (core::Error err = ReadExact(ctx, *size, body)) return err;
  return body;
}

core::Result<std::string> ResponseReader::ReadChunked(const core::Context& ctx) {
  std::string body;
  for (;;) {
    size_t line_budget = kMaxChunkSizeLine;
    core::Result<std::string> line = ReadLine(ctx, line_budget);
    if (!line.ok()) return line.error();
    std::string_view digits = core::TrimBlanks(std::string_view(*line).substr(0, line->find(';')));
    // Fifteen hex digits stay below 2^60, so neither the conversion nor the sum with body.size()
    // below can overflow. "1A;name=x" leaves "1A", which is 26 bytes.
    if (digits.empty() || digits.size() > 15 ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c); })) {
      return Unavailable("malformed chunk size in the response");
    }
    size_t size = std::stoull(std::string(digits), nullptr, 16);
    if (size == 0) break;
    if (body.size() + size > kMaxBodyBytes) return BodyTooLarge();
    if (core::Error err = ReadExact(ctx, size, body)) return err;
    // The chunk's data must be followed directly by a line end; data longer than its stated size
    // shows up here as a line that is not empty.
    core::Result<std::string> end = ReadLine(ctx, line_budget);
    if (!end.ok()) return end.error();
    if (!end->empty()) return Unavailable("malformed chunk in the response");
  }
  size_t budget = kMaxHeaderSectionBytes;
  for (;;) {  // trailers, read and dropped
    core::Result<std::string> trailer = ReadLine(ctx, budget);
    if (!trailer.ok()) return trailer.error();
    if (trailer->empty()) return body;
  }
}

core::Result<std::string> ResponseReader::ReadToClose(const core::Context& ctx) {
  for (;;) {
    // Tested before each read, so the buffer passes the limit by at most one kReadChunk, and a
    // body over the limit is refused even if the stream ends right after.
    if (buffer_.size() - pos_ > kMaxBodyBytes) return BodyTooLarge();
    core::Result<bool> more = Fill(ctx);
    if (!more.ok()) return more.error();
    if (!*more) break;
  }
  std::string body = buffer_.substr(pos_);
  pos_ = buffer_.size();
  return body;
}

core::Result<std::string> ResponseReader::ReadLine(const core::Context& ctx, size_t& budget) {
  size_t searched = pos_;
  for (;;) {
    size_t newline = buffer_.find('\n', searched);
    if (newline != std::string::npos) {
      size_t length = newline + 1 - pos_;
      // The length counts the line end too, so an empty "\r\n" line costs 2 bytes and endless
      // empty lines cannot get past the budget.
      if (length > budget) break;
      budget -= length;
      std::string line = buffer_.substr(pos_, newline - pos_);
      pos_ = newline + 1;
      // A bare LF also ends a line; at most one CR is removed.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Stops a line that never ends: without a newline, the unread bytes alone already exceed what
    // is left.
    if (buffer_.size() - pos_ > budget) break;
    searched = buffer_.size();
    core::Result<bool> more = Fill(ctx);
    if (!more.ok()) return more.error();
    if (!*more) return Unavailable("connection closed before the response was complete");
  }
  return Unavailable(core::Sprintf("response header section exceeds the limit of %d bytes", kMaxHeaderSectionBytes));
}

// Appends to `out`, which lets ReadChunked gather its chunks in one body. On failure `out` is
// unchanged, because bytes are copied only once all `size` of them are buffered.
core::Error ResponseReader::ReadExact(const core::Context& ctx, size_t size, std::string& out) {
  while (buffer_.size() - pos_ < size) {
    core::Result<bool> more = Fill(ctx);
    if (!more.ok()) return more.error();
    if (!*more) return Unavailable("connection closed before the response was complete");
  }
  out.append(buffer_, pos_, size);
  pos_ += size;
  return core::Error();
}

core::Result<bool> ResponseReader::Fill(const core::Context& ctx) {
  if (pos_ > 0 && pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  size_t old_size = buffer_.size();
  buffer_.resize(old_size + kReadChunk);
  core::Result<size_t> n = connection_.ReadSome(ctx, buffer_.data() + old_size, kReadChunk);
  // Cuts the room made for the read back to what arrived, or to nothing on an error, so that
  // filler bytes are never taken for data.
  buffer_.resize(old_size + (n.ok() ? *n : 0));
  if (!n.ok()) return n.error();
  received_ += *n;
  return *n > 0;
}

}  // namespace cloud
