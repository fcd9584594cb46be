// The stats tag context: the tracking-tag form, cleaning, propagation, the
// export form and the criticality tag.
#include "stats/numora/handle.h"

#include <array>
#include <atomic>
#include <charconv>
#include <limits>
#include <unordered_set>

#include <re2/re2.h>

#include "base/hooks/contextkey.h"
#include "base/hooks/detach.h"
#include "base/hooks/process_exit.h"
#include "base/log/log.h"
#include "core/format.h"
#include "core/utf8.h"
#include "stats/numora/builtindata/builtindata.h"
#include "stats/numora/config.h"
#include "util/rate/sometimes.h"

namespace numora {
namespace {

// Keeps the stats tags of a call in an immutable handle and converts them between marker-delimited
// text, lists of pairs and protobuf messages. One scanner, parseTrackingTagCallback, cuts and
// cleans the text for the tag readers, the criticality lookup and the propagation. Proto merges
// own and received tags through tagsForPropagation, and TagSetProto exports from the message that
// Proto answers. The key table is shared state filled by InitKeyAlphabetAndPreserver; until then
// each key goes through the regular expression, with the same result but at a higher cost.
constexpr char kTagStart = '\x02';
constexpr char kValueStart = '\x03';
constexpr size_t kMaxExportBytes = 4096;
// Marks "no number read yet" in the search for the smallest value. A tag whose smallest number is
// 2147483647 or more therefore counts as unreadable.
constexpr int64_t kNoCriticality = std::numeric_limits<int32_t>::max();

struct Expressions {
  std::unique_ptr<RE2> validKeyRE;
  std::unique_ptr<RE2> validValueRE;
};

std::atomic<bool> expressionsCompiled{false};

// Compiled by their first use (a compile failure ends the process): a run
// that cleans no tag never compiles them.
const Expressions& expressions() {
  static const Expressions* e = [] {
    auto* made = new Expressions;
    made->validKeyRE = std::make_unique<RE2>("[^A-Za-z0-9+_*]");
    made->validValueRE = std::make_unique<RE2>("[^ -~]");
    if (!made->validKeyRE->ok()) hooks::Panic("regexp: Compile(\"[^A-Za-z0-9+_*]\"): " + made->validKeyRE->error());
    if (!made->validValueRE->ok()) hooks::Panic("regexp: Compile(\"[^ -~]\"): " + made->validValueRE->error());
    expressionsCompiled.store(true);
    return made;
  }();
  return *e;
}

std::array<bool, 256>& keyAlphabet() {
  static auto* alphabet = new std::array<bool, 256>{};
  return *alphabet;
}

rate::Sometimes& decodeErrorSometimes() {
  // One limiter serves the whole process, so a stream of bad values from many handles logs at most
  // one line a minute.
  static auto* sometimes = new rate::Sometimes({.First = 0, .Every = 0, .Interval = std::chrono::seconds(60)});
  return *sometimes;
}

// Lets the getters of an absent handle return a reference; the string is never destroyed, so the
// reference stays valid.
const std::string& empty() {
  static const auto* text = new std::string;
  return *text;
}

// The verdicts of the key and value checks: they decide whether a rewrite is
// needed and are never reported.
const core::Error& errInvalidKey() {
  static const auto* err = new core::Error(core::New("valid keys are ^[a-zA-Z0-9+*_]+$"));
  return *err;
}
const core::Error& errInvalidValue() {
  static const auto* err = new core::Error(core::New("valid values are non-empty, printable ASCII"));
  return *err;
}

core::Error validKey(std::string_view key) {
  for (const char c : key) {
    // The cast is needed where char is signed: byte 0xC3 would otherwise index the table at -61.
    if (!keyAlphabet()[static_cast<unsigned char>(c)]) return errInvalidKey();
  }
  return {};
}

// Every character from 0x20 to 0x7E; bytes from 0x80 up are never valid.
core::Error validValue(std::string_view value) {
  if (value.empty()) return errInvalidValue();
  for (const char c : value) {
    if (c < ' ' || c > '~') return errInvalidValue();
  }
  return {};
}

// Each character that `re` matches becomes "_"; a byte that is not valid
// UTF-8 counts as one character and always matches (both expressions are
// negated classes of ASCII).
std::string sanitize(std::string_view text, const RE2& re) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    const auto [rune, width] = core::DecodeRune(text.substr(at));
    const std::string_view character = text.substr(at, width);
    // A width of one tells a broken byte from a correctly encoded U+FFFD, which decodes to the
    // same rune but is three bytes wide. Broken bytes are replaced without asking the expression.
    const bool invalid = rune == core::kRuneError && width == 1;
    out += invalid || RE2::FullMatch(character, re) ? std::string_view("_") : character;
    // Moving by the whole width gives one "_" for each character, not for each byte: the three
    // bytes of a euro sign become a single "_".
    at += width;
  }
  return out;
}

