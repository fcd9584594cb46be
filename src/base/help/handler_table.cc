// Debug-page handler tables and the form values of a request.
#include "base/help/handler_table.h"

#include <mutex>

#include "base/hooks/process_exit.h"
#include "core/ascii.h"
#include "core/encoding.h"
#include "core/format.h"

namespace help {
namespace {

// The first value of `key` among the "&"-separated pairs; pairs that do not
// decode are skipped.
std::optional<std::string> firstValue(std::string_view pairs, std::string_view key) {
  // Each turn cuts one pair off the front of `pairs`. For "a=1&&b=2" the turns see "a=1", an empty
  // pair that is skipped, and "b=2".
  while (!pairs.empty()) {
    const size_t end = pairs.find('&');
    const std::string_view pair = pairs.substr(0, end);
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the whole
    // remainder again and the loop would not end.
    pairs = end == std::string_view::npos ? std::string_view() : pairs.substr(end + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // The split comes before the decoding, so an escaped "&" or "=" stays part of its name or
    // value. Only the first "=" separates: "k=a=b" has the value "a=b", and a pair without "=" has
    // an empty value.
    const std::optional<std::string> name = core::PercentDecode(pair.substr(0, eq), /*plus_is_space=*/true);
    const std::optional<std::string> value = core::PercentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), /*plus_is_space=*/true);
    // The key is compared with the decoded name. After a pair that does not decode, a later pair
    // with the same key can still answer.
    if (name && value && *name == key) return value;
  }
  return std::nullopt;
}

// Headers whose values are never shown in a request's text form.
bool isCredentialHeader(std::string_view name) {
  for (std::string_view credential : {"Authorization", "Proxy-Authorization", "Cookie"}) {
    if (core::EqualsIgnoringAsciiCase(name, credential)) return true;
  }
  return false;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  // Headers are searched in the order received, so the first of several with one name wins.
  for (const auto& [key, value] : headers) {
    if (core::EqualsIgnoringAsciiCase(key, name)) return value;
  }
  return "";
}

void Request::Format(std::string& out, const core::FormatSpec& spec) const {
  // The map gathers repeated headers under one name and sorts the names in byte order. Names that
  // differ only in case stay separate entries.
  std::map<std::string, std::vector<std::string>> byName;
  for (const auto& [name, value] : headers) byName[name].push_back(isCredentialHeader(name) ? "REDACTED" : value);
  const bool named = spec.plus;
  out += named ? "{Method:" : "{";
  out += method;
  out += named ? " URL:" : " ";
  out += url;
  out += named ? " RemoteAddr:" : " ";
  out += remote_addr;
  out += named ? " Header:map[" : " map[";
  bool first = true;
  for (const auto& [name, values] : byName) {
    if (!first) out += ' ';
    first = false;
    out += core::Sprintf("%s:%v", name, values);
  }
  out += "]}";
}

std::optional<std::string> Request::FormValue(std::string_view key) const {
  // A key present in the form wins even when its value is empty: form "k=" with query "k=1" gives
  // "".
  if (std::optional<std::string> value = firstValue(form, key)) return value;
  return firstValue(query, key);
}

void HandlerTable::Handle(std::string pattern, HTTPHandler handler) {
  std::unique_lock lock(mu_);
  // Copied because `pattern` is moved into the map before the failure message needs it.
  const std::string name = pattern;
  // emplace does not replace an existing entry; its second result is false when the pattern is
  // already there.
  if (!handlers_.emplace(std::move(pattern), std::move(handler)).second) {
    hooks::Panic("http: multiple registrations for " + name);
  }
}

void HandlerTable::Handle(std::string pattern, PageHandler handler) {
  // The table stores one handler type, so a page handler is wrapped to write only the body. Naming
  // HTTPHandler explicitly selects the other overload, which does the locking and the duplicate
  // check.
  Handle(std::move(pattern), HTTPHandler([handler = std::move(handler)](Response& response, const Request&) {
           handler(response.body);
         }));
}

HTTPHandler HandlerTable::HTTPHandlerOf(std::string_view pattern) const {
  // The function returned is a copy, so the caller runs it after the lock is released and a
  // running handler does not hold up registrations.
  std::shared_lock lock(mu_);
  auto it = handlers_.find(pattern);
  return it == handlers_.end() ? HTTPHandler() : it->second;
}

PageHandler HandlerTable::Handler(std::string_view pattern) const {
  HTTPHandler handler = HTTPHandlerOf(pattern);
  // Tested before wrapping: the lambda below would make a non-empty function even around an empty
  // handler, and callers could no longer detect an unknown pattern.
  if (!handler) return PageHandler();
  return [handler = std::move(handler)](std::string& page) {
    Response response;
    // The handler sees a default request, a GET without query, form or headers. The status and
    // headers it sets are dropped; only the body is appended to the page.
    handler(response, Request{});
    page += response.body;
  };
}

// The table is built on the first call, so components can register during static initialisation
// whatever the order in which their files are initialised.
HandlerTable& DefaultHandlers() {
  static auto* table = new HandlerTable;  // handlers may be looked up at exit too: never destroyed
  return *table;
}

void Handle(std::string path, PageHandler handler) { DefaultHandlers().Handle(std::move(path), std::move(handler)); }

void Handle(std::string path, HTTPHandler handler) { DefaultHandlers().Handle(std::move(path), std::move(handler)); }

PageHandler Handler(std::string_view path) { return DefaultHandlers().Handler(path); }

HTTPHandler HTTPHandlerOf(std::string_view path) { return DefaultHandlers().HTTPHandlerOf(path); }

std::vector<std::string> InternalRegisteredPatterns(const HandlerTable& table) {
  // Held while the keys are copied, as a concurrent Handle could insert into the map during the
  // walk.
  std::shared_lock lock(table.mu_);
  std::vector<std::string> patterns;
  patterns.reserve(table.handlers_.size());
  // The map keeps its keys in ascending byte order.
  for (const auto& entry : table.handlers_) patterns.push_back(entry.first);
  return patterns;
}

}  // namespace help
