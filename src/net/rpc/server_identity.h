// Process-wide values of the RPC core drawn at start-up: the process's server
// ID, carried by every response header it sends, and the start time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/clock.h"
#include "core/replaceable.h"
#include "core/result.h"

namespace rpc {

// Fills `out` from the operating system's cryptographically secure random
// source; answers how many bytes it wrote. Replaceable so tests fix or fail it.
core::Replaceable<core::Result<size_t>(std::span<uint8_t> out)>& CryptoRandomOp();

// 8 bytes of CryptoRandomOp, big-endian; the current time in nanoseconds since
// the Unix epoch when the read fails or is short. Never fails.
uint64_t random64bits();

// Drawn once by the core's start-up (random64bits).
uint64_t serverID();
// Recorded once by the core's start-up.
core::Time startTime();

namespace internal {
// The start-up steps that make them.
void drawServerID();
void recordStartTime();
}  // namespace internal

}  // namespace rpc
