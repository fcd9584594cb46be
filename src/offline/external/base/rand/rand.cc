// Cryptographically random texts.
#include "offline/external/base/rand/rand.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/format.h"

namespace extrand {
namespace {

// Builds random strings by drawing one alphabet index per character. CryptoString asks RandInt for
// each index, RandInt's default reduces 64-bit words from RandomWord to a number below the bound,
// and RandomWord's default reads the kernel with getrandom. Both layers can be replaced, and a
// failure at the bottom travels up as the error of the result.
constexpr std::string_view kAlphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
static_assert(kAlphabet.size() == 57);

core::Result<uint64_t> KernelWord() {
  uint64_t word;
  auto* p = reinterpret_cast<unsigned char*>(&word);
  size_t got = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked, so reading resumes
  // at `got` until the word is full.
  while (got < sizeof word) {
    ssize_t n = getrandom(p + got, sizeof word - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::New(core::Sprintf("reading random bytes: %s", std::strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  return word;
}

core::Result<int64_t> UniformBelow(int64_t bound) {
  // Checked before the cast and the modulo: zero would divide by zero, and a negative bound would
  // become a huge unsigned one.
  if (bound <= 0) return core::New("random bound must be positive");
  const uint64_t b = static_cast<uint64_t>(bound);
  // Largest multiple of b that fits: draws at or above it would bias the result.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % b;
  for (;;) {
    auto word = RandomWord()();
    if (!word.ok()) return word.error();
    // With b = 57, UINT64_MAX % b is 54, so the top 55 words are drawn again.
    if (*word < limit) return static_cast<int64_t>(*word % b);
  }
}

}  // namespace

core::Replaceable<core::Result<uint64_t>()>& RandomWord() {
  static auto* op = new core::Replaceable<core::Result<uint64_t>()>(KernelWord);
  return *op;
}

core::Replaceable<core::Result<int64_t>(int64_t)>& RandInt() {
  static auto* op = new core::Replaceable<core::Result<int64_t>(int64_t)>(UniformBelow);
  return *op;
}

core::Result<std::string> CryptoString(int size) {
  std::string out;
  // A negative size would convert to a huge unsigned reservation; as it is, it yields an empty
  // string.
  out.reserve(size > 0 ? size : 0);
  for (int i = 0; i < size; ++i) {
    auto index = RandInt()(static_cast<int64_t>(kAlphabet.size()));
    if (!index.ok()) return index.error();
    out += kAlphabet[static_cast<size_t>(*index)];
  }
  return out;
}

}  // namespace extrand
