// Merging the data-governance part (DDTContext) of a privacy context that
// comes back with a response or arrives with a request into the held one.
#pragma once

namespace privacy::data_governance::attributes {
class DDTContext;
}  // namespace privacy::data_governance::attributes

namespace privacy::context {
class PersonalIntelligenceHints;
}  // namespace privacy::context

namespace ddtmerge {

// The merge of `in` (incoming) into `cur` (held); either may be null. The
// result is a new record: it shares nothing with either input.
privacy::data_governance::attributes::DDTContext MergeDDTContext(
    const privacy::data_governance::attributes::DDTContext* in,
    const privacy::data_governance::attributes::DDTContext* cur);

// The bitwise OR of both bitsets (an absent record counts as 0), always
// present.
privacy::context::PersonalIntelligenceHints mergePersonalIntelligenceHints(
    const privacy::context::PersonalIntelligenceHints* a, const privacy::context::PersonalIntelligenceHints* b);

}  // namespace ddtmerge
