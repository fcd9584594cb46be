// Random texts from the system's cryptographically secure source.
#pragma once

#include <cstdint>
#include <string>

#include "core/replaceable.h"
#include "core/result.h"

namespace extrand {

// Draws an integer uniformly in [0, bound) (bound > 0). Replaceable so tests
// can fix the source or make it fail; the default reads the kernel's CSPRNG
// and rejects draws that would bias the result.
core::Replaceable<core::Result<int64_t>(int64_t bound)>& RandInt();

// One uniformly random 64-bit word from the kernel's CSPRNG, which the default
// of RandInt draws from. Replaceable so tests can feed it chosen words.
core::Replaceable<core::Result<uint64_t>()>& RandomWord();

// `size` characters of an alphabet without look-alike characters (no l, I, O,
// 0 or 1). A failed draw gives its error at once.
core::Result<std::string> CryptoString(int size);

}  // namespace extrand
