// The request-attribute forms over bitfieldinternal.
#include "privacy/context/bitfield_internal/bitfieldprequestcontext.h"

#include "privacy/context/bitfield_internal/bitfieldinternal.h"
#include "privacy/ptoken/public/core/request_context.pb.h"

namespace bitfieldprequestcontext {

using ptoken::PRequestContext;

PRequestContext* SetBitfieldValue(PRequestContext* prc, int index, bool value) {
  if (prc == nullptr) return nullptr;
  // Works in place on the record's own strings, so nothing has to be copied back.
  bitfieldinternal::SetBitfield(*prc->mutable_bitfield_set(), *prc->mutable_bitfield_value(), index, value);
  return prc;
}

std::unique_ptr<PRequestContext> MergeWithLogicalOrMask(const PRequestContext* src,
                                                        std::unique_ptr<PRequestContext> dest,
                                                        std::string_view logicalOrMask) {
  // Tests presence, not content: a source whose set string is present but empty goes on and can
  // still create a destination.
  if (src == nullptr || !src->has_bitfield_set()) return dest;
  if (dest == nullptr) dest = std::make_unique<PRequestContext>();
  // Merging here would give another result. With source 01/01, a leftover destination value of 02
  // and mask 02, the merge would yield value 03, while the copy yields 01 and discards the
  // leftover.
  if (!dest->has_bitfield_set()) {
    dest->set_bitfield_set(src->bitfield_set());
    dest->set_bitfield_value(src->bitfield_value());
    return dest;
  }
  bitfieldinternal::MergeBitfieldWithLogicalOrMask(src->bitfield_set(), src->bitfield_value(),
                                                   *dest->mutable_bitfield_set(), *dest->mutable_bitfield_value(),
                                                   logicalOrMask);
  return dest;
}

}  // namespace bitfieldprequestcontext