// (key, value, ok) of one entry: exactly one 0x03.
std::tuple<std::string, std::string, bool> parseTag(std::string_view tag, const Warningf& warningf) {
  const size_t split = tag.find(kValueStart);
  if (split == std::string_view::npos || tag.find(kValueStart, split + 1) != std::string_view::npos) {
    warningf(core::Sprintf("numora: skipping invalid tag: %q", tag));
    return {"", "", false};
  }
  // Empty values pass here because tagsForPropagation reads an own tag without a value as a
  // removal. An empty key comes back as not ok, without a warning.
  return trySanitizeKeyValue(tag.substr(0, split), tag.substr(split + 1), true);
}

// A signed decimal 64-bit number, with an optional "+"; nullopt otherwise.
std::optional<int64_t> readInteger(std::string_view text) {
  // std::from_chars accepts a leading minus but no plus, so the plus is taken off first.
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "1x" is refused, and so is a number too large for 64
  // bits.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

const contextkey::Key<Handle>& contextKey() {
  static auto* key = new contextkey::Key<Handle>("numora");
  return *key;
}

// Copies of a handle share this one const block, so putting a handle in a context copies a pointer
// and not the strings.
Handle::Handle(std::string originator, std::string caller, std::string method, std::string incomingMethod,
               std::string userTrackingTag, std::string rpcTrackingTag,
               std::shared_ptr<const rpc::NumoraContext> proto)
    : fields_(std::make_shared<const Fields>(Fields{std::move(originator), std::move(caller), std::move(method),
                                                    std::move(incomingMethod), std::move(userTrackingTag),
                                                    std::move(rpcTrackingTag), std::move(proto)})) {}

const std::string& Handle::Originator() const { return fields_ ? fields_->originator : empty(); }
const std::string& Handle::Caller() const { return fields_ ? fields_->caller : empty(); }
const std::string& Handle::Method() const { return fields_ ? fields_->method : empty(); }
const std::string& Handle::IncomingMethod() const { return fields_ ? fields_->incomingMethod : empty(); }
const std::string& Handle::InternalTagString() const { return fields_ ? fields_->userTrackingTag : empty(); }

// Own tags hide those of the message completely. The two texts of the message can simply be
// joined, because each tag starts with its own 0x02. The tags in rpcTrackingTag are not consulted
// here; they matter only to Proto.
std::string Handle::trackingTag() const {
  if (!fields_) return "";
  if (!fields_->userTrackingTag.empty()) return fields_->userTrackingTag;
  if (fields_->proto) return fields_->proto->tracking_tag() + fields_->proto->layer_local_tracking_tag();
  return "";
}

std::vector<Tag> Handle::Tags() const {
  return parseTrackingTag(trackingTag(), warningWriter(), false).value_or(std::vector<Tag>{});
}

// The four name IDs are answered from the fields alone, even when a tag with such a key exists.
// Other IDs scan the tags, and the first match wins.
std::string Handle::TagValue(int keyID) const {
  switch (keyID) {
    case stats_numora::key_id_internal::ORIGINATOR: return Originator();
    case stats_numora::key_id_internal::CALLER: return Caller();
    case stats_numora::key_id_internal::METHOD: return Method();
    case stats_numora::key_id_internal::INCOMING_METHOD: return IncomingMethod();
    default: break;
  }
  for (const Tag& tag : Tags()) {
    if (builtindata::KeyID(tag.Key).first == keyID) return tag.Value;
  }
  return "";
}

std::shared_ptr<const rpc::NumoraContext> Handle::Proto() const {
  if (!fields_) return nullptr;
  // A message given to the constructor is handed on as the same object; own and received tags are
  // not merged into it.
  if (fields_->proto) return fields_->proto;
  // Received tags alone are no reason to send a message: without an originator and own tags the
  // answer is null.
  if (fields_->originator.empty() && fields_->userTrackingTag.empty()) return nullptr;
  auto context = std::make_shared<rpc::NumoraContext>();
  if (!fields_->originator.empty()) context->set_originator(fields_->originator);
  if (!fields_->rpcTrackingTag.empty() || !fields_->userTrackingTag.empty()) {
    auto [outgoing, layerLocal] = tagsForPropagation(fields_->rpcTrackingTag, fields_->userTrackingTag);
    // Set even when nothing is propagated, so the field is present but empty; the layer-local
    // field is set only when it has content.
    context->set_tracking_tag(std::move(outgoing));
    if (!layerLocal.empty()) context->set_layer_local_tracking_tag(std::move(layerLocal));
  }
  return context;
}

std::optional<stats_numora::TagSetProto> Handle::TagSetProto(bool excludePii) const {
  const std::shared_ptr<const rpc::NumoraContext> p = Proto();
  if (!p) return std::nullopt;
  const Warningf silent = [](const std::string&) {};
  // Reads the outgoing text only, so layer-local tags are not exported. Warnings are dropped; for
  // a message built by Proto, the merge has already logged the faults.
  const std::optional<std::vector<Tag>> tags = parseTrackingTag(p->tracking_tag(), silent, false);
  if (!tags) return std::nullopt;
  stats_numora::TagSetProto out;
  size_t size = 0;
  for (const Tag& tag : *tags) {
    if (excludePii) {
      const stats_numora::TagMetadata* entry = metadataFor(builtindata::KeyID(tag.Key).first);
      // A key ID without a metadata entry is left out just like one marked as personal data.
      if (entry == nullptr || entry->contains_pii()) continue;
    }
    // The 2 counts the marker bytes of the tracking-tag form: "cidc" with "1" takes 4 + 1 + 2 = 7
    // bytes.
    size += tag.Key.size() + tag.Value.size() + 2;
    // Stops at the first tag that does not fit, even if a later one would, so the export is a
    // prefix of the tags that passed the filter. If the very first tag is too large, the result is
    // an empty set and not nullopt.
    if (size > kMaxExportBytes) break;
    auto* kv = out.add_tag();
    kv->set_key(tag.Key);
    kv->set_value(tag.Value);
  }
  return out;
}

std::pair<int64_t, bool> Handle::criticalityFromTag(std::string_view key, std::string_view val) const {
  if (key != "cidc") return {0, false};
  int64_t smallest = kNoCriticality;
  size_t start = 0;
  // The value may hold several numbers split by "?", and the smallest wins: "3?1?x" gives 1, the
  // unreadable "x" being skipped. The <= lets an empty value or a final empty piece take one turn,
  // which reads nothing.
  while (start <= val.size()) {
    size_t end = val.find('?', start);
    if (end == std::string_view::npos) end = val.size();
    if (const std::optional<int64_t> piece = readInteger(val.substr(start, end - start))) {
      smallest = std::min(smallest, *piece);
    }
    start = end + 1;
  }
  if (smallest == kNoCriticality) {
    decodeErrorSometimes().Do([&] {
      logging::Warningf("Failed to parse Numora criticality value from %q (caller %v, method %v)", val, Caller(),
                        Method());
    });
    return {0, false};
  }
  return {smallest, true};
}

std::pair<int64_t, bool> Handle::InternalCriticalityFromTags() const {
  const std::string source = trackingTag();
  if (source.empty()) return {0, false};
  std::pair<int64_t, bool> answer = {0, false};
  // The scan goes on while no tag has answered and stops at the first one that reads. Going
  // through the callback also lets empty "cidc" values through, which Tags() would drop.
  parseTrackingTagCallback(source, warningWriter(), nullptr, [&](std::string key, std::string value) {
    answer = criticalityFromTag(key, value);
    return !answer.second;
  });
  return answer;
}

core::Context NewContext(const core::Context& parent, Handle handle) {
  return core::WithValue(parent, contextKey(), std::move(handle));
}

std::pair<Handle, bool> FromContext(const core::Context& ctx) {
  const Handle* handle = contextKey().Get(ctx);
  if (handle == nullptr) return {Handle(), false};
  return {*handle, true};
}

const Warningf& warningWriter() {
  static const auto* writer = new Warningf([](const std::string& message) { logging::Warning(message); });
  return *writer;
}

void parseTrackingTagCallback(std::string_view trackingTag, const Warningf& warningf,
                              const std::function<void(int count)>& countCallback,
                              const std::function<bool(std::string key, std::string value)>& parseTagCallback) {
  if (trackingTag.empty()) return;
  // Text before the first 0x02 is reported and skipped. Without any 0x02 neither callback runs.
  const size_t first = trackingTag.find(kTagStart);
  if (first != 0) warningf(core::Sprintf("numora: malformed tracking tag: %q", trackingTag));
  if (first == std::string_view::npos) return;
  std::string_view rest = trackingTag.substr(first);
  // An upper bound on the pairs, since empty and faulty entries are counted too. It must be called
  // before the first pair, because parseTrackingTag creates its list there.
  if (countCallback) countCallback(static_cast<int>(std::count(rest.begin(), rest.end(), kTagStart)));
  while (!rest.empty()) {
    // At the top of each turn the rest starts with 0x02. That byte is dropped, the entry runs to
    // the next 0x02 or the end, and the rest then starts at that next marker.
    rest.remove_prefix(1);
    const size_t next = rest.find(kTagStart);
    const std::string_view entry = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    if (entry.empty()) {
      warningf(core::Sprintf("numora: empty tracking tag in %q", trackingTag));
      continue;
    }
    auto [key, value, ok] = parseTag(entry, warningf);
    if (!ok) continue;
    if (!parseTagCallback(std::move(key), std::move(value))) return;
  }
}

std::optional<std::vector<Tag>> parseTrackingTag(std::string_view trackingTag, const Warningf& warningf,
                                                 bool keepEmptyValues) {
  std::optional<std::vector<Tag>> tags;
  parseTrackingTagCallback(
      trackingTag, warningf,
      [&](int count) {
        tags.emplace();
        tags->reserve(count + 1);
      },
      [&](std::string key, std::string value) {
        if (!value.empty() || keepEmptyValues) tags->push_back({std::move(key), std::move(value)});
        return true;
      });
  // A list left empty becomes nullopt, so a present result holds at least one tag.
  if (tags && tags->empty()) tags.reset();
  return tags;
}

std::optional<std::vector<Tag>> ParseTrackingTag(std::string_view trackingTag, const Warningf& warningf) {
  return parseTrackingTag(trackingTag, warningf, false);
}

std::tuple<std::string, std::string, bool> trySanitizeKeyValue(std::string_view key, std::string_view value,
                                                               bool allowEmptyValue) {
  if (key.empty() || (value.empty() && !allowEmptyValue)) return {"", "", false};
  // A returned error means that a rewrite is needed; a valid key is copied without touching the
  // expressions. Distinct keys can meet here: "a.b" and "a_b" both come out as "a_b".
  std::string newKey = validKey(key) ? sanitize(key, *expressions().validKeyRE) : std::string(key);
  std::string newValue =
      value.empty() || !validValue(value) ? std::string(value) : sanitize(value, *expressions().validValueRE);
  return {std::move(newKey), std::move(newValue), true};
}

// Appends without checking, so neither key nor value may contain the two marker bytes, or the text
// would be cut differently when read back.
void copyToBuffer(std::string_view key, std::string_view val, std::string& buf) {
  buf += kTagStart;
  buf += key;
  buf += kValueStart;
  buf += val;
}

std::pair<std::string, std::string> tagsForPropagation(std::string_view rpcTrackingTag,
                                                       std::string_view userTrackingTag) {
  // Empty values are kept so that an own tag can remove a received one: own k without a value,
  // with received k:1 and j:2, passes on j:2 alone.
  const std::vector<Tag> own =
      parseTrackingTag(userTrackingTag, warningWriter(), true).value_or(std::vector<Tag>{});
  std::unordered_set<std::string> seen;
  std::string outgoing, layerLocal;
  outgoing.reserve(rpcTrackingTag.size() + userTrackingTag.size());
  layerLocal.reserve(userTrackingTag.size());
  for (const Tag& tag : own) {
    // Recorded before the tests below, so an own tag hides received tags of its key even when it
    // is itself dropped.
    seen.insert(tag.Key);
    if (tag.Value.empty()) continue;
    const int id = builtindata::KeyID(tag.Key).first;
    // A key in both sets goes to the outgoing text only; a key in neither set is not sent at all.
    if (propagateTags().contains(id)) {
      copyToBuffer(tag.Key, tag.Value, outgoing);
    } else if (acceptedLayerLocalTags().contains(id)) {
      copyToBuffer(tag.Key, tag.Value, layerLocal);
    }
  }
  for (const Tag& tag : parseTrackingTag(rpcTrackingTag, warningWriter(), false).value_or(std::vector<Tag>{})) {
    // Received tags are not checked against the two sets. Their keys are not added to the seen
    // ones, so a key received twice is passed on twice.
    if (!seen.contains(tag.Key)) copyToBuffer(tag.Key, tag.Value, outgoing);
  }
  return {std::move(outgoing), std::move(layerLocal)};
}

namespace internal {

bool ExpressionsCompiled() { return expressionsCompiled.load(); }

void InitKeyAlphabetAndPreserver() {
  std::array<bool, 256>& alphabet = keyAlphabet();
  for (int c = 0; c < 256; ++c) {
    alphabet[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                  c == '+' || c == '_';
  }
  detach::RegisterPreserveFunc(contextKey(), [](const std::any& parent) -> std::pair<std::any, std::function<void()>> {
    // The pointer form of any_cast gives null for another type instead of throwing. The handle
    // moves to the detached context unchanged and has nothing to release, hence the null function.
    if (std::any_cast<Handle>(&parent) != nullptr) return {parent, nullptr};
    return {std::any(), nullptr};
  });
}

}  // namespace internal
}  // namespace numora
