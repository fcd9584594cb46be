// The unknown spaces made on receipt, one object per name, and the names kept
// by statuses of the shared space past the limit.
#include <map>
#include <memory>
#include <mutex>

#include "net/rpc/rpcstatus/error_details_ext.pb.h"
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

// Past the limit: no name is kept in the space, each status keeps its own.
const UnknownSpace& sharedSpace() {
  static const auto* shared = new UnknownSpace("");
  return *shared;
}

}  // namespace

const UnknownSpace& UnknownSpaceNamed(std::string_view name) {
  UnknownSpaces& spaces = unknownSpaces();
  std::lock_guard lock(spaces.mu);
  if (auto it = spaces.byName.find(name); it != spaces.byName.end()) return *it->second;
  // The names come from peers: past the limit they are not kept, so a peer
  // cannot make the table grow without end.
  if (spaces.byName.size() >= kMaxUnknownSpaces) return sharedSpace();
  auto& slot = spaces.byName[std::string(name)];
  slot = std::make_unique<UnknownSpace>(std::string(name));
  return *slot;
}

namespace internal {

size_t unknownSpaceNamesKeptForTest() {
  UnknownSpaces& spaces = unknownSpaces();
  std::lock_guard lock(spaces.mu);
  return spaces.byName.size();
}

}  // namespace internal

std::string UnknownSpace::NameOf(const status::Status& st) const {
  if (this != &sharedSpace()) return name_;
  auto kept = st.GetExtension(velmor::rpc::unknown_space_name_ext);
  return kept.ok() ? (*kept)->name() : std::string();
}

void KeepUnknownSpaceName(status::Status& st, std::string_view name) {
  if (st.space() != &sharedSpace()) return;
  velmor::rpc::UnknownSpaceName kept;
  kept.set_name(std::string(name));
  (void)st.SetExtension(velmor::rpc::unknown_space_name_ext, kept);
}

void DropUnknownSpaceName(proto2::bridge::MessageSet& set) {
  set.ClearExtension(velmor::rpc::unknown_space_name_ext);
}

}  // namespace rpcstatus
