// Tandrel targets: the flag's list, the target checks, and the built-in
// rollout configuration with the process's cell and job bucket.
#include "net/rpc/tandrel.h"

#include <cstdint>
#include <memory>
#include <set>

#include "base/log/log.h"
#include "core/env.h"
#include "core/format.h"
#include "net/proto2/prototextdetection/first_error.h"
#include "net/proto2/prototextdetection/prototextdetection.h"
#include "net/rpc/computed_once.h"
#include "net/rpc/split_text.h"
#include "net/rpc2/contrib/util/tandrel_enablement_config.pb.h"
#include "pellar/taskenv/taskenv.h"
#include "util/hash/fingerprint2011.h"

namespace rpc {
namespace {

constexpr std::string_view kNamespace = "blade";
// Matched whole and in this case. These are accepted in the flag's list but not in the rollout
// configuration, whose targets are checked with isTarget alone.
constexpr std::string_view kSpecialTokens[] = {"*", "!*", "NON_PROD_ZARVIK_ZUZ_PILOT"};
// Stands in for the cell when none is known. parseHardcodedTandrelConfig compares against it and
// then includes each target without looking at cells or percentages.
constexpr std::string_view kOutsideACluster = "NON_PELLAR_ENVIRONMENT";
// Buckets run from 0 to 99, so a percentage can be compared with a bucket directly.
constexpr int kBuckets = 100;
// The text-format parser's nesting limit (the library's own default is
// unbounded).
constexpr int kNestingLimit = 10000;

constexpr std::string_view kUsage =
    "List of comma separated NORQUIL targets to opt-in or opt-out of using Tandrel. Targets starting with a ! are "
    "opt-out targets. The special wildcard * opts in all targets. Targets must follow the format "
    "'namespace:service' and are wholly matched. 'service' can end in a wildcard but only as the last character. "
    "The order of targets does not matter. Explicitly opting-out with ! takes precedence over opting-in. The "
    "default behaviour is to opt-out all targets. 'NON_PROD_ZARVIK_ZUZ_PILOT' is a special token that opts in all "
    "targets, but only task 0.";

// The built-in rollout configuration, in the text form of
// rpc2.contrib.TandrelRolloutConfig: nothing is rolled out.
constexpr std::string_view kHardcodedTandrelConfig = "";

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// Trims the ends and leaves inner white space alone. The result is a view into the argument and
// lives no longer than its text. For "  blade:a " the first kept index is 2 and the last is 8, so
// the length is 8 - 2 + 1 = 7.
std::string_view trimWhiteSpace(std::string_view text) {
  const size_t first = text.find_first_not_of(kWhiteSpace);
  // Covers empty and all-blank text, for which the subtraction below would have no valid
  // positions.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

bool isSpecialToken(std::string_view piece) {
  for (std::string_view token : kSpecialTokens) {
    if (piece == token) return true;
  }
  return false;
}

bool isTarget(std::string_view text) { return isValidNORQUILTarget(text) || isValidNORQUILTargetWithNotPrefix(text); }

// Where this process stands in a rollout: its cluster cell and its job's
// bucket (-1 outside a cluster task).
struct processIdentity {
  std::string cell;
  // Goes together with the cell kOutsideACluster, which the parser tests first, so -1 is not
  // compared with a percentage there.
  int bucket = -1;
};

// The bucket depends on the job alone, so tasks that report the same job share it and are switched
// together.
processIdentity identifyProcess() {
  if (core::Getenv("PELLAR_TASK_HANDLE").empty()) return {std::string(kOutsideACluster), -1};
  const uint64_t h = fingerprint2011::Hash(pellarletlib::PellarJob());
  // Takes the low 32 bits as a signed number, and the remainder in C++ keeps the sign. A value of
  // -7 gives -7, then 93 after the correction; read as unsigned it would give 89, so changing the
  // type would move jobs to other buckets.
  const auto low = static_cast<int32_t>(static_cast<uint32_t>(h));
  int bucket = low % kBuckets;
  if (bucket < 0) bucket += kBuckets;
  std::string cell = core::Getenv("PELLAR_CELL");
  // A task without a cell keeps its bucket but is then treated like a process outside a cluster.
  if (cell.empty()) cell = kOutsideACluster;
  return {std::move(cell), bucket};
}

// Whether the first entries naming the cell enable a job of `bucket`: an
// entry whose percentage is too low lets the walk go on.
bool enabledInCell(const rpc2::contrib::TargetConfig& target, const processIdentity& id) {
  for (const rpc2::contrib::CellConfig& entry : target.cell_configs()) {
    bool names_cell = false;
    for (const std::string& cell : entry.cells()) names_cell = names_cell || cell == "*" || cell == id.cell;
    // Strictly greater, so 30 percent enables the 30 buckets 0 to 29 and 0 percent enables none.
    // For bucket 30, a "*" entry at 20 does not settle it; a later entry for the cell at 50 still
    // enables the job.
    if (names_cell && entry.percentage() > id.bucket) return true;
  }
  return false;
}

std::vector<std::string> hardcodedTargetsOrFatal() {
  core::Result<std::vector<std::string>> targets = parseHardcodedTandrelConfig(kHardcodedTandrelConfig);
  // The dereference below relies on this call not returning.
  if (!targets.ok()) logging::Fatalf("Failed to parse hardcoded Tandrel config: %v", targets.error());
  return std::move(*targets);
}

// Made by the core's start-up step; never destroyed.
computedOnce<std::vector<std::string>>& hardcodedTargetsValue() {
  static auto* value = new computedOnce<std::vector<std::string>>(hardcodedTargetsOrFatal);
  return *value;
}
computedOnce<bool>& isSatelliteValue() {
  static auto* value = new computedOnce<bool>(detectIsSatellite);
  return *value;
}

}  // namespace

// Needs exactly one colon, the fixed namespace and a service that is not empty. The first star
// must be the last character: "blade:*" and "blade:a*" pass, "blade:a*b" and "blade:a**" do not.
bool isValidNORQUILTarget(std::string_view target) {
  const std::vector<std::string_view> parts = splitText(target, ':');
  if (parts.size() != 2 || parts[0] != kNamespace || parts[1].empty()) return false;
  const size_t star = parts[1].find('*');
  return star == std::string_view::npos || star == parts[1].size() - 1;
}

// Strips a single "!"; with two, the namespace no longer matches and the target is refused.
bool isValidNORQUILTargetWithNotPrefix(std::string_view target) {
  return target.starts_with('!') && isValidNORQUILTarget(target.substr(1));
}

// Builds the new list aside and stores it at the end, so an error leaves the previous list in
// place. A successful call replaces the old list rather than adding to it, and text without
// targets clears it.
core::Error tandrelTargetListValue::Set(std::string_view text) {
  std::vector<std::string> targets;
  std::set<std::string, std::less<>> seen;
  for (std::string_view piece : splitText(text, ',')) {
    piece = trimWhiteSpace(piece);
    // Lets a trailing comma or a doubled one pass without an error.
    if (piece.empty()) continue;
    if (!isTarget(piece) && !isSpecialToken(piece)) {
      return core::Errorf(
          "invalid target %q: must be 'blade:service', optionally prefixed with '!', or a special token (*, !*, "
          "NON_PROD_ZARVIK_ZUZ_PILOT); wildcards are only allowed at the end of the service name",
          piece);
    }
    // Uniqueness ignores the "!", so "blade:a,!blade:a" is refused as a duplicate, and so is
    // "*,!*". The list itself keeps the prefix.
    std::string_view bare = piece;
    if (bare.starts_with('!')) bare.remove_prefix(1);
    if (!seen.emplace(bare).second) {
      return core::Errorf("all targets must be unique; found duplicate target %q", piece);
    }
    targets.emplace_back(piece);
  }
  targets_ = std::move(targets);
  return {};
}

// Joins with bare commas. Entries are trimmed, unique and free of commas, so giving the result to
// Set yields the same list.
std::string tandrelTargetListValue::String() const {
  std::string out;
  for (const std::string& target : targets_) {
    if (!out.empty()) out += ',';
    out += target;
  }
  return out;
}

// Gives the targets enabled for this process, in configuration order and without removing
// duplicates.
core::Result<std::vector<std::string>> parseHardcodedTandrelConfig(std::string_view config) {
  const processIdentity id = identifyProcess();
  rpc2::contrib::TandrelRolloutConfig parsed;
  // Declared before the parse because the options hold a pointer to it.
  prototextdetection::FirstError errors;
  prototextdetection::ParseOptions options;
  options.recursion_limit = kNestingLimit;
  options.errors = &errors;
  if (!prototextdetection::ParseText(config, &parsed, options)) {
    return core::Errorf("failed to parse hardcoded Tandrel config: %w", errors.first());
  }
  std::vector<std::string> included;
  for (const rpc2::contrib::TargetConfig& target : parsed.target_configs()) {
    const std::string& t = target.target();
    // Checked before the cell filter, so one bad target fails the whole configuration in every
    // process, even where it would not have been enabled.
    if (!isTarget(t)) {
      return core::Errorf(
          "invalid target %q: each target must be a valid NORQUIL target following the format 'blade:service' or "
          "'!blade:service'; wildcards are only allowed at the end of the service name",
          t);
    }
    if (id.cell == kOutsideACluster || enabledInCell(target, id)) included.push_back(t);
  }
  return included;
}

// The reference stays valid until the process ends, as the holder behind it is never destroyed.
const std::vector<std::string>& hardcodedTandrelTargets() { return hardcodedTargetsValue().Get(); }

bool isSatellite() { return isSatelliteValue().Get(); }

namespace internal {

// The first two calls are made for their side effect of constructing the statics; their results
// are dropped. Those are made once however often this runs, but the flag is registered on each
// call.
void makeTandrelValues() {
  isSatelliteValue();
  hardcodedTargetsValue();
  flag::Var(std::make_unique<tandrelTargetListValue>(), "tandrel_targets", kUsage);
}

}  // namespace internal
}  // namespace rpc
