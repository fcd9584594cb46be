// The copies of a privacy context by reason, and the redacted parts.
#include "privacy/context/wrapper/wrapper.h"

#include "privacy/context/builders/builders.h"
#include "privacy/context/wrapper/switches.h"

namespace wrapper {
namespace {

using privacy::context::CompliancePolicyContext;
using privacy::context::PrivacyContextInternal;
using Reason = PrivacyContext;

// The SoT mappings without the account, customer, quillop and visitor
// identifiers; absent when no keyed row and no visitor remain.
std::optional<ptoken::SotMappings> redactedSot(const PrivacyContext& pc) {
  // Returning early keeps an absent part absent; reading pc.sot() would yield an empty default
  // message instead.
  if (!pc.has_sot()) return std::nullopt;
  // Works on a copy because the caller's context must stay unchanged.
  ptoken::SotMappings copy = pc.sot();
  for (auto& row : *copy.mutable_aldune_keyed_mappings()) row.clear_aldune_id();
  for (auto& row : *copy.mutable_customer_keyed_mappings()) row.clear_customer_id();
  for (auto& row : *copy.mutable_quillop_keyed_mappings()) row.clear_quillop_uid();
  if (copy.has_quenby_visitor()) copy.mutable_quenby_visitor()->clear_visitor_id();
  // The loops above clear fields but remove no rows, so this looks at what the source held. A part
  // with only ads_resolved_mapping is dropped here, while a customer row survives as an empty row.
  if (copy.aldune_keyed_mappings().empty() && copy.customer_keyed_mappings().empty() &&
      copy.quillop_keyed_mappings().empty() && !copy.has_quenby_visitor()) {
    return std::nullopt;
  }
  return copy;
}

// The compliance part with every account identifier cleared; absent when it
// has no row.
std::optional<CompliancePolicyContext> redactedCompliancePolicyContext(const PrivacyContext& pc) {
  if (!pc.has_compliance_policy_context() || pc.compliance_policy_context().aldune_mappings().empty()) {
    return std::nullopt;
  }
  CompliancePolicyContext copy = pc.compliance_policy_context();
  // Only the identifier goes; other fields of the row, such as is_authenticated_user, are kept.
  for (auto& row : *copy.mutable_aldune_mappings()) row.clear_aldune_id();
  return copy;
}

// A new internal record holding only a copy of the in-process markers; absent
// when there are none.
std::optional<PrivacyContextInternal> extractPcInternalWithInProcessMetadata(const PrivacyContext& pc) {
  if (!pc.has_pc_internal() || pc.pc_internal().in_process_metadata().empty()) return std::nullopt;
  const auto& list = pc.pc_internal().in_process_metadata();
  std::vector<privacy::context::InProcessMetadata> markers;
  // The repeated enum field is read as ints, so each is cast back for the builder's vector.
  for (int marker : list) markers.push_back(static_cast<privacy::context::InProcessMetadata>(marker));
  // Built from nothing rather than copied and trimmed, so other fields of pc_internal, such as
  // jls_flow_id, do not come along.
  return privacy::context::PrivacyContextInternalBuilder{.in_process_metadata = std::move(markers)}.Build();
}

// Copies the parts `pc` holds among ddt, prequest, id and pc_internal.
void copyCommonParts(const PrivacyContext& pc, PrivacyContext& out) {
  // Each part is guarded because mutable_ddt() and its like would make an absent part present.
  if (pc.has_ddt()) *out.mutable_ddt() = pc.ddt();
  if (pc.has_prequest()) *out.mutable_prequest() = pc.prequest();
  if (pc.has_id()) *out.mutable_id() = pc.id();
  if (pc.has_pc_internal()) *out.mutable_pc_internal() = pc.pc_internal();
}

// Must name the same four parts as copyCommonParts, as callers use it to decide whether that copy
// would be empty.
bool hasCommonParts(const PrivacyContext& pc) {
  return pc.has_ddt() || pc.has_prequest() || pc.has_id() || pc.has_pc_internal();
}

// The debugging tool's copy: ddt, prequest, pc_internal and an identifier
// holding only rand_lo (0 when the source has none).
PrivacyContext voskardCopy(const PrivacyContext& pc) {
  // The identifier is always written, so the result is never empty. Callers must test the source
  // first, or a context with nothing to show would give a copy holding just rand_lo 0.
  PrivacyContext out;
  if (pc.has_ddt()) *out.mutable_ddt() = pc.ddt();
  if (pc.has_prequest()) *out.mutable_prequest() = pc.prequest();
  if (pc.has_pc_internal()) *out.mutable_pc_internal() = pc.pc_internal();
  *out.mutable_id() = privacy::context::PrivacyContextIdBuilder{.rand_lo = pc.id().rand_lo()}.Build();
  return out;
}

// Always returns a value: a null context gives an empty copy. It starts from the whole context and
// removes parts, so a part added to the message later is forwarded unless it is cleared here.
std::optional<PrivacyContext> forwardCopy(const PrivacyContext* pc) {
  PrivacyContext out = pc ? *pc : PrivacyContext();
  out.clear_policy_evaluation_results();
  if (!IsCPCForwardPropagationEnabled()) out.clear_compliance_policy_context();
  return out;
}

// Starts empty and adds parts, the reverse of forwardCopy: a new part stays out until it is named
// here.
std::optional<PrivacyContext> backwardCopy(const PrivacyContext& pc) {
  PrivacyContext out;
  if (pc.has_ddt()) *out.mutable_ddt() = pc.ddt();
  if (pc.has_policy_evaluation_results() && IsEvaluationMultihopEnabled()) {
    *out.mutable_policy_evaluation_results() = pc.policy_evaluation_results();
  }
  if (pc.has_compliance_policy_context() && IsCPCBackwardPropagationEnabled()) {
    *out.mutable_compliance_policy_context() = pc.compliance_policy_context();
  }
  // Looks at the copy rather than the source, so a part held back by its switch counts as absent.
  // Compliance data alone with its switch off gives no copy.
  if (!out.has_ddt() && !out.has_policy_evaluation_results() && !out.has_compliance_policy_context()) {
    return std::nullopt;
  }
  return out;
}

// Keeps the common parts and the evaluation results as they are; only the SoT mappings and the
// compliance part go through redaction.
std::optional<PrivacyContext> redactedCopy(const PrivacyContext& pc) {
  PrivacyContext out;
  copyCommonParts(pc, out);
  if (pc.has_policy_evaluation_results()) *out.mutable_policy_evaluation_results() = pc.policy_evaluation_results();
  if (auto sot = redactedSot(pc)) *out.mutable_sot() = std::move(*sot);
  if (IsCPCForwardPropagationEnabled()) {
    // The helper also returns nothing when the part has no rows, so an empty compliance part is
    // not carried over.
    if (auto cpc = redactedCompliancePolicyContext(pc)) *out.mutable_compliance_policy_context() = std::move(*cpc);
  }
  // Tested on the copy because redaction can drop a part the source had, such as a SoT with only
  // an ads mapping.
  if (!hasCommonParts(out) && !out.has_policy_evaluation_results() && !out.has_sot() &&
      !out.has_compliance_policy_context()) {
    return std::nullopt;
  }
  return out;
}

// Takes the identifier whole, both halves, but reduces pc_internal to its in-process markers.
std::optional<PrivacyContext> prequestCopy(const PrivacyContext& pc) {
  PrivacyContext out;
  if (pc.has_prequest()) *out.mutable_prequest() = pc.prequest();
  if (pc.has_id()) *out.mutable_id() = pc.id();
  if (auto internal = extractPcInternalWithInProcessMetadata(pc)) *out.mutable_pc_internal() = std::move(*internal);
  // A source whose pc_internal has no markers, and which has no prequest or id, ends here.
  if (!out.has_prequest() && !out.has_id() && !out.has_pc_internal()) return std::nullopt;
  return out;
}

// Unlike redactedCopy, keeps the SoT and compliance identifiers, and leaves out the evaluation
// results.
std::optional<PrivacyContext> enforcementCopy(const PrivacyContext& pc) {
  PrivacyContext out;
  copyCommonParts(pc, out);
  if (pc.has_sot()) *out.mutable_sot() = pc.sot();
  if (pc.has_compliance_policy_context() && IsCPCForwardPropagationEnabled()) {
    *out.mutable_compliance_policy_context() = pc.compliance_policy_context();
  }
  if (!hasCommonParts(out) && !out.has_sot() && !out.has_compliance_policy_context()) return std::nullopt;
  return out;
}

}  // namespace

// Dispatches on the reason. An absent result means there was nothing to give for that reason,
// which callers must tell apart from an empty context.
std::optional<PrivacyContext> Convert(const PrivacyContext* pc, int reason) {
  // These two reasons come before the null check because they answer a missing context with an
  // empty one.
  if (reason == Reason::FORWARD_PROPAGATION_REASON) return forwardCopy(pc);
  if (reason == Reason::SUT_DEBUG_REASON) return pc ? *pc : PrivacyContext();
  if (pc == nullptr) return std::nullopt;
  PrivacyContext out;
  switch (reason) {
    case Reason::OTHER_REASON:
      // Tested first so that the copy below is known to hold at least one part.
      if (!hasCommonParts(*pc)) return std::nullopt;
      copyCommonParts(*pc, out);
      return out;
    case Reason::BACKWARD_PROPAGATION_REASON:
      return backwardCopy(*pc);
    case Reason::USER_ACTION_GET_SOT:
      if (!pc->has_sot()) return std::nullopt;
      *out.mutable_sot() = pc->sot();
      return out;
    case Reason::VOSKARD_GET:
      // The check has to be on the source, as voskardCopy adds an identifier even when there is
      // none.
      if (!hasCommonParts(*pc)) return std::nullopt;
      return voskardCopy(*pc);
    case Reason::GET_REDACTED_REASON:
      return redactedCopy(*pc);
    case Reason::GET_PREQUEST_REASON:
      return prequestCopy(*pc);
    case Reason::PTOKEN_ENFORCEMENT_REASON:
      return enforcementCopy(*pc);
    case Reason::GET_POLICY_EVALUTION_RESULT_REASON:
      if (!pc->has_policy_evaluation_results()) return std::nullopt;
      *out.mutable_policy_evaluation_results() = pc->policy_evaluation_results();
      return out;
    case Reason::VOSKARD_GET_WITH_REDACTED_SOT: {
      // Tests the SoT before redaction. A context with only an ads mapping passes, then loses its
      // SoT in redactedSot and yields just an identifier with rand_lo 0.
      if (!hasCommonParts(*pc) && !pc->has_sot()) return std::nullopt;
      out = voskardCopy(*pc);
      if (auto sot = redactedSot(*pc)) *out.mutable_sot() = std::move(*sot);
      return out;
    }
    case Reason::GET_PC_INTERNAL_REASON:
      if (!pc->has_pc_internal()) return std::nullopt;
      *out.mutable_pc_internal() = pc->pc_internal();
      return out;
    case Reason::GET_COMPLIANCE_POLICY_REASON:
      if (!pc->has_compliance_policy_context()) return std::nullopt;
      *out.mutable_compliance_policy_context() = pc->compliance_policy_context();
      return out;
    // The reason is a plain int, so values outside the enum, such as 13 or -1, can arrive and give
    // no copy.
    default:
      return std::nullopt;
  }
}

}  // namespace wrapper
