// Merging the compliance part of a privacy context into the held one: entries
// pair by account identifier, and at most one stays the authenticated user.
#pragma once

namespace privacy::context {
class CompliancePolicyContext;
}  // namespace privacy::context

namespace compliancepolicymerge {

// The merge of `in` into `cur`; either may be null. A new record: a copy of
// `cur` (or an empty one) with the incoming entries' present facts.
privacy::context::CompliancePolicyContext MergeCompliancePolicyContext(
    const privacy::context::CompliancePolicyContext* in, const privacy::context::CompliancePolicyContext* cur);

}  // namespace compliancepolicymerge
