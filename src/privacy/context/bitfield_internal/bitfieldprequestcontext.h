// The bitfield pair of the request attributes (bitfield_set 27,
// bitfield_value 26): setting one bit and merging another record's pair.
#pragma once

#include <memory>
#include <string_view>

namespace ptoken {
class PRequestContext;
}  // namespace ptoken

namespace bitfieldprequestcontext {

// Sets bit `index` (a privacy.context.BitfieldIndex) to `value` and returns
// `prc`; null stays null. Both fields are present afterwards, empty when
// nothing was set, even for a negative index.
ptoken::PRequestContext* SetBitfieldValue(ptoken::PRequestContext* prc, int index, bool value);

// Merges the source's pair into the destination's and returns the
// destination, which the caller owns. A source that is null or has no present
// bitfield_set returns `dest` unchanged, null included; otherwise a null
// destination becomes a new empty record. A destination without a present
// bitfield_set takes the source's two strings as they are (the mask plays no
// part); else the pairs merge under the mask (bitfieldinternal).
std::unique_ptr<ptoken::PRequestContext> MergeWithLogicalOrMask(const ptoken::PRequestContext* src,
                                                                std::unique_ptr<ptoken::PRequestContext> dest,
                                                                std::string_view logicalOrMask);

}  // namespace bitfieldprequestcontext
