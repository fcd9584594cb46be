// The server ID and the start time.
#include "net/rpc/server_identity.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "core/format.h"

namespace rpc {
namespace {

// Draws a 64-bit ID from replaceable random bytes, with the clock as fallback, and records a start
// time. Both values are plain globals without a lock, so the internal steps must finish before
// other threads read them; until then serverID() returns 0.
uint64_t drawnServerID = 0;
core::Time recordedStartTime;

core::Result<size_t> readKernelRandom(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    // getrandom may deliver fewer bytes than asked, so each pass continues after the bytes already
    // written.
    const ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::New(core::Sprintf("reading random bytes: %s", std::strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace

core::Replaceable<core::Result<size_t>(std::span<uint8_t>)>& CryptoRandomOp() {
  static auto* op = new core::Replaceable<core::Result<size_t>(std::span<uint8_t>)>(readKernelRandom);
  return *op;
}

uint64_t random64bits() {
  uint8_t bytes[8] = {};
  const core::Result<size_t> got = CryptoRandomOp()(bytes);
  if (!got.ok() || *got < sizeof bytes) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(core::Now().time_since_epoch()).count());
  }
  uint64_t value = 0;
  // The first byte ends up highest: 0x01 then 0x02 gives 0x0102 after two steps.
  for (uint8_t b : bytes) value = value << 8 | b;
  return value;
}

uint64_t serverID() { return drawnServerID; }
core::Time startTime() { return recordedStartTime; }

namespace internal {
void drawServerID() { drawnServerID = random64bits(); }
void recordStartTime() { recordedStartTime = core::Now(); }
}  // namespace internal

}  // namespace rpc
