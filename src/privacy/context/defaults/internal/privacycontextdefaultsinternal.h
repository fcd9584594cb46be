// The hook that the default-configuration setters call whenever they set the
// default origin product identifier, with the identifier and its source. Its
// default does nothing; a component that must follow the default product
// replaces it.
#pragma once

#include <cstdint>

#include "core/replaceable.h"

namespace privacy::context {
enum PrivacyContextDefaultConfig_Source : int;
}  // namespace privacy::context

namespace privacycontextdefaultsinternal {

using ProductIDChangeHook = core::Replaceable<void(int32_t productID,
                                                   privacy::context::PrivacyContextDefaultConfig_Source src)>;

ProductIDChangeHook& OnProductIDChange();

// Creates the hook with its no-op default.
void InitPrivacyContextDefaultsInternal();

}  // namespace privacycontextdefaultsinternal
