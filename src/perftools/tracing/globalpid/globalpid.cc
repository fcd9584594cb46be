// The process identifier, computed once under a once-only guard.
#include "perftools/tracing/globalpid/globalpid.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>

#include "base/log/log.h"
#include "base/log/log_init.h"
#include "base/velmor/init.h"
#include "core/clock.h"
#include "core/component.h"
#include "net/util/localip/localip.h"
#include "util/hash/hash.h"

namespace globalpid {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

timespec now() {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(core::Now().time_since_epoch()).count();
  int64_t sec = ns / kSecond, nsec = ns % kSecond;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder: -1 ns
  // becomes second -1 with 999,999,999 ns, keeping tv_nsec in range.
  if (nsec < 0) nsec += kSecond, --sec;
  return timespec{static_cast<time_t>(sec), static_cast<long>(nsec)};
}

uint64_t computeOnce() {
  if (!velmor::Initialized()) logging::Fatal("globalpid.Get called before velmor.Init");
  const core::Result<std::string> host = localip::HostnameOp()();
  if (!host.ok()) logging::Fatal(host.error());
  // 0 is not a valid identifier, so a zero hash is retried with a fresh clock reading, which
  // changes the seed.
  uint64_t id = 0;
  while (id == 0) id = compute(*host, now(), static_cast<uint64_t>(getpid()));
  return id;
}

}  // namespace

uint64_t compute(std::string_view hostname, const timespec& t, uint64_t pid) {
  uint64_t a = static_cast<uint64_t>(t.tv_sec);
  uint64_t b = pid;
  // The seconds are folded in as well, making this the full nanosecond count since the epoch;
  // unsigned arithmetic wraps instead of overflowing.
  uint64_t c = static_cast<uint64_t>(t.tv_sec) * kSecond + static_cast<uint64_t>(t.tv_nsec);
  hash::mix64(a, b, c);
  return hash::Hash64BytesWithSeed(hostname, c);
}

uint64_t Get() {
  static std::once_flag once;
  static uint64_t id = 0;
  // Concurrent first callers wait here until the value is stored, so all of them return the same
  // identifier.
  std::call_once(once, [] { id = computeOnce(); });
  return id;
}

void InitGlobalpid() {
  PRENDIX_COMPONENT_INIT("perftools/tracing/globalpid") {
    velmor::InitVelmor();
    logging::InitLog();
    hash::InitHash();
  };
}

}  // namespace globalpid
