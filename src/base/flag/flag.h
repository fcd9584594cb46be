// The process-wide flag set `CommandLine`, flag records and the typed flag
// values. Components declare their flags during static initialisation (their
// component init) and read the variables after velmor::Init has parsed the
// command line.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/result.h"

namespace flag {

// How a flag set reacts to a parse error.
enum class ErrorHandling {
  ContinueOnError = 0,  // return the error
  ExitOnError = 1,      // end the process with status 2
  PanicOnError = 2,     // raise an unrecoverable failure carrying the error
};

// A flag's typed value.
class Value {
 public:
  virtual ~Value() = default;
  // The current value (for the library's kinds: bool, int64_t, uint64_t,
  // std::string, double, core::Duration, std::vector<std::string>).
  virtual std::any Get() const = 0;
  // Parses `text` and stores the value.
  virtual core::Error Set(std::string_view text) = 0;
  // The current value as text.
  virtual std::string String() const = 0;
  // Optional: true makes the flag a boolean switch.
  virtual bool IsBoolFlag() const { return false; }
  // Optional: a short type name for the XML help; nullopt when not offered.
  virtual std::optional<std::string> TypeDescription() const { return std::nullopt; }
  // Optional: true when the default text must not be taken at declaration,
  // where it would cost start-up time (an enum flag would build its schema's
  // descriptor during static initialisation). The set then takes DefaultText
  // when the flag is first read through it.
  virtual bool DefaultTextDeferred() const { return false; }
  // For a deferring value: the text of the declared default.
  virtual std::string DefaultText() const { return String(); }
};

// Who declared a flag: the declaring package and the registering function.
// By default taken from the call site of the declaration: a source file under
// src/<dir>/ belongs to the package "velmor3/<dir>", except that the entry's
// directory is the package "main".
class Origin {
 public:
  Origin(std::source_location where = std::source_location::current());
  // An explicit declaring package (for code declaring on behalf of another).
  Origin(std::string import_path, std::string function);

  // The declaring package of a source file.
  static std::string PackageOf(std::string_view file);

  const std::string& import_path() const { return import_path_; }
  // The registering function's full name: the package, a dot and the
  // function's qualified name.
  std::string function() const;

 private:
  friend class FlagSet;
  std::string import_path_;
  std::string function_;              // as given; empty when taken from `signature_`
  const char* signature_ = nullptr;   // the declaring function's signature, from its call site
};

struct Metadata {
  // Full name of the function that declared the flag. Worked out when asked:
  // every flag is declared at start-up and hardly any is ever asked.
  std::string RegisteringFunction() const;
  bool IsRegisteredByFunc(std::string_view full_name) const { return RegisteringFunction() == full_name; }

  std::string package;               // the declaring package
  std::string function;              // as the declaration gave it; empty when taken from `signature`
  const char* signature = nullptr;   // the declaring function's signature
};

// One declared flag.
struct Flag {
  std::string name;
  std::string usage;
  Value* value = nullptr;  // owned by (or outliving) the flag set
  std::string def_value;   // the value's String at declaration
  bool def_value_deferred = false;  // def_value not taken yet (Value::DefaultTextDeferred)
  std::string import_path; // the declaring package
  bool hidden = false;     // left out of every help listing
  bool important = false;  // declared by the main component
  Metadata metadata;
};

using FlagFilter = std::function<bool(const Flag&)>;

class FlagSet {
 public:
  FlagSet(std::string name, ErrorHandling error_handling);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Typed declarations: each stores the default in a new variable owned by
  // the set and returns a reference to it, valid for the set's lifetime.
  bool& Bool(std::string_view name, bool def, std::string_view usage, Origin origin = {});
  int64_t& Int(std::string_view name, int64_t def, std::string_view usage, Origin origin = {});
  int64_t& Int64(std::string_view name, int64_t def, std::string_view usage, Origin origin = {});
  uint64_t& Uint(std::string_view name, uint64_t def, std::string_view usage, Origin origin = {});
  uint64_t& Uint64(std::string_view name, uint64_t def, std::string_view usage, Origin origin = {});
  std::string& String(std::string_view name, std::string_view def, std::string_view usage, Origin origin = {});
  double& Float64(std::string_view name, double def, std::string_view usage, Origin origin = {});
  core::Duration& Duration(std::string_view name, core::Duration def, std::string_view usage, Origin origin = {});
  std::vector<std::string>& StringList(std::string_view name, const std::vector<std::string>& def,
                                       std::string_view usage, Origin origin = {});
  // The same with a variable of the caller, which must outlive the set.
  void BoolVar(bool& var, std::string_view name, bool def, std::string_view usage, Origin origin = {});
  void IntVar(int64_t& var, std::string_view name, int64_t def, std::string_view usage, Origin origin = {});
  void StringVar(std::string& var, std::string_view name, std::string_view def, std::string_view usage,
                 Origin origin = {});
  // Declares a flag with any value; the set owns it.
  Flag& Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage, Origin origin = {});
  // Declares a flag with a value of the caller, which must outlive the set.
  Flag& Var(Value& value, std::string_view name, std::string_view usage, Origin origin = {});

