// The tag holder shared by every context derived from one tagging.
#include "base/hooks/protocol_tag.h"

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <mutex>

namespace hooks {
namespace {

// Passes a one-shot tag through contexts. They carry a shared pointer to one mutable holder, so
// taking the tag through one context clears it for all that share the holder, and tagging again
// refills it. The mutex makes take-and-clear one step, so of several racing connections a single
// one gets the tag.
struct SecureProtocolTagWrapper {
  int tag;
  std::mutex mu;
};
using Holder = std::shared_ptr<SecureProtocolTagWrapper>;

const core::ContextKey<Holder>& TagKey() {
  static const auto* key = new core::ContextKey<Holder>("protocol tag");
  return *key;
}

}  // namespace

core::Context TagContextWithProtocolIDIfUnset(const core::Context& ctx, int protocol) {
  if (const Holder* holder = TagKey().Get(ctx); holder != nullptr && *holder) {
    std::lock_guard lock((*holder)->mu);
    if ((*holder)->tag == kNoProtocolTag) (*holder)->tag = protocol;
    return ctx;
  }
  auto holder = std::make_shared<SecureProtocolTagWrapper>();
  holder->tag = protocol;
  // The parent stays untagged; only contexts derived from the result see this holder.
  return core::WithValue(ctx, TagKey(), holder);
}

int TakeProtocolTag(const core::Context& ctx) {
  const Holder* holder = TagKey().Get(ctx);
  if (holder == nullptr || !*holder) return kNoProtocolTag;
  std::lock_guard lock((*holder)->mu);
  const int tag = (*holder)->tag;
  (*holder)->tag = kNoProtocolTag;
  return tag;
}

void ApplyProtocolTag(const core::Context& ctx, int fd) {
  // A 32-bit type, so the option call below passes four bytes.
  const int32_t tag = TakeProtocolTag(ctx);
  if (tag == kNoProtocolTag) return;
  // Refused by kernels without the option; the connection works all the same.
  (void)setsockopt(fd, SOL_SOCKET, kProtocolTagSocketOption, &tag, sizeof tag);
}

}  // namespace hooks
