// The canonical space and the process-wide registry of code spaces.
#include "util/status/space.h"

#include <algorithm>
#include <map>
#include <shared_mutex>

#include "base/hooks/process_exit.h"
#include "core/ascii.h"
#include "util/status/status.h"

namespace status {
namespace {

class CanonicalSpaceImpl final : public NetSpace {
 public:
  Code CanonicalCode(const Status& status) const override {
    if (!status.IsCanonicalSpace()) return kUnknown;
    return IsCanonicalCode(status.code()) ? status.code() : kUnknown;
  }
  // The enumeration name in lower case ("not_found"); a code without a name
  // gives the digits of the whole code.
  std::string CodeText(Code code) const override {
    if (code == kOk) return "OK";
    if (!IsCanonicalCode(code)) return std::to_string(code);
    return core::AsciiLower(CodeString(code));
  }
  std::string Name() const override { return std::string(kCanonicalSpaceName); }
  bool Timeout(const Status& status) const override { return status.code() == kDeadlineExceeded; }
  bool Temporary(const Status& status) const override { return status.code() == kUnavailable; }
};

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, const Space*, std::less<>> spaces;
};

Registry& Spaces() {
  static Registry* registry = new Registry();  // never destroyed: read during exit
  return *registry;
}

}  // namespace

const NetSpace& CanonicalSpace() {
  // Never destroyed, like the registry that points at it: exit hooks and
  // static destructors still classify errors.
  static const auto* space = new CanonicalSpaceImpl();
  return *space;
}

void RegisterSpace(const Space& space) {
  std::string name = space.Name();  // asked before any lock is taken
  Registry& registry = Spaces();
  std::unique_lock lock(registry.mu);
  if (registry.spaces.contains(name)) {
    lock.unlock();
    hooks::Panic("util/task/go/status: duplicate RegisterSpace: " + name);
  }
  registry.spaces.emplace(std::move(name), &space);
}

const Space* FindSpace(std::string_view name) {
  Registry& registry = Spaces();
  std::shared_lock lock(registry.mu);
  auto it = registry.spaces.find(name);
  return it == registry.spaces.end() ? nullptr : it->second;
}

const Space& MustFindSpace(std::string_view name) {
  const Space* space = FindSpace(name);
  if (space == nullptr) hooks::Panic("util/task/go/status: unknown status space: " + std::string(name));
  return *space;
}

}  // namespace status
