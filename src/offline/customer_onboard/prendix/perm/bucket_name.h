// The storage service's rule for the form of a new bucket's name, checked
// where a name is typed or given, before the service would refuse it.
#pragma once

#include <string>
#include <string_view>

namespace perm {

// Why `name` cannot name a new bucket ("it must begin and end with a letter or
// a digit"), or "" when its form is one the service takes. Only the form:
// whether the name is free is the service's to say.
std::string BucketNameProblem(std::string_view name);

}  // namespace perm
