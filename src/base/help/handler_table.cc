// The debug-page handler table and the form values of a request.
#include "base/help/handler_table.h"

#include <map>
#include <mutex>

#include "base/hooks/process_exit.h"

namespace help {
namespace {

struct Table {
  std::mutex mu;
  std::map<std::string, HTTPHandler, std::less<>> handlers;
};

Table& table() {
  static Table t;
  return t;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "+" and "%XX"; nullopt for a malformed escape.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else if (i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The first value of `key` among the "&"-separated pairs; pairs that do not
// decode are skipped.
std::optional<std::string> firstValue(std::string_view pairs, std::string_view key) {
  while (!pairs.empty()) {
    const size_t end = pairs.find('&');
    const std::string_view pair = pairs.substr(0, end);
    pairs = end == std::string_view::npos ? std::string_view() : pairs.substr(end + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::optional<std::string> name = unescape(pair.substr(0, eq));
    const std::optional<std::string> value =
        unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (name && value && *name == key) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Request::FormValue(std::string_view key) const {
  if (std::optional<std::string> value = firstValue(form, key)) return value;
  return firstValue(query, key);
}

void Handle(std::string path, HTTPHandler handler) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  const std::string name = path;
  if (!t.handlers.emplace(std::move(path), std::move(handler)).second) {
    hooks::Panic("http: multiple registrations for " + name);
  }
}

void Handle(std::string path, PageHandler handler) {
  Handle(std::move(path), HTTPHandler([handler = std::move(handler)](Response& response, const Request&) {
           handler(response.body);
         }));
}

HTTPHandler HTTPHandlerOf(std::string_view path) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.handlers.find(path);
  return it == t.handlers.end() ? HTTPHandler() : it->second;
}

PageHandler Handler(std::string_view path) {
  HTTPHandler handler = HTTPHandlerOf(path);
  if (!handler) return PageHandler();
  return [handler = std::move(handler)](std::string& page) {
    Response response;
    handler(response, Request{});
    page += response.body;
  };
}

}  // namespace help
