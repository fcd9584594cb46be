// The holder of one request's privacy context, kept in the request's context:
// it hands out copies shaped by the reason of each read and folds what calls
// send back into the held context under one lock. The RPC core creates and
// attaches holders; every operation accepts an absent (null) holder and then
// does nothing and gives its zero result, except SetID.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"
#include "privacy/context/proto/privacy_context.pb.h"
#include "util/status/status.h"

namespace wrapper {

using privacy::context::PrivacyContext;

class PrivacyContextWrapper;
using Holder = std::shared_ptr<PrivacyContextWrapper>;

// The key under which a request context carries its holder.
const core::ContextKey<Holder>& wrapperKey();

// A new holder with no context.
Holder New();
// `parent` carrying `holder` under wrapperKey.
core::Context WithHolder(const core::Context& parent, Holder holder);
// The holder of `ctx`, or null when it carries none (a value of another kind
// under the key counts as none).
Holder FromContext(const core::Context& ctx);

// The copy of `pc` (null: absent) for `reason`, a number of
// PrivacyContext.Reason; absent for any other number. Never changes `pc`.
std::optional<PrivacyContext> Convert(const PrivacyContext* pc, int reason);

// Under the holder's lock: absent when no context is held, else Convert of it.
std::optional<PrivacyContext> Get(PrivacyContextWrapper* w, int reason);
// The held request part's origin_associated_product_id and its presence;
// (0, false) without a context or request part. An absent holder answers
// without locking.
std::pair<int32_t, bool> OriginAssociatedProductID(PrivacyContextWrapper* w);
// Stores a copy of `in`, or a new empty context when `in` is null.
void Put(PrivacyContextWrapper* w, const PrivacyContext* in);
// Runs `fn` on the held context (a new empty one when none is held) under
// the lock; `fn` must not call back into the holder.
void Update(PrivacyContextWrapper* w, const std::function<void(PrivacyContext&)>& fn);
// A new holder with a copy of the held context; null for an absent holder.
Holder Clone(PrivacyContextWrapper* w);

// The merges of a returned or received context's parts into the held one.
// `in` may be null. Each stores an empty context first when none is held.
void MergeDDT(PrivacyContextWrapper* w, const privacy::data_governance::attributes::DDTContext* in);
using PRequestMerge =
    std::function<ptoken::PRequestContext(const ptoken::PRequestContext* in, const ptoken::PRequestContext& cur)>;
void MergePRequest(PrivacyContextWrapper* w, const ptoken::PRequestContext* in, const PRequestMerge& merge);
using SotMerge = std::function<ptoken::SotMappings(const ptoken::SotMappings* in, const ptoken::SotMappings* cur)>;
void MergeSOTMappings(PrivacyContextWrapper* w, const ptoken::SotMappings* in, const SotMerge& merge);
// Adds the eight generic counters of `in`; with ddt_go_ptrace_propagation on,
// a true targeted_dravel_sampling_signal in `in` sets the held one.
void MergePolicyEvaluationResults(PrivacyContextWrapper* w, const privacy::context::PolicyEvaluationResults* in);
void MergePrivacyContextInternal(PrivacyContextWrapper* w, const privacy::context::PrivacyContextInternal* in);
void MergeCompliancePolicyContext(PrivacyContextWrapper* w, const privacy::context::CompliancePolicyContext* in);

// Stores a copy of `id` as the context's identifier. Code 9 on an absent
// holder, code 6 when an identifier is held already (nothing changes).
status::Status SetID(PrivacyContextWrapper* w, const privacy::context::PrivacyContextId& id);

// The detach preserver of wrapperKey: the parent's holder itself, while
// ddt_rpc_propagation is on and the value is a holder; nothing otherwise.
std::pair<std::any, std::function<void()>> preserveHolder(const std::any& parent);

// A request's privacy context with the lock that serialises every access.
class PrivacyContextWrapper {
 public:
  PrivacyContextWrapper() = default;
  PrivacyContextWrapper(const PrivacyContextWrapper&) = delete;
  PrivacyContextWrapper& operator=(const PrivacyContextWrapper&) = delete;

 private:
  friend struct HolderAccess;
  std::mutex mu_;                     // not re-entrant; held for every operation
  std::optional<PrivacyContext> pc_;  // guarded by mu_
};

}  // namespace wrapper
