// Command-line parsing of a flag set: syntax, built-in switches, unknown flags
// and the reaction to errors; and the one-time parse of the process's
// arguments into CommandLine.
#include <any>

#include "base/flag/flag.h"
#include "base/flag/values.h"
#include "base/hooks/process_exit.h"
#include "base/hooks/taskstatus.h"
#include "core/format.h"

namespace flag {
namespace {

constexpr int kParseErrorStatus = 2;
constexpr int kCheckedArgsStatus = 0;

// Set by the switch only_check_args: the process ends after a clean parse.
bool only_check_args = false;
bool process_args_parsed = false;

// The names listed in the set's own `undefok` flag.
std::vector<std::string> AllowedUndefined(FlagSet& set) {
  Flag* undefok = set.Lookup("undefok");
  if (undefok == nullptr || dynamic_cast<StringListValue*>(undefok->value) == nullptr) return {};
  return std::any_cast<std::vector<std::string>>(undefok->value->Get());
}

}  // namespace

core::Error FlagSet::Parse(std::vector<std::string> args) {
  parsed_ = true;
  args_ = std::move(args);
  undefineds_.clear();
  if (core::Error err = parseArgs()) return handleError(err);
  if (core::Error err = checkUndefineds()) return handleError(err);
  if (only_check_args) hooks::Exit(kCheckedArgsStatus);
  return {};
}

core::Error FlagSet::parseArgs() {
  for (;;) {
    auto step = parseOne();
    if (!step.ok()) return step.error();
    if (*step == Step::kEnd) return {};
  }
}

core::Result<FlagSet::Step> FlagSet::parseOne() {
  if (args_.empty()) return Step::kEnd;
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return Step::kEnd;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {
      args_.erase(args_.begin());
      return Step::kEnd;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return errorf(core::Sprintf("bad flag syntax: %s", s));
  args_.erase(args_.begin());

  bool has_value = false;
  std::string value;
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  Flag* f = Lookup(name);
  if (f == nullptr) {
    if (name == "help") {
      std::optional<std::string> pattern;
      if (has_value) {
        pattern = value;
      } else if (!args_.empty()) {
        pattern = args_.front();
        args_.erase(args_.begin());
      }
      help(pattern);
    }
    if (name == "helpxml") {
      helpXML();
      return ErrHelp();
    }
    if (name == "helpfull") {
      defaultUsage();
      return ErrHelp();
    }
    if (name == "helpshort") help(std::nullopt);
    if (name == "only_check_args") {
      only_check_args = true;
      return Step::kContinue;
    }
    Flag* negated = name.size() > 2 && name.starts_with("no") ? Lookup(name.substr(2)) : nullptr;
    if (!IsBoolean(negated)) {
      // A value written as a separate argument is not consumed: it ends the
      // flag arguments as a non-flag argument.
      undefineds_.push_back(name);
      return Step::kContinue;
    }
    f = negated;
    name = f->name;
    has_value = true;
    value = "false";
  }
  if (core::Error err = parseValue(*f, name, has_value, value)) return err;
  actual_.insert_or_assign(f->name, f);
  return Step::kContinue;
}

core::Error FlagSet::parseValue(Flag& f, std::string_view name, bool has_value, std::string_view value) {
  if (f.value->IsBoolFlag()) {
    // A boolean switch never takes the next argument as its value.
    if (has_value) {
      if (core::Error err = f.value->Set(value)) {
        return errorf(core::Sprintf("invalid boolean value %q for  -%s: %v", value, name, err));
      }
    } else if (core::Error err = f.value->Set("true")) {
      return errorf(core::Sprintf("invalid boolean flag %s: %v", name, err));
    }
    return {};
  }
  std::string text(value);
  if (!has_value) {
    if (args_.empty()) return errorf(core::Sprintf("flag needs an argument: -%s", name));
    text = args_.front();
    args_.erase(args_.begin());
  }
  if (core::Error err = f.value->Set(text)) {
    return errorf(core::Sprintf("invalid value %q for flag -%s: %v", text, name, err));
  }
  return {};
}

core::Error FlagSet::checkUndefineds() {
  if (undefineds_.empty()) return {};
  const std::vector<std::string> allowed = AllowedUndefined(*this);
  std::string refused;
  for (const std::string& name : undefineds_) {
    bool ok = false;
    for (const std::string& a : allowed) {
      if (name == a || name == "no" + a) ok = true;
    }
    if (!ok) refused += " -" + name;
  }
  if (refused.empty()) return {};
  return errorf(core::Sprintf("flags provided but not defined:%s", refused));
}

core::Error FlagSet::errorf(std::string text) {
  // The message quotes words of the command line: shown escaped, so that it
  // stays one line on the terminal.
  Write(core::EscapeControls(text) + "\n");
  usage();
  return core::New(std::move(text));
}

core::Error FlagSet::handleError(core::Error err) {
  switch (error_handling_) {
    case ErrorHandling::ContinueOnError:
      return err;
    case ErrorHandling::ExitOnError:
      if (!(err == ErrHelp())) Write("error during flag parsing, exiting cleanly with status 2...\n");
      taskstatus::Set(err.Message());
      hooks::Exit(kParseErrorStatus);
    case ErrorHandling::PanicOnError:
      hooks::Panic(err.Message());
  }
  hooks::Panic("unknown value of FlagSet.errorHandling");
}

void Parse(int argc, const char* const* argv) {
  if (process_args_parsed) hooks::Panic("flag.Parse called multiple times (only velmor.Init should call flag.Parse)");
  process_args_parsed = true;
  FlagSet& set = CommandLine();
  if (argc > 0) set.set_name(argv[0]);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Under ExitOnError every failure has ended the process already.
  (void)set.Parse(std::move(args));
}

const std::vector<std::string>& Args() { return CommandLine().Args(); }

}  // namespace flag
