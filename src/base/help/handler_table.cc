// The debug-page handler table.
#include "base/help/handler_table.h"

#include <map>
#include <mutex>

#include "base/hooks/process_exit.h"

namespace help {
namespace {

struct Table {
  std::mutex mu;
  std::map<std::string, PageHandler, std::less<>> handlers;
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

void Handle(std::string path, PageHandler handler) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  const std::string name = path;
  if (!t.handlers.emplace(std::move(path), std::move(handler)).second) {
    hooks::Panic("http: multiple registrations for " + name);
  }
}

PageHandler Handler(std::string_view path) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.handlers.find(path);
  return it == t.handlers.end() ? PageHandler() : it->second;
}

}  // namespace help
