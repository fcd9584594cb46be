// The stats tag context of one call: who originated and made the call, which
// method it calls, and its stats tags in tracking-tag form (each tag the byte
// 0x02, the key, the byte 0x03 and the value). A handle never changes once
// made; an absent handle (default-constructed) reads as empty everywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/hooks/contextkey.h"
#include "core/context.h"
#include "net/rpc/numora-context.pb.h"
#include "stats/numora/numora.h"
#include "stats/numora/proto/tag_set.pb.h"

namespace numora {

// Reports a fault in a tracking tag (the text is formatted already).
using Warningf = std::function<void(const std::string& message)>;

class Handle {
 public:
  // The absent handle.
  Handle() = default;
  Handle(std::string originator, std::string caller, std::string method, std::string incomingMethod,
         std::string userTrackingTag, std::string rpcTrackingTag,
         std::shared_ptr<const rpc::NumoraContext> proto);

  explicit operator bool() const { return fields_ != nullptr; }

  const std::string& Originator() const;
  const std::string& Caller() const;
  const std::string& Method() const;
  const std::string& IncomingMethod() const;
  // The handle's own tags as given.
  const std::string& InternalTagString() const;

  // The own tags (or the message's tags when there are none), empty values
  // left out, in the order of the tracking tag.
  std::vector<Tag> Tags() const;
  // One tag value by key ID; the four names answer their fields.
  std::string TagValue(int keyID) const;
  // The stats context to send with an outgoing call, or null.
  std::shared_ptr<const rpc::NumoraContext> Proto() const;
  // The propagated tags in export form, at most 4096 bytes of keys and values;
  // nullopt when there is nothing to export.
  std::optional<stats_numora::TagSetProto> TagSetProto(bool excludePii) const;
  // The criticality read from the "cidc" tags, and whether one read.
  std::pair<int64_t, bool> InternalCriticalityFromTags() const;

 private:
  struct Fields {
    std::string originator, caller, method, incomingMethod, userTrackingTag, rpcTrackingTag;
    std::shared_ptr<const rpc::NumoraContext> proto;
  };
  std::string trackingTag() const;
  std::pair<int64_t, bool> criticalityFromTag(std::string_view key, std::string_view val) const;

  std::shared_ptr<const Fields> fields_;
};

// The stats context key; contexts that answer it themselves (a call's)
// match it by identity.
const contextkey::Key<Handle>& contextKey();
// `parent` with `handle` stored under the stats context key.
core::Context NewContext(const core::Context& parent, Handle handle);
// The handle a context holds, and whether it holds one.
std::pair<Handle, bool> FromContext(const core::Context& ctx);

// The tags of a tracking tag, empty values dropped.
std::optional<std::vector<Tag>> ParseTrackingTag(std::string_view trackingTag, const Warningf& warningf);

// The process log's WARNING writer.
const Warningf& warningWriter();

// The internals of the tracking-tag form, for the component and its tests.
std::optional<std::vector<Tag>> parseTrackingTag(std::string_view trackingTag, const Warningf& warningf,
                                                 bool keepEmptyValues);
void parseTrackingTagCallback(std::string_view trackingTag, const Warningf& warningf,
                              const std::function<void(int count)>& countCallback,
                              const std::function<bool(std::string key, std::string value)>& parseTagCallback);
// (newKey, newValue, ok): the pair cleaned, rejected when the key is empty.
std::tuple<std::string, std::string, bool> trySanitizeKeyValue(std::string_view key, std::string_view value,
                                                               bool allowEmptyValue);
void copyToBuffer(std::string_view key, std::string_view val, std::string& buf);
// (trackingTag, layerLocalTrackingTag) to pass on.
std::pair<std::string, std::string> tagsForPropagation(std::string_view rpcTrackingTag,
                                                       std::string_view userTrackingTag);

namespace internal {
// Start-up: the key alphabet with the context key's preserver.
void InitKeyAlphabetAndPreserver();
// Whether the two expressions of the tag cleaning were compiled (by their
// first use).
bool ExpressionsCompiled();
}  // namespace internal

}  // namespace numora
