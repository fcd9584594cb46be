// Flag sets: declaration with the declaring package, lookup, setting and
// visiting, and the process-wide set CommandLine.

#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/flag/flag.h"
#include "base/flag/values.h"
#include "base/hooks/process_exit.h"
#include "core/component.h"
#include "core/format.h"

namespace flag {
namespace {

// The directory of the tool's entry; flags declared there belong to "main".
constexpr std::string_view kEntryDirectory = "offline/customer_onboard/prendix";
constexpr std::string_view kMainPackage = "main";
constexpr std::string_view kPackagePrefix = "velmor3/";
constexpr std::string_view kUnknownPackage = "???";

// The declaring package of a source file: its directory below src/.
std::string PackageOfFile(std::string_view file) {
  // The last "/src/" in the path wins, so a checkout that itself lies below another src directory
  // still gives the inner one. The 5 skips the length of "/src/": "/w/src/base/flag/x.cc" ends as
  // "velmor3/base/flag".
  size_t start = 0;
  if (const size_t src = file.rfind("/src/"); src != std::string_view::npos) {
    start = src + 5;
  } else if (file.starts_with("src/")) {
    start = 4;
  }
  const size_t slash = file.rfind('/');
  // A file directly in src has no directory part. For "src/x.cc" start is 4 but the last slash is
  // at 3, and without this test the length slash - start would wrap around.
  if (slash == std::string_view::npos || slash < start) return std::string(kUnknownPackage);
  const std::string_view dir = file.substr(start, slash - start);
  // The comparison is exact, so a directory below the entry directory gets the ordinary prefixed
  // package and its flags do not count as the main component's.
  if (dir == kEntryDirectory) return std::string(kMainPackage);
  return std::string(kPackagePrefix) + std::string(dir);
}

// Declared by the main component: the package is "main" or "main.<x>" (x one
// line, not empty). Written out rather than as a pattern: it runs for every
// flag at start-up.
bool IsMainPackage(std::string_view import_path) {
  constexpr std::string_view kMain = "main";
  if (!import_path.starts_with(kMain)) return false;
  const std::string_view rest = import_path.substr(kMain.size());
  // The size test rejects a bare "main.", and the dot test rejects names such as "mainframe".
  // kMainPattern in help.cc states the same rule as a pattern, so change the two together.
  return rest.empty() || (rest.size() > 1 && rest[0] == '.' && rest.find('\n') == std::string_view::npos);
}

// The names the main component may declare again on CommandLine.
bool IsReplaceable(std::string_view name, std::string_view import_path) {
  // The package must be exactly "main" here. A "main.x" package counts as main for the listings
  // but may not redeclare these names.
  return import_path == kMainPackage && (name == "v" || name == "version");
}

// Argument 0 of the process, for the name of CommandLine before Parse.
std::string ProgramPath() {
  // Arguments in this file are separated by NUL bytes, so reading up to the first one gives
  // argument 0. If the file can't be opened, the result is an empty name.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string arg0;
  std::getline(cmdline, arg0, '\0');
  return arg0;
}

// The qualified name in a compiler's function signature: "void a::F(int)"
// gives "a::F". An anonymous namespace is "{anonymous}" whichever compiler
// spelled it (clang writes "(anonymous namespace)").
std::string QualifiedFunctionName(std::string_view signature) {
  std::string text(signature);
  constexpr std::string_view kClangAnonymous = "(anonymous namespace)";
  // This must run before the cut at the first '(' below, because clang's spelling holds both a
  // parenthesis and a space. "void a::(anonymous namespace)::F(int)" becomes "a::{anonymous}::F";
  // without the replacement it would end as "a::".
  for (size_t at = text.find(kClangAnonymous); at != std::string::npos; at = text.find(kClangAnonymous, at)) {
    text.replace(at, kClangAnonymous.size(), "{anonymous}");
  }
  std::string name = text.substr(0, text.find('('));
  // What stands before the last space, such as the return type, is dropped. A signature without
  // any space is kept whole.
  if (const size_t space = name.rfind(' '); space != std::string::npos) name.erase(0, space + 1);
  return name;
}

// A value the caller owns: the set must not delete it.
std::shared_ptr<Value> Borrow(Value& value) { return std::shared_ptr<Value>(&value, [](Value*) {}); }

}  // namespace

std::string Origin::PackageOf(std::string_view file) { return PackageOfFile(file); }

// Just the signature pointer is kept here. The readable function name is put together when
// function() asks for it, which keeps declaring a flag cheap at start-up.
Origin::Origin(std::source_location where)
    : import_path_(PackageOfFile(where.file_name())), signature_(where.function_name()) {}

Origin::Origin(std::string import_path, std::string function)
    : import_path_(std::move(import_path)), function_(std::move(function)) {}

// An origin built from explicit strings returns its function text unchanged. One built from a
// source location gives package, dot and qualified name, for example "velmor3/base/log.a::F".
std::string Origin::function() const {
  if (signature_ == nullptr) return function_;
  return import_path_ + "." + QualifiedFunctionName(signature_);
}

// Follows the same rule as Origin::function(), on the fields that declareFlag copied from the
// origin. Keep the two in step.
std::string Metadata::RegisteringFunction() const {
  if (signature == nullptr) return function;
  return package + "." + QualifiedFunctionName(signature);
}

FlagSet::FlagSet(std::string name, ErrorHandling error_handling)
    : name_(std::move(name)), error_handling_(error_handling) {}

FlagSet::~FlagSet() = default;

// All declarations in this file end up here. The value must already hold its default, because the
// default text is read from it at this point; that is why the typed methods assign the variable
// before they build the value object.
Flag& FlagSet::declareFlag(std::shared_ptr<Value> value, std::string_view name, std::string_view usage,
                           const Origin& origin) {
  auto f = std::make_unique<Flag>();
  f->name = std::string(name);
  f->usage = std::string(usage);
  f->value = value.get();
  // A value may put off producing its default text. The flag then carries a mark, and settled()
  // fills in the text when somebody first needs it.
  if (value->DefaultTextDeferred()) {
    f->def_value_deferred = true;
  } else {
    f->def_value = value->String();
  }
  f->import_path = origin.import_path();
  f->important = IsMainPackage(origin.import_path());
  f->metadata.package = f->import_path;
  f->metadata.function = origin.function_;
  f->metadata.signature = origin.signature_;
  // The set keeps a share of the value, since Flag holds a plain pointer to it. The parameter is
  // empty after the move, so everything that needs it has to come before this line.
  values_.push_back(std::move(value));

  auto existing = formal_.find(name);
  // Replacing is limited to the process-wide set. Any other set treats a second "v" or "version"
  // as a redefinition, even when it comes from the main package.
  const bool replaceable = this == &CommandLine() && IsReplaceable(name, f->import_path);
  if (existing != formal_.end() && !replaceable) {
    // The text names both packages, the first declaration before the second, so the clash can be
    // traced. It goes to the set's output with a line end and to the panic without one.
    const std::string text = core::Sprintf("%s flag redefined: %s first defined at: %q redefined at: %q", name_,
                                           name, existing->second->import_path, f->import_path);
    Write(text + "\n");
    hooks::Panic(text);
  }
  // Taken before f is moved into flags_. The move passes on ownership but leaves the Flag at its
  // address, so both this reference and the pointer stored in formal_ stay good.
  Flag& installed = *f;
  // For a replaceable name this redirects the lookup to the new flag. The earlier Flag stays owned
  // by flags_, so references handed out for it do not dangle.
  formal_.insert_or_assign(f->name, &installed);
  flags_.push_back(std::move(f));
  return installed;
}

// The variable comes from newVariable and not from the caller. The returned reference is the one
// the flag's value works on, so callers see later settings through it.
bool& FlagSet::Bool(std::string_view name, bool def, std::string_view usage, Origin origin) {
  bool& var = newVariable<bool>();
  BoolVar(var, name, def, usage, std::move(origin));
  return var;
}

// Differs from Int64 just in the type name given to IntValue. Both hold 64 bits; the name "int" is
// what the XML help reports as the type.
int64_t& FlagSet::Int(std::string_view name, int64_t def, std::string_view usage, Origin origin) {
  int64_t& var = newVariable<int64_t>();
  var = def;
  declareFlag(std::make_shared<IntValue>(var, "int"), name, usage, origin);
  return var;
}

int64_t& FlagSet::Int64(std::string_view name, int64_t def, std::string_view usage, Origin origin) {
  int64_t& var = newVariable<int64_t>();
  var = def;
  declareFlag(std::make_shared<IntValue>(var, "int64"), name, usage, origin);
  return var;
}

uint64_t& FlagSet::Uint(std::string_view name, uint64_t def, std::string_view usage, Origin origin) {
  uint64_t& var = newVariable<uint64_t>();
  var = def;
  declareFlag(std::make_shared<UintValue>(var, "uint"), name, usage, origin);
  return var;
}

uint64_t& FlagSet::Uint64(std::string_view name, uint64_t def, std::string_view usage, Origin origin) {
  uint64_t& var = newVariable<uint64_t>();
  var = def;
  declareFlag(std::make_shared<UintValue>(var, "uint64"), name, usage, origin);
  return var;
}

std::string& FlagSet::String(std::string_view name, std::string_view def, std::string_view usage, Origin origin) {
  std::string& var = newVariable<std::string>();
  StringVar(var, name, def, usage, std::move(origin));
  return var;
}

double& FlagSet::Float64(std::string_view name, double def, std::string_view usage, Origin origin) {
  double& var = newVariable<double>();
  var = def;
  declareFlag(std::make_shared<Float64Value>(var), name, usage, origin);
  return var;
}

core::Duration& FlagSet::Duration(std::string_view name, core::Duration def, std::string_view usage,
                                  Origin origin) {
  core::Duration& var = newVariable<core::Duration>();
  var = def;
  declareFlag(std::make_shared<DurationValue>(var), name, usage, origin);
  return var;
}

// The default list is copied into the set's variable, so the caller's vector need not outlive the
// call.
std::vector<std::string>& FlagSet::StringList(std::string_view name, const std::vector<std::string>& def,
                                              std::string_view usage, Origin origin) {
  auto& var = newVariable<std::vector<std::string>>();
  var = def;
  declareFlag(std::make_shared<StringListValue>(var), name, usage, origin);
  return var;
}

// Overwrites whatever var held with the default. The value object is bound to var, so the caller
// must keep the variable alive for as long as the flag is in use.
void FlagSet::BoolVar(bool& var, std::string_view name, bool def, std::string_view usage, Origin origin) {
  var = def;
  declareFlag(std::make_shared<BoolValue>(var), name, usage, origin);
}

void FlagSet::IntVar(int64_t& var, std::string_view name, int64_t def, std::string_view usage, Origin origin) {
  var = def;
  declareFlag(std::make_shared<IntValue>(var, "int"), name, usage, origin);
}

void FlagSet::StringVar(std::string& var, std::string_view name, std::string_view def, std::string_view usage,
                        Origin origin) {
  var = std::string(def);
  declareFlag(std::make_shared<StringValue>(var), name, usage, origin);
}

// Turning the unique pointer into a shared one lets owned and borrowed values go through the same
// declareFlag.
Flag& FlagSet::Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage, Origin origin) {
  return declareFlag(std::shared_ptr<Value>(std::move(value)), name, usage, origin);
}

