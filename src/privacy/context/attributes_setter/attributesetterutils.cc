// The setter flags, the type-word table and the typed setter hash.
#include "privacy/context/attributes_setter/attributesetterutils.h"

#include <array>
#include <optional>

#include "base/flag/flag.h"
#include "core/component.h"
#include "privacy/context/attributes_setter/core/encoded_setter_type_schema.h"
#include "util/hash/fingerprint2011.h"

namespace attributesetterutils {
namespace {

// Packs a resource identifier, an optional owner and a setter type into one 64-bit hash, and holds
// the boolean flags that the small getters return. HashAttributeSetterTyped is the hub: for types
// 0 and 19 it hands over to a helper that reads the type from the identifier and may call back
// with a concrete one. Concrete types then take the layout with or without an owner, and types 1
// and 3 to 10 read a missing owner from the identifier itself. The hashing keeps no state; the
// flags are plain globals that InitAttributeSetterUtils registers by name.
bool setProductIDSetterHash = true;
bool setSemanticPurposeSetterHash = true;
bool setPosiSetterHash = true;
bool disableHashV2 = false;

constexpr int32_t kUnknown = 0;
constexpr int32_t kPellarJob = 1;
constexpr int32_t kFeaturePreview = 6;
constexpr int32_t kAccountLinking = 7;
constexpr int32_t kExperimental = 19;
constexpr int32_t kOther = 127;
constexpr std::string_view kSchemeSeparator = "://";
constexpr char kInvalidOwner[] = "invalid-owner";

struct typeWord {
  std::string_view word;
  int32_t setterType;
};

// The type words, compared exactly. Types 0, 2, 6, 7 and 127 have no row.
constexpr std::array<typeWord, 16> typeWords = {{
    {"pellarjob", 1},
    {"prod", 3},
    {"pipeline_system", 4},
    {"pipeline_target", 5},
    {"query_engine_group", 8},
    {"database_query_group", 9},
    {"sql_pipeline", 10},
    {"batch_pipeline", 11},
    {"workgraph", 12},
    {"cloud_project", 13},
    {"notification", 14},
    {"query_tool", 15},
    {"stream_pipeline", 16},
    {"workflow", 17},
    {"scheduled_query", 18},
    {"experimental", 19},
}};

// A miss is nullopt rather than 0, because 0 is itself a type number and would send
// HashAttributeSetterTyped back into this lookup without end.
std::optional<int32_t> typeOfWord(std::string_view word) {
  for (const typeWord& row : typeWords) {
    if (row.word == word) return row.setterType;
  }
  return std::nullopt;
}

// Which token of an identifier names its owner.
enum class ownerRule { none, first, next, last };

// The cases cover 1 and 3 to 10, the same set for which HashAttributeSetterTyped asks for an
// owner. A type added there without a case here would get "invalid-owner" for each missing owner.
ownerRule ownerRuleOf(int32_t setterType) {
  switch (setterType) {
    case 1: case 5: case 6: case 7: return ownerRule::first;
    case 4: case 10: return ownerRule::next;
    case 3: case 8: case 9: return ownerRule::last;
    default: return ownerRule::none;
  }
}

// The length of a type's identifier prefix: its type word and "://", or the
// whole sub-kind prefix of the experimental sub-kinds.
size_t prefixLength(int32_t setterType) {
  // Types 6 and 7 have no table row, so they are answered before the scan. Their prefixes include
  // the ':' after the sub-kind, which makes the next token the owner.
  if (setterType == kFeaturePreview) return internal::kFeaturePreviewPrefix.size();
  if (setterType == kAccountLinking) return internal::kAccountLinkingPrefix.size();
  for (const typeWord& row : typeWords) {
    if (row.setterType == setterType) return row.word.size() + kSchemeSeparator.size();
  }
  return 0;
}

// The text from pos up to the next ':' (or the end).
std::string extractGuriTokenFromStartPos(std::string_view guri, size_t pos) {
  // substr throws when its start lies past the end, so a short identifier has to stop here: "abc"
  // with type 1 has pos 12 against a size of 3.
  if (pos >= guri.size()) return "";
  const size_t end = guri.find(':', pos);
  return std::string(guri.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
}

// The token that starts after the next ':' at or after pos.
std::string extractNextGuriTokenFromStartPos(std::string_view guri, size_t pos) {
  if (pos >= guri.size()) return "";
  const size_t colon = guri.find(':', pos);
  if (colon == std::string_view::npos) return "";
  return extractGuriTokenFromStartPos(guri, colon + 1);
}

// The text after the last ':', when that ':' lies at or after pos.
std::string extractLastGuriToken(std::string_view guri, size_t pos) {
  if (pos >= guri.size()) return "";
  const size_t colon = guri.rfind(':');
  if (colon == std::string_view::npos || colon < pos) return "";
  return std::string(guri.substr(colon + 1));
}

uint64_t maskedHash(std::string_view name, uint64_t mask) { return fingerprint2011::Hash(name) & mask; }

uint64_t typedSetterHash(std::string_view guri, std::string_view owner, int32_t setterType) {
  // The cast comes before the shift because shifting a 32-bit value by 52 is undefined. With "abc"
  // as both texts and type 2, the parts 0x3175983, 0x000F3187E0000000 and 0x0020000000000000 join
  // to 0x002F3187E3175983.
  return maskedHash(owner, ownerMask) | maskedHash(guri, guriMask) |
         static_cast<uint64_t>(setterType) << setterTypeShift;
}

uint64_t typedSetterHashWithoutOwner(std::string_view guri, int32_t setterType) {
  return maskedHash(guri, guriOnlyMask) | static_cast<uint64_t>(setterType) << setterTypeShift | noOwnerEncodedMask;
}

// The type of an experimental identifier, by its sub-kind prefix.
int32_t extractTypeFromExperimentalGuri(std::string_view guri) {
  if (guri.starts_with(internal::kFeaturePreviewPrefix)) return kFeaturePreview;
  if (guri.starts_with(internal::kAccountLinkingPrefix)) return kAccountLinking;
  return kExperimental;
}

uint64_t hashAttributeSetterExperimentalGuri(std::string_view guri, std::string_view owner) {
  const int32_t setterType = extractTypeFromExperimentalGuri(guri);
  // Types 6 and 7 have an owner rule, so an empty owner is read from the identifier on re-entry;
  // neither type leads back here.
  if (setterType != kExperimental) return HashAttributeSetterTyped(guri, owner, setterType);
  if (owner.empty()) return typedSetterHashWithoutOwner(guri, kExperimental);
  return typedSetterHash(guri, owner, kExperimental);
}

// Type 0: the type comes from the identifier's type word.
uint64_t hashAttributeSetterInternal(std::string_view guri, std::string_view owner) {
  const size_t separator = guri.find(kSchemeSeparator);
  if (separator == std::string_view::npos) return invalidHash;
  return HashAttributeSetterTyped(guri, owner, typeOfWord(guri.substr(0, separator)).value_or(kOther));
}

}  // namespace

bool IsEnabled() { return setProductIDSetterHash; }
bool IsEnabledSemanticPurpose() { return setSemanticPurposeSetterHash; }
bool IsEnabledPosi() { return setPosiSetterHash; }
bool HashV2Disabled() { return disableHashV2; }

uint32_t Hash(std::string_view s) { return static_cast<uint32_t>(fingerprint2011::Hash(s)); }

uint64_t HashAttributeSetterTyped(std::string_view name, std::string_view owner, int32_t setterType) {
  if (name.empty()) return invalidHash;
  if (setterType == kUnknown) return hashAttributeSetterInternal(name, owner);
  if (setterType == kPellarJob || (setterType >= 3 && setterType <= 10)) {
    if (!owner.empty()) return typedSetterHash(name, owner, setterType);
    // When no owner can be read, the text "invalid-owner" is hashed in its place, so these types
    // keep the owner layout and bit 59 stays clear.
    return typedSetterHash(name, internal::extractOwnerFromGuri(name, setterType), setterType);
  }
  if (setterType == 2 || (setterType >= 11 && setterType <= 18) || setterType == kOther) {
    if (owner.empty()) return typedSetterHashWithoutOwner(name, setterType);
    return typedSetterHash(name, owner, setterType);
  }
  if (setterType == kExperimental) return hashAttributeSetterExperimentalGuri(name, owner);
  // Negative numbers, 20 to 126 and anything above 127 end here, so the shifted type fits the
  // seven bits 52-58.
  return invalidHash;
}

namespace internal {

std::string extractOwnerFromGuri(std::string_view guri, int32_t setterType) {
  const size_t pos = prefixLength(setterType);
  std::string owner;
  switch (ownerRuleOf(setterType)) {
    case ownerRule::first: owner = extractGuriTokenFromStartPos(guri, pos); break;
    case ownerRule::next: owner = extractNextGuriTokenFromStartPos(guri, pos); break;
    case ownerRule::last: owner = extractLastGuriToken(guri, pos); break;
    case ownerRule::none: break;
  }
  return owner.empty() ? kInvalidOwner : owner;
}

}  // namespace internal

void InitAttributeSetterUtils() {
  PRENDIX_COMPONENT_INIT("privacy/context/attributes_setter") {
    flag::InitFlag();
    privacy::context::InitEncodedSetterTypeSchema();
    // The defaults given here repeat the initialisers of the globals; keep both in step, since a
    // getter called earlier returns the initialiser.
    flag::BoolVar(setProductIDSetterHash, "ddt_set_product_id_setter_hash", true,
                  "If true, a hash of the job that set Product ID will be set into the PrivacyContext.");
    flag::BoolVar(setSemanticPurposeSetterHash, "ddt_set_semantic_purpose_setter_hash", true,
                  "If true, a hash of the job that set SemanticPurpose will be set into the PrivacyContext.");
    flag::BoolVar(setPosiSetterHash, "ddt_set_posi_setter_hash", true,
                  "If true, a hash of the job that set PROVISION_OF_SERVICE_INFRASTRUCTURE will be set into the "
                  "PrivacyContext.");
    flag::BoolVar(disableHashV2, "disable_hash_v2", false,
                  "Override to disable the use of v2 hashing. Emergency flag in case of unexpected issues with v2 "
                  "hashing.");
  };
}

}  // namespace attributesetterutils
