// The bitfield pair of the default privacy configuration (bitfield_set 45,
// bitfield_value 43). The operations leave the `_source` companions to their
// callers.
#pragma once

#include "privacy/context/bitfield_internal/bitfieldinternal.h"

namespace privacy::context {
class PrivacyContextDefaultConfig;
}  // namespace privacy::context

namespace bitfieldprivacycontextdefaultconfig {

// Bit `index` (a privacy.context.BitfieldIndex): `ok` is whether it is set.
// A null configuration gives (false, false).
bitfieldinternal::Bit Value(const privacy::context::PrivacyContextDefaultConfig* config, int index);

// Sets bit `index` to `value` and returns `config`; null stays null. Both
// fields are present afterwards, even for a negative index.
privacy::context::PrivacyContextDefaultConfig* SetBitfieldValue(privacy::context::PrivacyContextDefaultConfig* config,
                                                                int index, bool value);

// Clears bit `index` where both strings reach its byte and returns `config`;
// null stays null. Both fields are present afterwards.
privacy::context::PrivacyContextDefaultConfig* ClearBitfieldValue(
    privacy::context::PrivacyContextDefaultConfig* config, int index);

}  // namespace bitfieldprivacycontextdefaultconfig
