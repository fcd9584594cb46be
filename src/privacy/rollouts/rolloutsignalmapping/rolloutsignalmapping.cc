// The built-in launch-group record, its decode at start-up, and the
// resolution of rollout signals.
#include "privacy/rollouts/rolloutsignalmapping/rolloutsignalmapping.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/log/log.h"
#include "base/log/log_init.h"
#include "base/velmor/init.h"
#include "core/component.h"
#include "core/error.h"
#include "google/protobuf/util/message_differencer.h"
#include "privacy/rollouts/launch_group_mappings_schema.h"

namespace rolloutsignalmapping {
namespace internal {
// Resolves a launch group and mode to request signals in a fixed order of checks: built-in
// exceptions, unspecified values, the group's row, its launched state, the caller's enabled modes,
// then one signal lookup for each launchable. The first check that decides ends the resolution, so
// moving one changes results or error texts. The record behind the defaults path is a single
// process-wide message, filled by a hook that parses bytes linked into the program. Until that
// hook has run, resolving for defaults finds no group rows.
extern const unsigned char kLaunchGroupMappingBinarypb[];
extern const size_t kLaunchGroupMappingBinarypbSize;
}  // namespace internal

namespace {

using privacy::rollouts::LaunchGroup;
using privacy::rollouts::LaunchGroupMapping;
using privacy::rollouts::LaunchGroupMappings;
using privacy::rollouts::Launchable;
using privacy::rollouts::Mode;
using privacy::rollouts::RolloutSignal;
using ptoken::PolicyRolloutEnforcementMode;
using Modes = std::vector<PolicyRolloutEnforcementMode>;

// Used both by the exceptions and by the enabled-mode check, so the text does not tell which one
// refused.
constexpr std::string_view kNotEnabled = "rollout signal is not enabled for the requested API";

// Written once by the start-up hook; read-only afterwards.
LaunchGroupMappings& mappingsState() {
  // Allocated once and never freed, so no destructor runs at exit and references handed out stay
  // usable.
  static auto* mappings = new LaunchGroupMappings;
  return *mappings;
}

// A built-in exception: a launch group and mode whose signals are fixed here,
// allowed only for the kinds of caller its flags name.
struct hardcodedMapping {
  LaunchGroup::Enum launchGroup;
  Mode::Enum mode;
  PolicyRolloutEnforcementMode signal;
  bool allowDefaults;
  bool allowCode;
  bool allowConfig;
};

// DMA52_WAVE3 has two launchables whose signals differ for these modes, so the general path could
// return two numbers; a row here yields exactly one. With the built-in tables
// HARD_ENFORCEMENT_OPT_IN would give 1 and 8, while the row gives 8 alone to code callers.
constexpr std::array<hardcodedMapping, 2> hardcodedMappings = {{
    {LaunchGroup::DMA52_WAVE3, Mode::TESTING_EARLY_OPT_IN, ptoken::DMA52_WAVE3_EARLY_ENFORCEMENT, false, false,
     false},
    {LaunchGroup::DMA52_WAVE3, Mode::HARD_ENFORCEMENT_OPT_IN, ptoken::DMA52_WAVE3_OPT_IN, false, true, false},
}};

// Three outcomes: found is false when no row applies; found with modes is an answer; found with an
// error is a refusal, which also ends the resolution.
struct hardcodedModes {
  Modes modes;
  bool found = false;
  core::Error error;
};

// Step 1: the first exception row for the signal's group and mode decides.
hardcodedModes getHardcodedModes(const RolloutSignal& signal, resolutionType rType) {
  for (const hardcodedMapping& row : hardcodedMappings) {
    if (row.launchGroup != signal.launch_group() || row.mode != signal.mode()) continue;
    bool allowed = false;
    // A number outside the enumerators matches no case and leaves allowed false, so an unknown
    // caller kind is refused.
    switch (rType) {
      case resolutionType::defaults: allowed = row.allowDefaults; break;
      case resolutionType::code: allowed = row.allowCode; break;
      case resolutionType::config: allowed = row.allowConfig; break;
      case resolutionType::ignoringAPIStatus: allowed = true; break;
    }
    if (!allowed) return {{}, true, core::New(std::string(kNotEnabled))};
    return {{row.signal}, true, {}};
  }
  return {};
}

bool contains(const google::protobuf::RepeatedField<int>& modes, Mode::Enum mode) {
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

// Step 6: whether the row enables the mode for the caller kind.
bool isModeEnabled(const LaunchGroupMapping& mapping, Mode::Enum mode, resolutionType rType) {
  if (rType == resolutionType::ignoringAPIStatus) return true;
  if (!mapping.has_enabled_apis()) return false;
  const auto& apis = mapping.enabled_apis();
  switch (rType) {
    case resolutionType::defaults: return contains(apis.ddt_apis(), mode);
    case resolutionType::code: return contains(apis.code_apis(), mode);
    case resolutionType::config: return contains(apis.policy_enforcement_spec_apis(), mode);
    case resolutionType::ignoringAPIStatus: return true;
  }
  return false;
}

// Step 4: the first row of the launch group.
core::Result<const LaunchGroupMapping*> getLaunchGroupMapping(const LaunchGroupMappings& mappings,
                                                              LaunchGroup::Enum launchGroup) {
  for (const LaunchGroupMapping& mapping : mappings.launch_group_mappings()) {
    // Points into the caller's mappings, so the pointer lasts only as long as that message is left
    // unchanged.
    if (mapping.launch_group() == launchGroup) return &mapping;
  }
  return core::New("launch group not found");
}

// Step 7: the request signal of the first row for the launchable (compared as
// a whole message) and mode.
core::Result<PolicyRolloutEnforcementMode> getRequestSignalMapping(const LaunchGroupMappings& mappings,
                                                                   const Launchable& launchable, Mode::Enum mode) {
  for (const auto& row : mappings.request_signal_mappings()) {
    if (row.mode() != mode) continue;
    if (google::protobuf::util::MessageDifferencer::Equals(row.launchable(), launchable)) return row.request_signal();
  }
  return core::New("no request signal mapping found for Launchable and Mode");
}

}  // namespace

const LaunchGroupMappings& launchGroupMappings() { return mappingsState(); }

core::Result<Modes> getPolicyRolloutEnforcementModes(const RolloutSignal& signal, const LaunchGroupMappings& mappings,
                                                     resolutionType rType) {
  // Exceptions come before the record, since its lists may enable a mode the exceptions refuse, as
  // with TESTING_EARLY_OPT_IN for DMA52_WAVE3.
  hardcodedModes hardcoded = getHardcodedModes(signal, rType);
  if (hardcoded.error) return hardcoded.error;
  if (hardcoded.found) return std::move(hardcoded.modes);
  // An unset group reads as this value too, and so does an undeclared number kept among the
  // unknown fields.
  if (signal.launch_group() == LaunchGroup::LAUNCH_GROUP_UNSPECIFIED) {
    return core::New("LAUNCH_GROUP_UNSPECIFIED is special cased (not a supported launch group and mode)");
  }
  if (signal.mode() == Mode::MODE_UNSPECIFIED) {
    return core::New("mode UNSPECIFIED is not supported (not a supported launch group and mode)");
  }
  core::Result<const LaunchGroupMapping*> mapping = getLaunchGroupMapping(mappings, signal.launch_group());
  if (!mapping.ok()) {
    return core::Errorf("rollout signal %v is not a supported launch group and mode", signal.ShortDebugString());
  }
  // For a launched group the empty list is a success, returned even for a mode the lists do not
  // enable.
  if ((*mapping)->has_launched()) return Modes{};
  if (!isModeEnabled(**mapping, signal.mode(), rType)) return core::New(std::string(kNotEnabled));
  // The set sorts and removes duplicates: for DMA52_WAVE3 with OPT_OUT both launchables map to 3,
  // and the result holds one 3.
  std::set<PolicyRolloutEnforcementMode> found;
  for (const Launchable& launchable : (*mapping)->launchables()) {
    core::Result<PolicyRolloutEnforcementMode> requestSignal =
        getRequestSignalMapping(mappings, launchable, signal.mode());
    // A launchable without a row, or with signal 0, is skipped; the call fails only when none
    // yields a signal.
    if (requestSignal.ok() && *requestSignal != 0) found.insert(*requestSignal);
  }
  if (found.empty()) return core::New("no mapping found for mode (not a supported launch group and mode)");
  return Modes(found.begin(), found.end());
}

core::Result<Modes> GetPolicyRolloutEnforcementModesForDefaults(const RolloutSignal& signal) {
  return getPolicyRolloutEnforcementModes(signal, launchGroupMappings(), resolutionType::defaults);
}

namespace internal {

std::string_view LaunchGroupMappingBinarypb() {
  return {reinterpret_cast<const char*>(kLaunchGroupMappingBinarypb), kLaunchGroupMappingBinarypbSize};
}

void DecodeLaunchGroupMappingsOrDie(std::string_view bytes) {
  LaunchGroupMappings decoded;
  if (!decoded.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    logging::Fatalf("Failed to unmarshal launch group mappings: %v", "proto: cannot parse invalid wire-format data");
  }
  // Replaces the whole record, so decoding again does not append rows to the old ones.
  mappingsState() = std::move(decoded);
}

void DecodeBuiltinLaunchGroupMappings() { DecodeLaunchGroupMappingsOrDie(LaunchGroupMappingBinarypb()); }

}  // namespace internal

void InitRolloutSignalMapping() {
  PRENDIX_COMPONENT_INIT("privacy/rollouts/rolloutsignalmapping") {
    logging::InitLog();
    velmor::InitVelmor();
    privacy::rollouts::InitLaunchGroupMappingsSchema();
    // The decode is only registered here; it parses into the message whose schema was set up just
    // above.
    velmor::RegisterInit(internal::DecodeBuiltinLaunchGroupMappings);
  };
}

}  // namespace rolloutsignalmapping
