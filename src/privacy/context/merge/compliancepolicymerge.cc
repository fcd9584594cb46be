// The compliance part's merge: each incoming entry's present facts go into the
// held entry of the same account, or into a new one.
#include "privacy/context/merge/compliancepolicymerge.h"

#include <optional>

#include "privacy/context/proto/compliance_policy_context.pb.h"

namespace compliancepolicymerge {
namespace {

using privacy::context::CompliancePolicyContext;
using Mapping = CompliancePolicyContext::AlduneMappings;

// The first entry of `r` for the account of `m`, appended when there is none.
Mapping& entryFor(CompliancePolicyContext& r, const Mapping& m) {
  for (Mapping& row : *r.mutable_aldune_mappings()) {
    if (row.aldune_id() == m.aldune_id()) return row;
  }
  Mapping* row = r.add_aldune_mappings();
  row->set_aldune_id(m.aldune_id());
  return *row;
}

}  // namespace

CompliancePolicyContext MergeCompliancePolicyContext(const CompliancePolicyContext* in,
                                                     const CompliancePolicyContext* cur) {
  CompliancePolicyContext r = cur ? *cur : CompliancePolicyContext();
  if (in == nullptr) return r;
  std::optional<int64_t> authenticated;
  for (const Mapping& m : in->aldune_mappings()) {
    Mapping& row = entryFor(r, m);
    if (m.has_sorvin_service_status()) row.set_sorvin_service_status(m.sorvin_service_status());
    if (m.has_is_authenticated_user()) {
      if (m.is_authenticated_user()) {
        row.set_is_authenticated_user(true);
        authenticated = row.aldune_id();
      } else {
        row.clear_is_authenticated_user();
      }
    }
    if (m.has_actor_context_key()) {
      if (m.actor_context_key() != 0) {
        row.set_actor_context_key(m.actor_context_key());
      } else {
        row.clear_actor_context_key();
      }
    }
    if (m.has_attribution_info()) {
      if (m.attribution_info().has_attribution_type() && m.attribution_info().attribution_type() != 0) {
        *row.mutable_attribution_info() = m.attribution_info();
      } else {
        row.clear_attribution_info();
      }
    }
  }
  // At most one account stays the authenticated user: the last one marked.
  if (authenticated) {
    for (Mapping& row : *r.mutable_aldune_mappings()) {
      if (row.aldune_id() != *authenticated) row.clear_is_authenticated_user();
    }
  }
  return r;
}

}  // namespace compliancepolicymerge
