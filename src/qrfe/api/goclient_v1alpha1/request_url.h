// The request URL of a call: the path template resolved against the base path,
// the query in form encoding, and the reserved expansion of the resource name.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace goclient_v1alpha1 {

using UrlParams = std::map<std::string, std::vector<std::string>>;

// Resolves a relative reference without scheme, authority or leading "/"
// against `base` by the rules of RFC 3986: the last segment of the base path
// is replaced, dot segments are removed, the base's query and fragment dropped.
std::string ResolveReference(std::string_view base, std::string_view reference);

// "k=v&k2=v2" with keys in ascending order, each key and value form-encoded.
std::string EncodeQuery(const UrlParams& params);

// Reserved expansion of one variable: unreserved and reserved characters of
// RFC 3986 stay, every other byte becomes "%" and two upper-case hex digits.
// "?" and "#" are written as %3F and %23 too, so that a value can never end
// the path and start a query or fragment of its own.
std::string ExpandReserved(std::string_view value);

// Refuses an appliance resource name that is empty or has a segment that is
// empty, "." or "..": such a name would address another resource once the
// path is normalised.
core::Error CheckApplianceName(std::string_view name);

}  // namespace goclient_v1alpha1
