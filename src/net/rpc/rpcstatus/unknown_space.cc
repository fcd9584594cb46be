// The unknown spaces made on receipt, one object per name.
#include <map>
#include <memory>
#include <mutex>

#include "net/rpc/rpcstatus/rpcstatus.h"

namespace rpcstatus {
namespace {

struct UnknownSpaces {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<UnknownSpace>, std::less<>> byName;
};

// Never destroyed: statuses read during exit still point at their spaces.
UnknownSpaces& unknownSpaces() {
  static auto* spaces = new UnknownSpaces;
  return *spaces;
}

}  // namespace

const UnknownSpace& UnknownSpaceNamed(std::string_view name) {
  UnknownSpaces& spaces = unknownSpaces();
  std::lock_guard lock(spaces.mu);
  if (auto it = spaces.byName.find(name); it != spaces.byName.end()) return *it->second;
  // The names come from peers: past the limit they are not kept, so a peer
  // cannot make the table grow without end.
  if (spaces.byName.size() >= kMaxUnknownSpaces) name = std::string_view();
  auto& slot = spaces.byName[std::string(name)];
  if (slot == nullptr) slot = std::make_unique<UnknownSpace>(std::string(name));
  return *slot;
}

}  // namespace rpcstatus