  // The declared flag of that name, or null.
  Flag* Lookup(std::string_view name);
  // Sets a declared flag from text: "no such flag -%v" for an unknown name,
  // the value's own error for a refused text.
  core::Error Set(std::string_view name, std::string_view text);
  // Every declared flag (hidden ones included), in byte order of the names.
  void VisitAll(const std::function<void(Flag&)>& fn);

  // Parses `args` (without argument 0). The result follows the set's error
  // handling: with ExitOnError a failure ends the process.
  core::Error Parse(std::vector<std::string> args);
  bool Parsed() const { return parsed_; }
  // The arguments left unparsed: the first non-flag argument and everything
  // after it, or everything after "--".
  const std::vector<std::string>& Args() const { return args_; }

  // Messages and help go to the output; absent means standard error.
  using Output = std::function<void(std::string_view)>;
  void SetOutput(Output output) { output_ = std::move(output); }
  // Writes `text` to the output (standard error when absent).
  void Write(std::string_view text) const;

  // Writes the flag lines of the flags that `filter` accepts (the important
  // ones when it is null), skipping hidden flags.
  void PrintDefaultsFiltered(const FlagFilter& filter) const;
  // Writes the flag lines of the full usage without its header line.
  void PrintDefaults() const;

  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }
  ErrorHandling error_handling() const { return error_handling_; }

  // Optional usage function of a set other than CommandLine.
  std::function<void()> Usage;

 private:
  enum class Step { kContinue, kEnd };
  // `f` with its deferred default text taken.
  static Flag& settled(Flag& f);
  Flag& declareFlag(std::shared_ptr<Value> value, std::string_view name, std::string_view usage,
                    const Origin& origin);
  core::Error parseArgs();
  core::Result<Step> parseOne();
  core::Error parseValue(Flag& f, std::string_view name, bool has_value, std::string_view value);
  core::Error checkUndefineds();
  core::Error errorf(std::string text);
  core::Error handleError(core::Error err);
  void usage();
  void defaultUsage();
  [[noreturn]] void help(const std::optional<std::string>& pattern);
  void helpXML();
  void printFlag(const Flag& f) const;

  std::string name_;
  bool parsed_ = false;
  std::map<std::string, Flag*, std::less<>> actual_;
  std::map<std::string, Flag*, std::less<>> formal_;
  // Every flag ever declared, replaced ones included.
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> args_;
  ErrorHandling error_handling_;
  Output output_;
  std::vector<std::string> undefineds_;
  FlagFilter print_filter_;
  // Every value ever declared, replaced ones included, so that references
  // handed out by the typed declarations stay valid.
  std::vector<std::shared_ptr<Value>> values_;
  // The variables of the typed declarations.
  std::vector<std::shared_ptr<void>> variables_;

  template <typename T>
  T& newVariable() {
    auto var = std::make_shared<T>();
    T& ref = *var;
    variables_.push_back(std::move(var));
    return ref;
  }
};

// The process-wide flag set (error handling ExitOnError).
FlagSet& CommandLine();

// Declarations on CommandLine.
bool& Bool(std::string_view name, bool def, std::string_view usage, Origin origin = {});
int64_t& Int(std::string_view name, int64_t def, std::string_view usage, Origin origin = {});
int64_t& Int64(std::string_view name, int64_t def, std::string_view usage, Origin origin = {});
uint64_t& Uint(std::string_view name, uint64_t def, std::string_view usage, Origin origin = {});
uint64_t& Uint64(std::string_view name, uint64_t def, std::string_view usage, Origin origin = {});
std::string& String(std::string_view name, std::string_view def, std::string_view usage, Origin origin = {});
double& Float64(std::string_view name, double def, std::string_view usage, Origin origin = {});
core::Duration& Duration(std::string_view name, core::Duration def, std::string_view usage, Origin origin = {});
std::vector<std::string>& StringList(std::string_view name, const std::vector<std::string>& def,
                                     std::string_view usage, Origin origin = {});
void BoolVar(bool& var, std::string_view name, bool def, std::string_view usage, Origin origin = {});
void IntVar(int64_t& var, std::string_view name, int64_t def, std::string_view usage, Origin origin = {});
void StringVar(std::string& var, std::string_view name, std::string_view def, std::string_view usage,
               Origin origin = {});
Flag& Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage, Origin origin = {});
Flag& Var(Value& value, std::string_view name, std::string_view usage, Origin origin = {});

Flag* Lookup(std::string_view name);
core::Error Set(std::string_view name, std::string_view text);
void VisitAll(const std::function<void(Flag&)>& fn);

// True when the flag is present and its value is a boolean switch.
bool IsBoolean(const Flag* f);

// Parses the process's arguments (argv[1..]) into CommandLine, once per
// process; argv[0] names the set. Only velmor::Init calls it.
void Parse(int argc, const char* const* argv);
// The unparsed rest of the command line after Parse.
const std::vector<std::string>& Args();

// The error of a help switch: "flag: help requested".
const core::Error& ErrHelp();

// Brings up the flag library (declares `undefok`).
void InitFlag();

}  // namespace flag
