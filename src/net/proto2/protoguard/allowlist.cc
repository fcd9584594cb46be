// The allowlist: the components of this tree that read generated messages
// through generic code, and the package set built from it.
#include <algorithm>
#include <vector>

#include "core/component.h"
#include "net/proto2/protoguard/protoguard.h"

namespace protoguard {
namespace {

constexpr AllowEntry kAllowlist[] = {
    // The text forms of the trace record and the trace configuration.
    {"perftools/tracing/proto", "perftools/tracing/trace/finish.cc", 2},
    {"perftools/tracing/proto", "perftools/tracing/tracesink/logfile.cc", 2},
    // Message-set items read and written through reflection: the trace log
    // entry's metadata and the debug log's request extensions.
    {"net/proto2/bridge/proto", "perftools/tracing/tracesink/logfile.cc", 1},
    {"net/proto2/bridge/proto", "frameworks/debug/marblot/coreutils/coreutils.cc", 1},
    // The privacy context's evaluation counters, added up by field name.
    {"privacy/context/proto", "privacy/context/wrapper/wrapper.cc", 1},
    // A peer's certificate digest, whose unknown fields are read.
    {"security/narv/l2/proto", "net/rpc/rpctypes/peer.cc", 1},
    // The asserted user in the text of a credentials error.
    {"security/credentials/proto", "security/credentials/creds/creds.cc", 2},
};

// Sorted digests of the entries' package paths.
std::vector<Hash>*& packageSet() {
  static std::vector<Hash>* set = nullptr;
  return set;
}

}  // namespace

std::span<const AllowEntry> Allowlist() { return kAllowlist; }

bool allowedByProtoPkg(const Hash& package) {
  const std::vector<Hash>* set = packageSet();
  return set != nullptr && std::binary_search(set->begin(), set->end(), package);
}

void InitProtoguard() {
  PRENDIX_COMPONENT_INIT("net/proto2/protoguard") {
    auto* set = new std::vector<Hash>;
    for (const AllowEntry& e : kAllowlist) set->push_back(Fnv1a128(e.package));
    std::sort(set->begin(), set->end());
    set->erase(std::unique(set->begin(), set->end()), set->end());
    packageSet() = set;
  };
}

}  // namespace protoguard
