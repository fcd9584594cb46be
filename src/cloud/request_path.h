// Request paths built from outside identifiers: each identifier is
// percent-encoded as exactly one path segment and an empty one is refused, so
// text from outside cannot change what a request addresses.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/result.h"

namespace cloud {

// Every byte but A-Z a-z 0-9 - . _ ~ becomes "%XX" (upper-case hex).
std::string EscapeSegment(std::string_view text);

// `pattern` with its "{name}" placeholders replaced, in order, by the escaped
// `ids`. An empty identifier gives the INVALID_ARGUMENT error
// "empty <name> in request path", and "." or ".." the INVALID_ARGUMENT error
// "invalid <name> \"..\" in request path"; the count of placeholders and identifiers
// must match (a programming error otherwise).
core::Result<std::string> ExpandPath(std::string_view pattern, std::initializer_list<std::string_view> ids);

}  // namespace cloud
