// Debug-page handler tables and the form values of a request.
#include "base/help/handler_table.h"

#include <mutex>

#include "base/hooks/process_exit.h"
#include "core/encoding.h"

namespace help {
namespace {

// The first value of `key` among the "&"-separated pairs; pairs that do not
// decode are skipped.
std::optional<std::string> firstValue(std::string_view pairs, std::string_view key) {
  while (!pairs.empty()) {
    const size_t end = pairs.find('&');
    const std::string_view pair = pairs.substr(0, end);
    pairs = end == std::string_view::npos ? std::string_view() : pairs.substr(end + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::optional<std::string> name = core::PercentDecode(pair.substr(0, eq), /*plus_is_space=*/true);
    const std::optional<std::string> value = core::PercentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), /*plus_is_space=*/true);
    if (name && value && *name == key) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Request::FormValue(std::string_view key) const {
  if (std::optional<std::string> value = firstValue(form, key)) return value;
  return firstValue(query, key);
}

void HandlerTable::Handle(std::string pattern, HTTPHandler handler) {
  std::unique_lock lock(mu_);
  const std::string name = pattern;
  if (!handlers_.emplace(std::move(pattern), std::move(handler)).second) {
    hooks::Panic("http: multiple registrations for " + name);
  }
}

void HandlerTable::Handle(std::string pattern, PageHandler handler) {
  Handle(std::move(pattern), HTTPHandler([handler = std::move(handler)](Response& response, const Request&) {
           handler(response.body);
         }));
}

HTTPHandler HandlerTable::HTTPHandlerOf(std::string_view pattern) const {
  std::shared_lock lock(mu_);
  auto it = handlers_.find(pattern);
  return it == handlers_.end() ? HTTPHandler() : it->second;
}

PageHandler HandlerTable::Handler(std::string_view pattern) const {
  HTTPHandler handler = HTTPHandlerOf(pattern);
  if (!handler) return PageHandler();
  return [handler = std::move(handler)](std::string& page) {
    Response response;
    handler(response, Request{});
    page += response.body;
  };
}

HandlerTable& DefaultHandlers() {
  static auto* table = new HandlerTable;  // handlers may be looked up at exit too: never destroyed
  return *table;
}

void Handle(std::string path, PageHandler handler) { DefaultHandlers().Handle(std::move(path), std::move(handler)); }

void Handle(std::string path, HTTPHandler handler) { DefaultHandlers().Handle(std::move(path), std::move(handler)); }

PageHandler Handler(std::string_view path) { return DefaultHandlers().Handler(path); }

HTTPHandler HTTPHandlerOf(std::string_view path) { return DefaultHandlers().HTTPHandlerOf(path); }

std::vector<std::string> InternalRegisteredPatterns(const HandlerTable& table) {
  std::shared_lock lock(table.mu_);
  std::vector<std::string> patterns;
  patterns.reserve(table.handlers_.size());
  // The map keeps its keys in ascending byte order.
  for (const auto& entry : table.handlers_) patterns.push_back(entry.first);
  return patterns;
}

}  // namespace help
