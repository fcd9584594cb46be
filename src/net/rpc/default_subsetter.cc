// The default subsetter.
#include "net/rpc/default_subsetter.h"

#include "base/log/log.h"
#include "net/rpc/core_flags.h"

namespace rpc {

std::unique_ptr<subset::Subsetter> defaultSubsetter() {
  const std::string& algorithm = Flags().rpc_subsetting_algorithm;
  std::unique_ptr<subset::Subsetter> subsetter = subset::New(algorithm);
  // A name that gives no subsetter shows up as null. Fatalf ends the process, so callers need no
  // null check.
  if (!subsetter) logging::Fatalf("Unknown --rpc_subsetting_algorithm %q", algorithm);
  return subsetter;
}

}  // namespace rpc
