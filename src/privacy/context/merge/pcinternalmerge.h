// Merging the in-process part of a privacy context into the held one.
#pragma once

#include <optional>

namespace privacy::context {
class PrivacyContextInternal;
}  // namespace privacy::context

namespace pcinternalmerge {

// The merge of `in` into `cur`; either may be null. Absent when both are.
// A merged dark-launch evaluation that encodes to nothing is removed.
std::optional<privacy::context::PrivacyContextInternal> MergePrivacyContextInternal(
    const privacy::context::PrivacyContextInternal* in, const privacy::context::PrivacyContextInternal* cur);

}  // namespace pcinternalmerge
