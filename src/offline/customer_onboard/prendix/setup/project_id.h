// The form of a Velmor Cloud project ID.
#pragma once

#include <string_view>

namespace prendix {

// Whether `id` is a project ID: 6 to 30 characters of lower-case letters,
// digits and "-", a letter first and no "-" last; or the older domain-scoped
// form "<domain>:<id>", the domain of lower-case letters, digits, "-" and ".".
bool IsProjectId(std::string_view id);

// The rule of IsProjectId, for messages.
inline constexpr char kProjectIdRule[] =
    "6 to 30 characters: lower-case letters, digits or \"-\", a letter first and no \"-\" last; or "
    "DOMAIN:ID, the domain of lower-case letters, digits, \"-\" or \".\"";

}  // namespace prendix
