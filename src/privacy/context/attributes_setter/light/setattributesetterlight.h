// Writes the current job's setter hash into the attributes-setter record of a
// privacy context, after checking that the attribute it vouches for is
// present: the origin product, the semantic purpose and the processing
// purposes ("posi"). The privacy defaults call them on outgoing contexts.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace privacy::context {
class PrivacyContext;
}  // namespace privacy::context

namespace ptoken {
class PRequestContext;
}  // namespace ptoken

namespace setattributesetterlight {

// "ddt_set_product_id_setter_hash is disabled"; one process-wide value.
const core::Error& errDisabled();

// Replaces the record whole with one holding only field 1, the v1 hash.
core::Error SetProductIDAttributeSetter(privacy::context::PrivacyContext* pc);
// Writes field 7 (the v1 form) through the form below with rate 0.
core::Error SetSemanticPurposeAttributeSetter(privacy::context::PrivacyContext* pc);
// Writes field 11 (the v2 hash) when v2 is chosen for the rate and can be
// made, else field 7 (the v1 hash), clearing the other of the two.
core::Error SetSemanticPurposeAttributeSetterOnProtoWithParams(ptoken::PRequestContext& prc,
                                                               uint32_t hashV2SamplingRate);
// Sets field 8 to the v1 hash, keeping the record's other fields.
core::Error SetPosiSetter(privacy::context::PrivacyContext* pc);

}  // namespace setattributesetterlight
