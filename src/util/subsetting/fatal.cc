// The end of the process on a broken invariant of the subsetting packages:
// the fatal-message hook (the process log's FATAL record once it is
// installed), and an unrecoverable failure should the hook return.
#include "util/subsetting/fatal.h"

#include "base/hooks/fatal_message.h"
#include "base/hooks/process_exit.h"

namespace subset::internal {

void Fatal(const std::string& message) {
  hooks::FatalMessage()(message);
  hooks::Panic(message);
}

}  // namespace subset::internal
