// The message-set container (proto2.bridge.MessageSet) and the generic reads
// and writes of its extensions, with the one missing-extension error.
#pragma once

#include <memory>
#include <type_traits>

#include "core/error.h"
#include "core/result.h"
#include "net/proto2/bridge/proto/message_set.pb.h"

namespace proto2::bridge {

// Registers message_set.proto; call before any use of MessageSet. Generated
// from net/proto2/bridge/CMakeLists.txt.
void InitMessageSet();

}  // namespace proto2::bridge

namespace protolegacyextension {

// "proto: missing extension". One process-wide value: compare with == or
// core::Is to recognise it.
const core::Error& ErrMissing();

// True when `set` exists and holds the extension `id`. A null set holds none.
template <typename Id>
bool HasExtension(const proto2::bridge::MessageSet* set, const Id& id) {
  return set != nullptr && set->HasExtension(id);
}

// The extension `id` of `set`, or ErrMissing when the set is null or lacks it.
template <typename Id>
auto GetExtension(const proto2::bridge::MessageSet* set, const Id& id)
    -> core::Result<const std::remove_cvref_t<decltype(set->GetExtension(id))>*> {
  if (!HasExtension(set, id)) return ErrMissing();
  return &set->GetExtension(id);
}

// The extension `id` of `*set` for writing; an absent set is created first, so
// a holder carries no set until its first extension is written.
template <typename Id>
auto* MutableExtension(std::unique_ptr<proto2::bridge::MessageSet>& set, const Id& id) {
  if (set == nullptr) set = std::make_unique<proto2::bridge::MessageSet>();
  return set->MutableExtension(id);
}

}  // namespace protolegacyextension
