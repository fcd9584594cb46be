// The holder's operations: each takes the holder's lock for its whole run.
#include "privacy/context/wrapper/wrapper.h"

#include <array>

#include "privacy/context/merge/compliancepolicymerge.h"
#include "privacy/context/merge/ddtmerge.h"
#include "privacy/context/merge/pcinternalmerge.h"
#include "privacy/context/wrapper/switches.h"

namespace wrapper {

// The holder's state for the operations of this file.
struct HolderAccess {
  // Take this lock before touching what pc returns; the accessor itself checks nothing.
  static std::mutex& mu(PrivacyContextWrapper& w) { return w.mu_; }
  // Gives the optional and not its content, so callers can tell "no context held" from "an empty
  // context held", and can replace the whole value.
  static std::optional<PrivacyContext>& pc(PrivacyContextWrapper& w) { return w.pc_; }
};

namespace {

using privacy::context::PolicyEvaluationResults;

// The held context, a new empty one stored first when none is held. The
// caller holds the lock.
PrivacyContext& heldContext(PrivacyContextWrapper& w) {
  std::optional<PrivacyContext>& pc = HolderAccess::pc(w);
  // The returned reference points into the optional, so it must not be used after the lock is
  // released, when a Put could replace the content.
  if (!pc) pc.emplace();
  return *pc;
}

// The counters that merging adds up, in the order they are added.
constexpr std::array<const char*, 8> kGenericCounters = {
    "policy_can_return_allowed_count",     "policy_can_return_denied_count",
    "policy_can_store_allowed_count",      "policy_can_store_denied_count",
    "aom_policy_can_return_allowed_count", "aom_policy_can_return_denied_count",
    "aom_policy_can_store_allowed_count",  "aom_policy_can_store_denied_count",
};

// Works through reflection so that one loop serves the whole table. A counter unset in `in` is
// skipped and does not become present in `held`. One set explicitly to 0 is added, so a held
// counter that was unset becomes a present 0.
void mergeGenericCounters(const PolicyEvaluationResults& in, PolicyEvaluationResults& held) {
  const auto* reflection = in.GetReflection();
  for (const char* name : kGenericCounters) {
    // FindFieldByName gives null for an unknown name, so every entry of the table must be a field
    // of this message, and a singular int64 one, as the calls below require.
    const auto* field = PolicyEvaluationResults::descriptor()->FindFieldByName(name);
    if (!reflection->HasField(in, field)) continue;
    // An unset held counter reads as 0: with 3 coming in, a held 4 becomes 7 and an unset one
    // becomes 3.
    reflection->SetInt64(&held, field, reflection->GetInt64(in, field) + reflection->GetInt64(held, field));
  }
}

}  // namespace

const core::ContextKey<Holder>& wrapperKey() {
  // One key object serves storing, lookup and the detach registration, and it is never destroyed.
  static const auto* const key = new core::ContextKey<Holder>("the request's privacy-context holder");
  return *key;
}

Holder New() { return std::make_shared<PrivacyContextWrapper>(); }

core::Context WithHolder(const core::Context& parent, Holder holder) {
  return core::WithValue(parent, wrapperKey(), std::move(holder));
}

Holder FromContext(const core::Context& ctx) {
  const Holder* holder = wrapperKey().Get(ctx);
  // Copies the shared pointer, so the caller keeps the holder alive even after the context is
  // gone.
  return holder ? *holder : nullptr;
}

std::optional<PrivacyContext> Get(PrivacyContextWrapper* w, int reason) {
  if (w == nullptr) return std::nullopt;
  std::lock_guard lock(HolderAccess::mu(*w));
  const std::optional<PrivacyContext>& pc = HolderAccess::pc(*w);
  if (!pc) return std::nullopt;
  // Convert reads the held context in place, so its result is built before the lock is released.
  return Convert(&*pc, reason);
}

std::pair<int32_t, bool> OriginAssociatedProductID(PrivacyContextWrapper* w) {
  if (w == nullptr) return {0, false};
  std::lock_guard lock(HolderAccess::mu(*w));
  const std::optional<PrivacyContext>& pc = HolderAccess::pc(*w);
  if (!pc || !pc->has_prequest()) return {0, false};
  // Value and presence are read under one lock, so they belong together: an explicit 0 gives (0,
  // true), an unset field (0, false).
  return {pc->prequest().origin_associated_product_id(), pc->prequest().has_origin_associated_product_id()};
}

void Put(PrivacyContextWrapper* w, const PrivacyContext* in) {
  if (w == nullptr) return;
  std::lock_guard lock(HolderAccess::mu(*w));
  // Replaces everything held, the identifier included, with no merging. After a null `in` reads
  // find an empty context, not an absent one.
  HolderAccess::pc(*w) = in ? *in : PrivacyContext();
}

void Update(PrivacyContextWrapper* w, const std::function<void(PrivacyContext&)>& fn) {
  if (w == nullptr) return;
  std::lock_guard lock(HolderAccess::mu(*w));
  // `fn` may change any part, so SetID's write-once rule does not bind it. If it throws, the lock
  // is released but the edits made so far stay.
  fn(heldContext(*w));
}

Holder Clone(PrivacyContextWrapper* w) {
  if (w == nullptr) return nullptr;
  Holder copy = New();
  // Only the source needs locking, as no other thread can see the new holder yet.
  std::lock_guard lock(HolderAccess::mu(*w));
  // Copies the optional as it is, so a holder without a context yields a clone without one.
  HolderAccess::pc(*copy) = HolderAccess::pc(*w);
  return copy;
}

void MergeDDT(PrivacyContextWrapper* w, const privacy::data_governance::attributes::DDTContext* in) {
  if (w == nullptr) return;
  std::lock_guard lock(HolderAccess::mu(*w));
  // mutable_ddt below creates the part, so it is present after the merge even when `in` is null
  // and none was held.
  PrivacyContext& pc = heldContext(*w);
  *pc.mutable_ddt() = ddtmerge::MergeDDTContext(in, pc.mutable_ddt());
}

void MergePRequest(PrivacyContextWrapper* w, const ptoken::PRequestContext* in, const PRequestMerge& merge) {
  if (w == nullptr) return;
  std::lock_guard lock(HolderAccess::mu(*w));
  // The callback runs with the lock held and must not call back into this holder. When no request
  // part is held it receives an empty message as `cur`, never a null.
  PrivacyContext& pc = heldContext(*w);
  *pc.mutable_prequest() = merge(in, *pc.mutable_prequest());
}

void MergeSOTMappings(PrivacyContextWrapper* w, const ptoken::SotMappings* in, const SotMerge& merge) {
  if (w == nullptr) return;
  std::lock_guard lock(HolderAccess::mu(*w));
  PrivacyContext& pc = heldContext(*w);
  // Unlike MergePRequest, a missing part reaches the callback as null. The result is complete
  // before mutable_sot creates the part, and the part is present afterwards even if the result is
  // empty.
  ptoken::SotMappings merged = merge(in, pc.has_sot() ? &pc.sot() : nullptr);
  *pc.mutable_sot() = std::move(merged);
}

void MergePolicyEvaluationResults(PrivacyContextWrapper* w, const PolicyEvaluationResults* in) {
  if (w == nullptr) return;
  std::lock_guard lock(HolderAccess::mu(*w));
  // Comes before the null test, so a null `in` still leaves a results part present, possibly
  // empty.
  PolicyEvaluationResults& held = *heldContext(*w).mutable_policy_evaluation_results();
  if (in == nullptr) return;
  mergeGenericCounters(*in, held);
  // The signal can only be switched on here: a false or unset one in `in` leaves a held true as it
  // is.
  if (IsPtracePropagationEnabled() && in->targeted_dravel_sampling_signal()) {
    held.set_targeted_dravel_sampling_signal(true);
  }
}

void MergePrivacyContextInternal(PrivacyContextWrapper* w, const privacy::context::PrivacyContextInternal* in) {
  if (w == nullptr) return;
  std::lock_guard lock(HolderAccess::mu(*w));
  PrivacyContext& pc = heldContext(*w);
  auto merged = pcinternalmerge::MergePrivacyContextInternal(in, pc.has_pc_internal() ? &pc.pc_internal() : nullptr);
  // A size of 0 means the merge left nothing set. The part is then removed, so has_pc_internal is
  // true only when there is content.
  if (merged && merged->ByteSizeLong() > 0) {
    *pc.mutable_pc_internal() = std::move(*merged);
  } else {
    pc.clear_pc_internal();
  }
}

void MergeCompliancePolicyContext(PrivacyContextWrapper* w, const privacy::context::CompliancePolicyContext* in) {
  if (w == nullptr) return;
  std::lock_guard lock(HolderAccess::mu(*w));
  // C++17 evaluates the right side of the assignment below first, so the presence test runs before
  // mutable_compliance_policy_context creates the part.
  PrivacyContext& pc = heldContext(*w);
  *pc.mutable_compliance_policy_context() = compliancepolicymerge::MergeCompliancePolicyContext(
      in, pc.has_compliance_policy_context() ? &pc.compliance_policy_context() : nullptr);
}

status::Status SetID(PrivacyContextWrapper* w, const privacy::context::PrivacyContextId& id) {
  // An absent holder is reported here, because silently dropping an identifier would look like
  // success to the caller.
  if (w == nullptr) {
    return status::New(status::kFailedPrecondition, "The PrivacyContextWrapper is nil, the ID cannot be set.");
  }
  std::lock_guard lock(HolderAccess::mu(*w));
  PrivacyContext& pc = heldContext(*w);
  // Test and store share one lock, so of two callers racing on a context without an identifier
  // exactly one succeeds. Presence is what counts: an identifier with no fields set also blocks a
  // second one.
  if (pc.has_id()) {
    return status::New(status::kAlreadyExists,
                       "The PrivacyContext already contains an ID, it cannot be over-written.");
  }
  *pc.mutable_id() = id;
  return status::Status();
}

std::pair<std::any, std::function<void()>> preserveHolder(const std::any& parent) {
  // The pointer form of any_cast gives null for another type instead of throwing. Returning
  // `parent` copies the shared pointer, so the detached context works on the same holder and sees
  // later merges. The null function means there is nothing to release.
  if (IsEnabled() && std::any_cast<Holder>(&parent) != nullptr) return {parent, nullptr};
  return {std::any(), nullptr};
}

}  // namespace wrapper
