// The forwarding flags, the mode's flag value, the forwarder and the cluster
// task identity.
#include "security/context/originalauthorityforwarding/forwarding_config.h"

#include <re2/re2.h>

#include <array>

#include "base/log/log.h"
#include "core/ascii.h"
#include "core/component.h"
#include "core/env.h"
#include "core/format.h"
#include "pellar/taskenv/taskenv.h"
#include "security/context/originalauthorityforwarding/originalauthorityforwarding.h"
#include "security/context/proto/ignored_services.pb.h"
#include "security/context/proto/ignored_services_schema.h"

namespace originalauthorityforwarding {
namespace {

// Indexed by the mode's number, so the order must follow the constants of forwardingMode: Set
// stores the index of the matching name and String reads the name back at that index.
constexpr std::array<const char*, 5> kModeNames = {"DISABLED", "DARKLAUNCH", "ENABLED_KELDO", "ENABLED",
                                                    "ENABLED_V2"};
// Ties the table's length to the last constant, 4 + 1 == 5. It checks the count, not the order of
// the names.
static_assert(forwardingMode::ENABLED_V2 + 1 == kModeNames.size());

// The flag variables; each flag's value writes into its variable.
struct Flags {
  // The initial values here repeat the defaults given in declareFlags, so reading them before the
  // flags are declared gives the same answers.
  bool populateSecurityContextState = true;
  forwardingMode mode;
  // Null until declareFlags stores the address of the flag's list; forwardingExcludedMethods
  // answers with an empty list meanwhile.
  std::vector<std::string>* excludedMethods = nullptr;
  bool keldoSkipNilEncryptedExt = true;
};

// Allocated at the first call and not deleted, so the references handed to the flag package stay
// valid through process exit.
Flags& flags() {
  static auto* const f = new Flags;
  return *f;
}

const std::vector<std::string>& noExcludedMethods() {
  static const auto* const none = new std::vector<std::string>;
  return *none;
}

void declareFlags() {
  Flags& f = flags();
  flag::BoolVar(f.populateSecurityContextState, "populate_original_authority_security_context_state", true,
                "Populate SecurityContextState in OriginalAuthority.");
  // No default is passed for the mode: the declared default is what the variable holds at this
  // point, DISABLED.
  flag::Var(f.mode, "rpc_forward_original_authority_mode",
            "Choose a default OriginalAuthority forward mode. See docs/ARCHITECTURE.md, \"Original-authority "
            "forwarding\". This flag can be set to one of the following values: DISABLED, DARKLAUNCH, "
            "ENABLED_KELDO, ENABLED, ENABLED_V2.");
  // The default is the list without any entry: an empty text would give one
  // empty entry, which matches every method.
  f.excludedMethods = &flag::StringList("rpc_forward_original_authority_excluded_methods", {},
                                        "A list of RPC methods that are excluded from OriginalAuthority "
                                        "forwarding. Wildcards are supported, e.g., \"ServiceName.*\", \"*Method\"");
  flag::BoolVar(f.keldoSkipNilEncryptedExt, "rpc_forward_original_authority_keldo_skip_nil_encrypted_ext", true,
                "If true, skip OA forwarding in ENABLED_KELDO mode when encrypted extensions are nil. It has no "
                "effect in other modes. This flag preserves legacy behavior but new users should set this flag "
                "to false.");
}

// Calling this makes the holder but computes nothing. The lambda reads the excluded-methods flag
// at the first Get, so a flag set after that has no effect on the forwarder.
onceValue<std::shared_ptr<const Forwarder>>& processForwarder() {
  static auto* const value = new onceValue<std::shared_ptr<const Forwarder>>(
      [] { return forwarderOrNone(ignoredServicesSerialized(), forwardingExcludedMethods()); });
  return *value;
}

onceValue<pellarletInfo>& processPellarletInfo() {
  static auto* const value = new onceValue<pellarletInfo>(&computePellarletInfo);
  return *value;
}

}  // namespace

// The whole text is compared, without trimming: "enabled_v2" matches index 4, while " ENABLED" and
// "3" are refused.
core::Error forwardingMode::Set(std::string_view text) {
  for (size_t i = 0; i < kModeNames.size(); ++i) {
    if (core::EqualsIgnoringAsciiCase(text, kModeNames[i])) {
      value_ = static_cast<int32_t>(i);
      return {};
    }
  }
  return core::Errorf("invalid forwardingMode value: %q", text);
}

std::string forwardingMode::String() const {
  // The constructor takes any int32_t, so the number may lie outside the table: 7 gives
  // "UNRECOGNIZED_MODE:7".
  if (value_ >= 0 && static_cast<size_t>(value_) < kModeNames.size()) return kModeNames[value_];
  return core::Sprintf("UNRECOGNIZED_MODE:%d", value_);
}

bool populateOriginalAuthoritySecurityContextState() { return flags().populateSecurityContextState; }
int32_t forwardOriginalAuthorityMode() { return flags().mode.value(); }
const std::vector<std::string>& forwardingExcludedMethods() {
  const std::vector<std::string>* list = flags().excludedMethods;
  return list != nullptr ? *list : noExcludedMethods();
}
bool forwardOriginalAuthorityKeldoSkipNilEncryptedExt() { return flags().keldoSkipNilEncryptedExt; }

const core::Error& errIgnoredServicesParse() {
  static const auto* const err = new core::Error(core::New("the bytes are not a valid IgnoredServices record"));
  return *err;
}

core::Result<std::set<std::string>> unmarshalIgnoredServices(std::string_view serialized) {
  security::context::IgnoredServices record;
  if (!record.ParseFromArray(serialized.data(), static_cast<int>(serialized.size()))) {
    return core::Errorf("failed to parse Auto-Forwarding Ignored Services: %w", errIgnoredServicesParse());
  }
  // The set drops repeated names and the order of the record.
  return std::set<std::string>(record.names().begin(), record.names().end());
}

// Works in two passes: "*.Get" becomes "*\.Get", then ".*\.Get". Other characters pass through as
// they are, so "a(b" stays an unbalanced group and newForwarder returns an error for it.
std::string excludedMethodExpression(std::string_view entry) {
  std::string escaped;
  for (char c : entry) {
    if (c == '.') escaped += '\\';
    escaped += c;
  }
  // Stars second, so the dot of ".*" stays a wildcard.
  std::string expression;
  for (char c : escaped) {
    if (c == '*') expression += '.';
    expression += c;
  }
  return expression;
}

Forwarder::Forwarder() = default;
Forwarder::~Forwarder() = default;

core::Result<std::shared_ptr<const Forwarder>> newForwarder(std::string_view ignoredServices,
                                                            const std::vector<std::string>& excludedMethods) {
  core::Result<std::set<std::string>> services = unmarshalIgnoredServices(ignoredServices);
  if (!services.ok()) return services.error();
  auto made = std::make_shared<Forwarder>();
  made->ignoredServices = std::move(*services);
  // RE2 would otherwise write a compile error to standard error itself; the
  // error is returned instead. Syntax and matching stay the defaults.
  RE2::Options options;
  options.set_log_errors(false);
  // One bad entry fails the whole forwarder: the function returns at once and the expressions
  // compiled so far are dropped with it.
  for (const std::string& entry : excludedMethods) {
    auto re = std::make_unique<const RE2>(excludedMethodExpression(entry), options);
    if (!re->ok()) {
      return core::Errorf("excluded method %q does not compile as a regular expression: %s", entry, re->error());
    }
    made->excludedMethodREs.push_back(std::move(re));
  }
  return std::shared_ptr<const Forwarder>(std::move(made));
}

std::shared_ptr<const Forwarder> forwarderOrNone(std::string_view ignoredServices,
                                                 const std::vector<std::string>& excludedMethods) {
  core::Result<std::shared_ptr<const Forwarder>> made = newForwarder(ignoredServices, excludedMethods);
  if (!made.ok()) {
    logging::Errorf("Failed to create Forwarder: %v; Original Authority forwarding will be disabled.", made.error());
    // processForwarder keeps this null as its value, so the failure is logged once and later
    // requests see null without another attempt.
    return nullptr;
  }
  return *made;
}

// Whether the handle is empty decides isPellarlet by itself: the handle "garbage" gives true with
// an empty user and job.
pellarletInfo computePellarletInfo() {
  if (core::Getenv("PELLAR_TASK_HANDLE").empty()) return {};
  return {.user = pellarletlib::PellarUser(), .job = pellarletlib::PellarJob(), .isPellarlet = true};
}

// The raw pointer stays valid because the once-only value holds the owning shared_ptr and is not
// destroyed.
const Forwarder* forwarder() { return processForwarder().Get().get(); }

const pellarletInfo& getCachedPellarletInfo() { return processPellarletInfo().Get(); }

void InitOriginalAuthorityForwarding() {
  // The flag package is brought up before declareFlags uses it. The last three calls only
  // construct their static objects: neither once-only value is computed here, since flags have not
  // been parsed yet.
  PRENDIX_COMPONENT_INIT("security/context/originalauthorityforwarding") {
    flag::InitFlag();
    security::context::InitIgnoredServicesSchema();
    declareFlags();
    errIgnoredServicesParse();
    processForwarder();
    processPellarletInfo();
  };
}

}  // namespace originalauthorityforwarding
