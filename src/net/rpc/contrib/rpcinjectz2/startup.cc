// Flags, the environment switch and the start-up rules of fault injection.
#include "base/envvar/envvar.h"
#include "base/flag/flag.h"
#include "base/log/log.h"
#include "base/velmor/init.h"
#include "core/fileutil.h"
#include "net/proto2/prototextdetection/first_error.h"
#include "net/proto2/prototextdetection/prototextdetection.h"
#include "net/rpc/contrib/rpcinjectz2/internal.h"
#include "net/rpc/contrib/rpcinjectz2/manager.h"
#include "net/rpc/contrib/rpcinjectz2/rpcinjectz2.pb.h"
#include "net/rpc/contrib/rpcinjectz2/startup.h"

namespace rpcinjectz2::manager {
namespace {

// Pointers to the live flag values, so a read through them sees what the command line set. They
// are null until the two declare functions have run; commonEnableFlag is filled by
// declareShortcutFlag, the rest by declareStartupFlags.
struct StartupFlags {
  bool* enable_subsystem = nullptr;
  bool* enable_fake_responses = nullptr;
  std::string* initial_rules = nullptr;
  std::string* initial_rules_path = nullptr;
  std::string* initial_rulefile_path = nullptr;
  bool* commonEnableFlag = nullptr;
};

// Allocated once and not freed, so no destructor runs on it at process exit.
StartupFlags& startupFlags() {
  static auto* flags = new StartupFlags;
  return *flags;
}

// The switches are pointed at this constant to cut them off from their flags.
const bool kPrivateOff = false;

}  // namespace

void declareStartupFlags() {
  StartupFlags& f = startupFlags();
  f.enable_subsystem = &flag::Bool("enable_rpcinjectz2_subsystem", false,
                                   "Enable the RPCInjectz2 subsystem. See docs/ARCHITECTURE.md, \"Fault injection\".");
  f.enable_fake_responses =
      &flag::Bool("enable_rpcinjectz2_fake_responses", false, "Enable RPCInjectz2 fake responses");
  f.initial_rules =
      &flag::String("initial_rpcinjectz2_rules", "", "Enable RPCInjectz2 initialization with injected rule.");
  f.initial_rules_path = &flag::String("initial_rpcinjectz2_rules_path", "",
                                       "DEPRECATED: use --initial_rpcinjectz2_rulefile_path instead. Path for "
                                       "RPCInjectz2 initialization with injected rule.");
  f.initial_rulefile_path = &flag::String("initial_rpcinjectz2_rulefile_path", "",
                                          "Path for RPCInjectz2 initialization with injected rule.");
  // The slots take the address of the flag, not its value. Flags are parsed later, and the parsed
  // value shows through the slot without another store.
  Enabled().store(f.enable_subsystem);
  EnableFakeResponses().store(f.enable_fake_responses);
}

void declareShortcutFlag() {
  const core::Result<bool> from_env = envvar::BoolFromEnv("ENABLE_RPCINJECTZ", false);
  if (!from_env.ok()) {
    logging::Fatalf("init(): error %s while getting the value of the environment variable `ENABLE_RPCINJECTZ`.",
                    from_env.error().Message());
  }
  // The environment value is only the default, so an explicit --enable_rpcinjectz=false wins over
  // ENABLE_RPCINJECTZ=T.
  startupFlags().commonEnableFlag =
      &flag::Bool("enable_rpcinjectz", *from_env,
                  "Enable the RPCInjectz2 subsystem and fake responses. It's a shortcut to "
                  "--enable_rpcinjectz2_subsystem and --enable_rpcinjectz2_fake_responses.");
  velmor::RegisterInit(velmorInit);
}

// Only the first parse error reaches the caller, prefixed with "Invalid proto: ".
core::Result<rpcinjectz2::Rule> readRule(std::string_view text) {
  rpcinjectz2::Rule rule;
  prototextdetection::FirstError errors;
  if (!prototextdetection::ParseText(text, &rule, {.errors = &errors})) {
    return core::Errorf("Invalid proto: %v", errors.first());
  }
  return rule;
}

void readAndInsertRule(std::string_view text) {
  core::Result<rpcinjectz2::Rule> rule = readRule(text);
  if (!rule.ok()) {
    logging::Errorf("Failed to parse the rule : %s , error : %s", text, rule.error().Message());
    return;
  }
  core::Result<Rule> converted = ToStruct(&*rule);
  if (!converted.ok()) {
    logging::Errorf("Failed to convert rule proto to rule");
    return;
  }
  // The refusal is dropped here. With the component off addRules turns down every rule, so a
  // well-formed start-up rule then disappears without a record, while a malformed one has already
  // been logged above.
  static_cast<void>(InsertRule(*converted));
}

// The order matters: the shortcut writes the two flags that the switches are decided on, and the
// switches must be settled before rules are inserted, because addRules reads Enabled.
void velmorInit() {
  StartupFlags& f = startupFlags();
  // The shortcut only turns things on. When it is false, the two separate flags keep the values
  // they were given.
  if (*f.commonEnableFlag) {
    *f.enable_subsystem = true;
    *f.enable_fake_responses = true;
  }
  // Once the slot holds the private false, setting the flag later has no effect until something
  // stores to the slot again.
  if (!*f.enable_subsystem) Enabled().store(&kPrivateOff);
  if (!*f.enable_fake_responses) EnableFakeResponses().store(&kPrivateOff);
  // The inline rule goes in first and gets the lower ID; the file's rule is then inserted in front
  // of it.
  if (!f.initial_rules->empty()) readAndInsertRule(*f.initial_rules);
  if (!f.initial_rules_path->empty() && !f.initial_rulefile_path->empty()) {
    logging::Warningf(
        "both --initial_rpcinjectz2_rules_path and --initial_rpcinjectz2_rulefile_path are set, ignoring deprecated "
        "flag (--initial_rpcinjectz2_rules_path)");
  }
  // The older path is copied into the newer flag itself, so looking up that flag afterwards shows
  // the path in use. If both are empty, the hook ends at the next line.
  if (f.initial_rulefile_path->empty()) *f.initial_rulefile_path = *f.initial_rules_path;
  if (f.initial_rulefile_path->empty()) return;
  core::Result<std::string> content = core::ReadFile(*f.initial_rulefile_path);
  if (!content.ok()) {
    logging::Errorf("Failed to read the path : %s , error : %s", *f.initial_rulefile_path, content.error().Message());
    return;
  }
  readAndInsertRule(*content);
}

}  // namespace rpcinjectz2::manager