// The caller keeps ownership, and the value must outlive every use of the flag, because the set
// stores a pointer to it with a deleter that does nothing.
Flag& FlagSet::Var(Value& value, std::string_view name, std::string_view usage, Origin origin) {
  return declareFlag(Borrow(value), name, usage, origin);
}

// Completes a deferred default text the first time and leaves it alone afterwards. Code that reads
// def_value should get its flag through here, or it may see an empty text.
Flag& FlagSet::settled(Flag& f) {
  if (f.def_value_deferred) {
    f.def_value = f.value->DefaultText();
    f.def_value_deferred = false;
  }
  return f;
}

// Returns null for an unknown name. The pointer refers to a Flag owned by the set, and its default
// text is already filled in.
Flag* FlagSet::Lookup(std::string_view name) {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &settled(*it->second);
}

core::Error FlagSet::Set(std::string_view name, std::string_view text) {
  // Going through Lookup settles the default text before the value changes, so a deferred default
  // is asked for ahead of the first setting.
  Flag* f = Lookup(name);
  if (f == nullptr) return core::Errorf("no such flag -%v", name);
  // A text the value rejects leaves actual_ as it was, so a failed call does not record the flag
  // as set. Setting a flag twice keeps a single entry, since the map is keyed by name.
  if (core::Error err = f->value->Set(text)) return err;
  actual_.insert_or_assign(f->name, f);
  return {};
}

