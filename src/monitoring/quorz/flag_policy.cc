// The flag-change policy: its flags, the protected flags and CanChangeFlag.
#include "monitoring/quorz/flag_policy.h"

#include <array>

#include "base/help/handler_table.h"
#include "base/help/help.h"
#include "core/format.h"
#include "webutil/safehtml/template.h"

namespace quorz {
namespace {

// Decides which command-line flags may be changed at run time and gives the debug pages locked
// access to the process flag set. InitFlagPolicy declares the policy's own flags and registers
// /flagz; CanChangeFlag then reads their current values on each call. A change takes two steps,
// CanChangeFlag and then setFlag, each of which takes flagMu itself, so neither may be called with
// it held. The names listed here are refused whatever the policy flags say.
constexpr std::array<std::string_view, 14> flagzForbiddenFlags = {
    "debugger_command",
    "flagfile",
    "narv2_policy_file",
    "narv2_policy_file_binary",
    "narv2_policy_file_binary_also",
    "narv2_prod_credentials_path",
    "fennet_verification_key_dir",
    "allow_form_submission",
    "http_labelacl_enforced",
    "rpc_labelacl_enforced",
    "rpc_proxy_allowlist",
    "rpc_proxy_whitelist",
    "rpc_proxy_denylist",
    "rpc_proxy_blacklist",
};

// Forwards to the process-wide flag functions; it adds no locking, which is left to the callers
// through flagMu.
class commandLineSet final : public fset {
 public:
  flag::Flag* Lookup(std::string_view name) override { return flag::Lookup(name); }
  core::Error Set(std::string_view name, std::string_view value) override { return flag::Set(name, value); }
  void Var(flag::Value& value, std::string_view name, std::string_view usage) override {
    flag::Var(value, name, usage);
  }
  void VisitAll(const std::function<void(flag::Flag&)>& action) override { flag::VisitAll(action); }
};

// The pointers are null until InitFlagPolicy sets them, and CanChangeFlag dereferences them for
// the three known sources, so initialisation must come first.
struct Policy {
  bool* quorzCanSet = nullptr;
  bool* flagzCanSet = nullptr;
  bool* serverStatusCanSet = nullptr;
  stringSet enabled;
  stringSet disabled;
};

Policy& policy() {
  static auto* p = new Policy;
  return *p;
}

}  // namespace

core::Error stringSet::Set(std::string_view text) {
  names_.clear();
  // Without this return, empty text would store one empty name; the enabled list would then no
  // longer count as empty and would block every flag not named "".
  if (text.empty()) return {};
  size_t start = 0;
  for (size_t at = text.find(','); at != std::string_view::npos; at = text.find(',', start)) {
    names_.emplace(text.substr(start, at - start));
    start = at + 1;
  }
  names_.emplace(text.substr(start));
  return {};
}

std::string stringSet::String() const {
  std::string out;
  // Names come out sorted and without duplicates, so "b,a,,a" reads back as ",a,b".
  for (const std::string& name : names_) out += name + ",";
  if (!out.empty()) out.pop_back();
  return out;
}

fset& flagSet() {
  static auto* commandLine = new commandLineSet;
  return *commandLine;
}

std::mutex& flagMu() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::optional<std::string> flagValue(std::string_view name) {
  std::lock_guard lock(flagMu());
  // The value is turned into its own string while the lock is held, so a later change cannot
  // affect what the caller got.
  if (const flag::Flag* f = flagSet().Lookup(name)) return f->value->String();
  return std::nullopt;
}

core::Error setFlag(std::string_view name, std::string_view value) {
  std::lock_guard lock(flagMu());
  return flagSet().Set(name, value);
}

std::string flagListing() {
  std::string listing;
  std::lock_guard lock(flagMu());
  flagSet().VisitAll([&](flag::Flag& f) { listing += core::Sprintf("--%s=%v\n", f.name, f.value->String()); });
  return listing;
}

bool CanChangeFlag(std::string_view name, int source) {
  std::lock_guard lock(flagMu());
  // Tested before the switches and lists, so neither can open a protected flag. The match is
  // exact, including case and blanks.
  for (std::string_view forbidden : flagzForbiddenFlags) {
    if (name == forbidden) return false;
  }
  const Policy& p = policy();
  switch (source) {
    case kQuorzPage:
      if (!*p.quorzCanSet) return false;
      break;
    case kFlagzPage:
      if (!*p.flagzCanSet) return false;
      break;
    case kServerStatusSetFlag:
      if (!*p.serverStatusCanSet) return false;
      break;
    // A source outside the enumeration has no switch of its own, but the protected names and both
    // lists still apply to it.
    default:
      break;
  }
  // The disabled list wins over the enabled one. "all" is special only here; in the enabled list
  // it is an ordinary flag name.
  if (p.disabled.contains("all") || p.disabled.contains(name)) return false;
  return p.enabled.empty() || p.enabled.contains(name);
}

namespace internal {

void InitFlagPolicy() {
  // The flags are declared before /flagz is registered, so the handler cannot run into unset
  // policy pointers. The two lists are bound to the Policy object itself, which is never
  // destroyed.
  Policy& p = policy();
  p.quorzCanSet = &flag::Bool("quorz_can_set_cmdline_flags", false,
                              "Enable the '/quorz' handler to change flags at runtime.");
  p.flagzCanSet = &flag::Bool("flagz_can_set_cmdline_flags", false,
                              "Enable the '/flagz' handler to change flags at runtime.");
  p.serverStatusCanSet = &flag::Bool("serverstatus_setflag_can_set_cmdline_flags", false,
                                     "Enable the ServerStatus.SetFlag handler to change flags at runtime.");
  flagSet().Var(p.enabled, "flagz_enabled_flags",
                "Comma separated list of command line flags that can be changed through /flagz, /quorz, or "
                "ServerStatus.SetFlag. If this flag is empty, all flags not blocked by --flagz_disabled_flags may be "
                "changed.");
  flagSet().Var(p.disabled, "flagz_disabled_flags",
                "Comma separated list of command line flags that may not be changed through /flagz and /quorz, or "
                "ServerStatus.SetFlag. \"all\" means no flags may be changed.");
  safehtml::InitSafehtml();
  help::Handle("/flagz", help::HTTPHandler(FlagzHandler));
  help::Add("/flagz", "prints this server's commandline flags.");
  help::Add("/flagz?flag=logtostderr", "prints the value of the \"logtostderr\" flag.");
  help::Add("/flagz?flag=foo&value=bar", "sets the value of the \"foo\" flag to \"bar\".");
}

}  // namespace internal
}  // namespace quorz
