// The current job's resource identifier, the canonical job name and the
// current job's once-only hashes.
#include <mutex>

#include "core/env.h"
#include "core/error.h"
#include "pellar/taskenv/taskenv.h"
#include "privacy/context/attributes_setter/attributesetterutils.h"

namespace attributesetterutils {
namespace {

constexpr std::string_view kGuriPrefix = "pellarjob://";
constexpr std::string_view kSeparators = "-_.";
constexpr std::string_view kHexDigits = "abcdef0123456789";
// A hexadecimal tail shorter than this is kept.
constexpr size_t kMinMaskedRun = 4;
// At most this many characters of a tail are masked.
constexpr size_t kMaxMaskedRun = 16;

// The first position at or after `from` holding one of `set`, or the end.
size_t findFirstOf(std::string_view s, std::string_view set, size_t from) {
  const size_t at = s.find_first_of(set, from);
  return at == std::string_view::npos ? s.size() : at;
}

// The last position holding none of `set`, or npos when every byte is in it.
size_t findLastNotOf(std::string_view s, std::string_view set) { return s.find_last_not_of(set); }

// Whether a decimal digit stands at position 0 or 1.
bool findFirstOfDigit(std::string_view segment) {
  for (size_t i = 0; i < segment.size() && i < 2; ++i) {
    if (segment[i] >= '0' && segment[i] <= '9') return true;
  }
  return false;
}

// Masks the run-dependent tail of one segment in place.
void processSegment(std::string& name, size_t begin, size_t end) {
  const std::string_view segment = std::string_view(name).substr(begin, end - begin);
  if (segment.empty()) return;
  const size_t lastOther = findLastNotOf(segment, kHexDigits);
  const size_t run = lastOther == std::string_view::npos ? segment.size() : segment.size() - lastOther - 1;
  if (run == segment.size() && findFirstOfDigit(segment)) {
    name.replace(begin, segment.size(), segment.size(), maskChar);
  } else if (run >= kMinMaskedRun) {
    const size_t masked = std::min(run, kMaxMaskedRun);
    name.replace(end - masked, masked, masked, maskChar);
  }
}

std::string canonicalizeCollectionNameToLogicalName(std::string_view name) {
  std::string out(name);
  size_t begin = 0;
  while (begin <= out.size()) {
    const size_t end = findFirstOf(out, kSeparators, begin);
    processSegment(out, begin, end);
    begin = end + 1;
  }
  return out;
}

struct guriState {
  std::once_flag once;
  std::string guri;
  HashResult<uint32_t> result;
};

struct guriV2State {
  std::once_flag once;
  HashResult<uint64_t> result;
};

guriState& v1State() {
  static auto* state = new guriState;
  return *state;
}

guriV2State& v2State() {
  static auto* state = new guriV2State;
  return *state;
}

}  // namespace

std::string NormalizeSetterJobname(std::string_view rawName) { return canonicalizeCollectionNameToLogicalName(rawName); }

core::Result<std::string> ComputeGuri(bool normalized) {
  if (core::Getenv("PELLAR_TASK_HANDLE").empty()) return core::New("not running under pellarlet");
  const std::string user = pellarletlib::PellarUser();
  const std::string job = pellarletlib::PellarJob();
  if (user.empty() || job.empty()) return core::New("failed to construct guri");
  if (normalized) return std::string(kGuriPrefix) + user + ":" + NormalizeSetterJobname(job) + ":*";
  const std::string cell = core::Getenv("PELLAR_PHYSICAL_CELL");
  if (cell.empty()) return core::New("failed to construct guri");
  return std::string(kGuriPrefix) + user + ":" + job + ":" + cell;
}

const HashResult<uint32_t>& CurrentJobGuriHashed() {
  guriState& state = v1State();
  std::call_once(state.once, [&state] {
    core::Result<std::string> guri = ComputeGuri(false);
    if (!guri.ok()) {
      state.result.error = guri.error();
      return;
    }
    state.guri = *guri;
    state.result.hash = Hash(state.guri);
  });
  return state.result;
}

const HashResult<uint64_t>& CurrentJobGuriHashedV2() {
  guriV2State& state = v2State();
  std::call_once(state.once, [&state] {
    core::Result<std::string> guri = ComputeGuri(true);
    if (!guri.ok()) {
      state.result.error = guri.error();
      return;
    }
    state.result.hash = HashAttributeSetterTyped(*guri, pellarletlib::PellarUser(), 1);
  });
  return state.result;
}

}  // namespace attributesetterutils
