/*
 * Caches the gettid system call's result in a thread-local constant.
 */
#include "core/thread_id.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace core {

int64_t ThreadId() {
  thread_local const int64_t id = static_cast<int64_t>(syscall(SYS_gettid));
  return id;
}

}  // namespace core
