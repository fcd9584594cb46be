// The form of a new bucket's name, checked before the bucket is asked for.
#pragma once

#include <string>
#include <string_view>

namespace perm {

// Why the storage service would refuse `name` for a new bucket, or "" when
// its form is right: 3 to 63 characters (up to 222 when it holds dots, each
// dot-separated part at most 63); only lower-case letters, digits, "-", "_"
// and "."; a letter or digit first and last; not four dot-separated numbers
// (an IP address). Names the service reserves are left to it.
std::string BucketNameProblem(std::string_view name);

}  // namespace perm
