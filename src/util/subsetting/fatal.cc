// The end of the process on a broken invariant of the subsetting packages.
#include "util/subsetting/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace subset::internal {

void Fatal(const std::string& message) {
  std::fprintf(stderr, "FATAL: %s\n", message.c_str());
  std::abort();
}

}  // namespace subset::internal