// Hidden flags are visited too; a callback that must skip them has to test the field itself.
void FlagSet::VisitAll(const std::function<void(Flag&)>& fn) {
  for (auto& [name, f] : formal_) fn(settled(*f));
}

void FlagSet::Write(std::string_view text) const {
  if (output_) {
    output_(text);
    return;
  }
  // Written by length, because a string_view need not end in a NUL byte and usage texts may
  // contain percent signs.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

FlagSet& CommandLine() {
  // Created on first use, so flags can be declared during static initialisation of other files
  // whatever their order. It is not deleted, so flag references stay valid while the process shuts
  // down.
  static auto* set = new FlagSet(ProgramPath(), ErrorHandling::ExitOnError);
  return *set;
}

// This and the functions below forward to CommandLine. They hand on the origin they were given, so
// that a flag keeps the package of its real declaration, on which the main-component test and the
// help listings depend.
bool& Bool(std::string_view name, bool def, std::string_view usage, Origin origin) {
  return CommandLine().Bool(name, def, usage, std::move(origin));
}
int64_t& Int(std::string_view name, int64_t def, std::string_view usage, Origin origin) {
  return CommandLine().Int(name, def, usage, std::move(origin));
}
int64_t& Int64(std::string_view name, int64_t def, std::string_view usage, Origin origin) {
  return CommandLine().Int64(name, def, usage, std::move(origin));
}
uint64_t& Uint(std::string_view name, uint64_t def, std::string_view usage, Origin origin) {
  return CommandLine().Uint(name, def, usage, std::move(origin));
}
uint64_t& Uint64(std::string_view name, uint64_t def, std::string_view usage, Origin origin) {
  return CommandLine().Uint64(name, def, usage, std::move(origin));
}
std::string& String(std::string_view name, std::string_view def, std::string_view usage, Origin origin) {
  return CommandLine().String(name, def, usage, std::move(origin));
}
double& Float64(std::string_view name, double def, std::string_view usage, Origin origin) {
  return CommandLine().Float64(name, def, usage, std::move(origin));
}
core::Duration& Duration(std::string_view name, core::Duration def, std::string_view usage, Origin origin) {
  return CommandLine().Duration(name, def, usage, std::move(origin));
}
std::vector<std::string>& StringList(std::string_view name, const std::vector<std::string>& def,
                                     std::string_view usage, Origin origin) {
  return CommandLine().StringList(name, def, usage, std::move(origin));
}
void BoolVar(bool& var, std::string_view name, bool def, std::string_view usage, Origin origin) {
  CommandLine().BoolVar(var, name, def, usage, std::move(origin));
}
void IntVar(int64_t& var, std::string_view name, int64_t def, std::string_view usage, Origin origin) {
  CommandLine().IntVar(var, name, def, usage, std::move(origin));
}
void StringVar(std::string& var, std::string_view name, std::string_view def, std::string_view usage,
               Origin origin) {
  CommandLine().StringVar(var, name, def, usage, std::move(origin));
}
Flag& Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage, Origin origin) {
  return CommandLine().Var(std::move(value), name, usage, std::move(origin));
}
Flag& Var(Value& value, std::string_view name, std::string_view usage, Origin origin) {
  return CommandLine().Var(value, name, usage, std::move(origin));
}

Flag* Lookup(std::string_view name) { return CommandLine().Lookup(name); }
core::Error Set(std::string_view name, std::string_view text) { return CommandLine().Set(name, text); }
void VisitAll(const std::function<void(Flag&)>& fn) { CommandLine().VisitAll(fn); }

// Accepts null, so the result of Lookup can be passed in unchecked.
bool IsBoolean(const Flag* f) { return f != nullptr && f->value->IsBoolFlag(); }

const core::Error& ErrHelp() {
  // One shared error object, so that callers can compare the result of a parse with it.
  static const auto* err = new core::Error(core::New("flag: help requested"));
  return *err;
}

void InitFlag() {
  PRENDIX_COMPONENT_INIT("base/flag") {
    // The returned reference is dropped here. The list stays in the set and can be reached by
    // looking up the flag's name.
    StringList("undefok", {},
               "comma-separated list of flag names that it is OK to specify on the command line even if the "
               "program does not define a flag with that name.  IMPORTANT: flags in this list that have "
               "arguments MUST use the flag=value format");
  };
}

}  // namespace flag
