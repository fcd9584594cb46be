// The response head reader. A line is gathered from the buffered bytes as
// they arrive, so a line longer than the reader's buffer is fine; the limit
// counts every byte consumed, whatever the lines' lengths.
#include "net/rpc/http_response.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/format.h"

namespace rpc {
namespace {

// Parses a response head piece by piece: readResponseHead peeks at the reader's buffer, cuts off
// one line at a time, gives the first to parseStatusLine and splits the later ones at their colon,
// until an empty line ends the head. The small helpers are plain ASCII checks on views,
// independent of the locale. Order matters in the loop: peeked bytes are copied into the line
// before they are discarded, and the reader is filled again only when no line feed is buffered and
// the limit still has room.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "HTTP/" major "." minor, each one to three digits.
bool validVersion(std::string_view v) {
  if (!v.starts_with("HTTP/")) return false;
  v.remove_prefix(5);
  const size_t dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view major = v.substr(0, dot), minor = v.substr(dot + 1);
  return allDigits(major) && allDigits(minor) && major.size() <= 3 && minor.size() <= 3;
}

// A header name: visible ASCII without separators.
bool validName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    // A char below zero (a byte from 0x80 up where char is signed) fails the first test. That test
    // also keeps out NUL, which strchr would otherwise find as the end of its list.
    return c > ' ' && c < 0x7F && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
  });
}

core::Error parseStatusLine(std::string_view line, httpResponseHead& out) {
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return core::Errorf("malformed HTTP response %q", line);
  out.proto = std::string(line.substr(0, sp));
  if (!validVersion(out.proto)) return core::Errorf("malformed HTTP version %q", out.proto);
  std::string_view status = line.substr(sp + 1);
  while (status.starts_with(' ')) status.remove_prefix(1);
  out.status = std::string(status);
  const std::string_view code = status.substr(0, 3);
  // The code must be three digits followed by a space or the end: "200" and "200 OK" pass, "20"
  // and "2000" fail.
  if (code.size() != 3 || !allDigits(code) || (status.size() > 3 && status[3] != ' ')) {
    return core::Errorf("malformed HTTP status code %q", status.substr(0, status.find(' ')));
  }
  out.code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  return {};
}

}  // namespace

std::string httpResponseHead::Get(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (asciiEqualFold(key, name)) return value;
  }
  return {};
}

core::Result<httpResponseHead> readResponseHead(bufferedReader& r, size_t limit) {
  httpResponseHead head;
  size_t consumed = 0;
  bool first = true;
  std::string line;
  for (;;) {
    // Gather one line.
    line.clear();
    for (;;) {
      const std::span<const uint8_t> buffered = r.Peeked();
      const auto* begin = reinterpret_cast<const char*>(buffered.data());
      // Capping the view at what the limit leaves keeps `consumed` at or below `limit`, so this
      // subtraction cannot wrap.
      const std::string_view avail(begin, std::min(buffered.size(), limit - consumed));
      const size_t nl = avail.find('\n');
      const size_t take = nl == std::string_view::npos ? avail.size() : nl + 1;
      line.append(avail.substr(0, take));
      r.Discard(take);
      consumed += take;
      if (nl != std::string_view::npos) break;
      // Tested after the line feed, so a head whose empty line ends exactly at the limit is still
      // accepted.
      if (consumed == limit) return core::Errorf("response head exceeds %d bytes", limit);
      if (core::Error err = r.Fill()) {
        // An end before the first byte stays a plain EOF, which tells a connection closed without
        // an answer from a head cut short.
        return err == netSocket::ErrEOF() && consumed > 0 ? core::New("unexpected EOF") : err;
      }
    }
    line.pop_back();
    if (line.ends_with('\r')) line.pop_back();
    if (first) {
      if (core::Error err = parseStatusLine(line, head)) return err;
      first = false;
      continue;
    }
    if (line.empty()) return head;
    const size_t colon = line.find(':');
    // A space before the colon, an indented continuation line and an empty name all fail here.
    if (colon == std::string::npos || !validName(std::string_view(line).substr(0, colon))) {
      return core::Errorf("malformed MIME header line: %q", line);
    }
    head.headers.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
  }
}

}  // namespace rpc
