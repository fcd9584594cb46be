// Which job set a request attribute: the setter flags, the current job's
// resource identifier (GURI) with its two once-only hashes, and the typed
// 64-bit hash of any resource identifier. The privacy defaults hash a
// configured source pipeline with Hash; the light setters write the
// current-job hashes into outgoing contexts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace attributesetterutils {

inline constexpr char maskChar = '%';
// The modulus of the v2 sampling of the light setters, and its rate for the
// semantic-purpose setter.
inline constexpr int HashV2SamplingMaxValue = 1000;
inline constexpr int SemanticPurposeSetterHashV2SamplingRate = 0;

// The typed hash layout: with an owner, bits 0-27 come from the owner's
// fingerprint and bits 28-51 from the identifier's; without one, bits 0-51
// from the identifier's and bit 59 is set. The setter type fills bits 52-58.
inline constexpr uint64_t ownerMask = 0x0FFFFFFF;
inline constexpr uint64_t guriMask = 0x000FFFFFF0000000;
inline constexpr uint64_t guriOnlyMask = 0x000FFFFFFFFFFFFF;
inline constexpr uint64_t noOwnerEncodedMask = 0x0800000000000000;
inline constexpr int setterTypeShift = 52;
// No hash could be made.
inline constexpr uint64_t invalidHash = ~uint64_t{0};
static_assert((ownerMask & guriMask) == 0 && (ownerMask | guriMask) == guriOnlyMask);
static_assert((uint64_t{127} << setterTypeShift & (guriOnlyMask | noOwnerEncodedMask)) == 0);

// The values of the four setter flags.
bool IsEnabled();
bool IsEnabledSemanticPurpose();
bool IsEnabledPosi();
bool HashV2Disabled();

// The current job's identifier: "pellarjob://user:job:cell", or, normalised,
// "pellarjob://user:<canonical job>:*". Errors: "not running under pellarlet",
// "failed to construct guri".
core::Result<std::string> ComputeGuri(bool normalized);

// A hash with the error that kept it from being made (the hash is 0 then).
template <typename T>
struct HashResult {
  T hash = 0;
  core::Error error;
};

// The current job's hashes, each computed by its first caller and kept, value
// or error, for the life of the process: v1 is Hash of the plain identifier,
// v2 the typed hash of the normalised one with the job's user as owner.
// The kept results themselves: nothing is copied on the calling path.
const HashResult<uint32_t>& CurrentJobGuriHashed();
const HashResult<uint64_t>& CurrentJobGuriHashedV2();

// The low 32 bits of the 64-bit fingerprint of `s`.
uint32_t Hash(std::string_view s);

// A job name with its run-dependent parts masked by '%', of the same length.
std::string NormalizeSetterJobname(std::string_view rawName);

// The typed hash of a resource identifier; `setterType` is an
// EncodedSetterType number (any other gives invalidHash). An empty owner is
// taken from the identifier where the type has an owner rule.
uint64_t HashAttributeSetterTyped(std::string_view name, std::string_view owner, int32_t setterType);

// Declares the flags and fills the type-word table.
void InitAttributeSetterUtils();

namespace internal {

// The identifier prefixes of the two experimental sub-kinds (types 6 and 7).
inline constexpr std::string_view kFeaturePreviewPrefix = "experimental://feature_preview:";
inline constexpr std::string_view kAccountLinkingPrefix = "experimental://account_linking:";
static_assert(kFeaturePreviewPrefix.size() == 31 && kAccountLinkingPrefix.size() == 31);

// The owner a type's rule reads from an identifier, or "invalid-owner".
std::string extractOwnerFromGuri(std::string_view guri, int32_t setterType);

}  // namespace internal
}  // namespace attributesetterutils
