// Stamped build values, their defaults and the texts made of them.
#include "base/build/build_info.h"

#include <time.h>

#include <array>
#include <mutex>
#include <optional>
#include <utility>

#include "base/build/zone_time.h"
#include "core/component.h"
#include "core/format.h"

namespace build {

// The stamped texts, generated at build time (stamp.cc).
extern const StampedTexts kStamped;

namespace {

// One default per BuildValues member, in member order, because Normalize pairs the two by index.
// std::array takes a shorter list without complaint and fills the rest with null pointers, so a
// new member needs its entry here, at the matching place.
constexpr std::array<const char*, 25> kDefaults = {
    "redacted@redacted:.", "unknown", ".", "redacted", "", "redacted", "0", "", "unknown",
    "redacted", "unknown", "unknown", "unknown", "unknown", "unknown", "unknown", "unknown",
    "unknown", "unknown", "unknown", "unknown", "unknown", "unknown", "0", ""};
constexpr std::string_view kPacificZone = "America/Los_Angeles";
constexpr std::string_view kSpace = " \t\n\v\f\r";
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(kSpace);
  // All-blank input stops here; past this point a non-blank character exists, so the search for
  // the last one cannot fail.
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

// Gives Normalize access to the members by index, so build_info has to stay the first member. The
// size check below notices an added or removed string but not two swapped ones.
std::string* Fields(BuildValues& v) { return &v.build_info; }
static_assert(sizeof(BuildValues) == 25 * sizeof(std::string), "BuildValues holds the 25 texts in order");

std::mutex& ValuesMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
// Normalizes the stamped texts on the first call. The object is never deleted, so references to it
// stay valid during static destruction.
BuildValues& Current() {
  static BuildValues* values = new BuildValues(Normalize(kStamped));
  return *values;
}

// A decimal integer, 0 when the text is not one (a number outside the signed
// 64-bit range is not one either). The magnitude is gathered as unsigned so
// that no step overflows.
int64_t DecimalOrZero(const std::string& s) {
  if (s.empty()) return 0;
  const bool negative = s[0] == '-';
  size_t i = negative || s[0] == '+' ? 1 : 0;
  if (i == s.size()) return 0;
  // The negative range reaches one further: 2^63 against 2^63 - 1.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    // Tests v * 10 + digit > limit without computing it. For a positive number with v =
    // 922337203685477580, the digit 7 gives a bound equal to v and passes, while 8 gives a bound
    // one lower and the text counts as 0.
    if (v > (limit - digit) / 10) return 0;
    v = v * 10 + digit;
  }
  // Negating while still unsigned lets a magnitude of 2^63 become the smallest int64_t, which a
  // signed negation could not produce.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

BuildValues Normalize(const StampedTexts& stamped) {
  BuildValues v;
  std::string* fields = Fields(v);
  for (size_t i = 0; i < kDefaults.size(); ++i) {
    // A null text counts as empty, and a text of only whitespace trims to empty, so both take the
    // default.
    fields[i] = Trim(stamped.texts[i] ? stamped.texts[i] : "");
    if (fields[i].empty()) fields[i] = kDefaults[i];
  }
  return v;
}

const BuildValues& Values() { return Current(); }

// Returns the values that were in place, so a test can restore them by passing the result back in.
BuildValues ReplaceValuesForTest(BuildValues v) {
  std::lock_guard lock(ValuesMu());
  std::swap(Current(), v);
  return v;
}

std::string CompilerVersion() { return __VERSION__; }

int64_t TimeSeconds() { return DecimalOrZero(Values().build_timestamp); }

core::Time Time() { return core::Time(std::chrono::seconds(TimeSeconds())); }

namespace {

// The Pacific offset of the last build time looked up in the zone file: the
// process log's file header, the binary log and --version each ask for the
// same build time, and the file is read once for it.
struct PacificOffset {
  std::mutex mu;
  std::optional<std::pair<int64_t, int32_t>> last;  // build time, offset
};
PacificOffset& LastPacificOffset() {
  static auto* last = new PacificOffset;
  return *last;
}

// The lock is not held during the zone lookup, so two threads may both do it for the same time and
// store the same result. A failed lookup is not remembered; the next call tries again.
std::optional<int32_t> PacificOffsetAt(int64_t t) {
  PacificOffset& cache = LastPacificOffset();
  {
    std::lock_guard lock(cache.mu);
    if (cache.last && cache.last->first == t) return cache.last->second;
  }
  const std::optional<ZoneOffset> zone = LookupZone(kPacificZone, t);
  if (!zone) return std::nullopt;
  std::lock_guard lock(cache.mu);
  cache.last = std::pair<int64_t, int32_t>(t, zone->seconds_east);
  return zone->seconds_east;
}

}  // namespace

std::string TimePST() {
  const int64_t t = TimeSeconds();
  int32_t offset = 0;
  if (const std::optional<int32_t> pacific = PacificOffsetAt(t)) {
    offset = *pacific;
  } else {
    // Without the Pacific zone data, the machine's local offset at the build time is used instead.
    const time_t secs = static_cast<time_t>(t);
    struct tm local {};
    localtime_r(&secs, &local);
    offset = static_cast<int32_t>(local.tm_gmtoff);
  }
  // Adding the offset first makes gmtime_r yield local clock fields. With t = 0 and offset -28800
  // the result is "Dec 31 1969 16:00:00 -0800".
  const time_t shifted = static_cast<time_t>(t + offset);
  struct tm tm {};
  gmtime_r(&shifted, &tm);
  // The sign is printed separately, so hours and minutes come from the magnitude: -12600 gives
  // "-0330".
  const int32_t abs_off = offset < 0 ? -offset : offset;
  return core::Sprintf("%s %2d %d %02d:%02d:%02d %c%02d%02d", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+', abs_off / 3600,
                       abs_off % 3600 / 60);
}

int64_t CL() { return DecimalOrZero(Values().build_changelist); }
int64_t BaselineCL() { return DecimalOrZero(Values().build_baseline_changelist); }

std::string ClientStatus() {
  const std::string& s = Values().build_client_mint_status;
  if (s == "1") return "mint";
  if (s == "0") return "modified";
  return "unknown";
}

LOMVARClient LOMVAR(core::Error* err) {
  const BuildValues& v = Values();
  LOMVARClient c{v.lomvar_user, v.lomvar_workspace_id, v.lomvar_workspace_name, v.lomvar_snapshot};
  // The returned fields are filled in either way; err, which may be null, only reports whether the
  // snapshot is known.
  if (err) *err = c.snapshot == "unknown" ? core::New("no LOMVAR information available") : core::Error();
  return c;
}

// The baseline is mentioned only when it differs from the changelist, and the workspace only when
// LOMVAR reports no error. Two unreadable numbers both read as 0 and so count as equal.
std::string ClientInfo() {
  const int64_t cl = CL();
  const std::string baseline = BaselineCL() != cl ? core::Sprintf("with baseline %d ", BaselineCL()) : "";
  core::Error err;
  const LOMVARClient lomvar = LOMVAR(&err);
  const std::string workspace =
      err ? "" : core::Sprintf(" in Lomvar workspace %s at snapshot %s", Values().build_client, lomvar.snapshot);
  return core::Sprintf("changelist %d %sin a %s client based on %s%s", cl, baseline, ClientStatus(),
                       Values().build_depot_path, workspace);
}

// The prefix starts each line. The label line is the only one left out when its text is empty.
std::string Summary(std::string_view prefix) {
  const BuildValues& v = Values();
  std::string s;
  s += core::Sprintf("%vBuilt on %s (%d)\n", prefix, TimePST(), TimeSeconds());
  s += core::Sprintf("%v at %s\n", prefix, v.build_info);
  s += core::Sprintf("%v as %s\n", prefix, v.build_target);
  s += core::Sprintf("%v with %s %s for %s/%s\n", prefix, kCompilerName, CompilerVersion(), kOS, kArch);
  s += core::Sprintf("%v from %s\n", prefix, ClientInfo());
  if (!v.build_embed_label.empty()) s += core::Sprintf("%vBuild label: %s\n", prefix, v.build_embed_label);
  s += core::Sprintf("%vBuild tool: %s\n", prefix, v.build_tool);
  s += core::Sprintf("%vBuild target: %s\n", prefix, v.build_target);
  s += core::Sprintf("%vBuild id: %s\n", prefix, v.build_id);
  s += core::Sprintf("%vBuild compiler experiments: %s\n", prefix, v.build_experiment);
  s += core::Sprintf("%vBuilt with PGO profile: %s\n", prefix, v.build_pgo_profile);
  s += core::Sprintf("%vBuilt with protobuf OFS overrides: %s\n", prefix, v.build_proto_ofs_overrides);
  return s;
}

// Reading the values here builds them during component init, unless an earlier caller already has.
void InitBuild() {
  PRENDIX_COMPONENT_INIT("base/build") { (void)Values(); };
}

}  // namespace build
