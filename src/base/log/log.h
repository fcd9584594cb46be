// The process log: levelled diagnostic records of the runtime.
//
//   logging::Info("dialing ", addr);              // Print-style values
//   logging::Warningf("retry %d of %d", i, n);    // formatted
//   if (auto v = logging::V(2)) v.Infof("state %v", s);
//
// Every operation records the file and line of its caller (captured through
// std::source_location, no macros). Depth forms take the location explicitly:
// a std::source_location a wrapper received from its own caller, or a number
// of calls to walk up (0 is the caller itself). Fatal forms write the record
// with the calling thread's stack, flush every sink and abort; Exit forms
// write a FATAL record and end the process with status 1.
#pragma once

#include <source_location>
#include <span>
#include <string_view>

#include "base/log/severity.h"
#include "base/log/verbosity.h"
#include "core/format.h"

namespace core {
class Context;
}

namespace logging {

// The first value of a Print-style call, carrying the caller's location.
class At {
 public:
  template <typename T>
  At(const T& value, std::source_location where = std::source_location::current())
      : arg_(value), where_(where) {}
  const core::FormatArg& arg() const { return arg_; }
  const std::source_location& where() const { return where_; }

 private:
  core::FormatArg arg_;
  std::source_location where_;
};

// The format of a formatted call, carrying the caller's location.
class FormatAt {
 public:
  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  FormatAt(const S& format, std::source_location where = std::source_location::current())
      : format_(format), where_(where) {}
  std::string_view format() const { return format_; }
  const std::source_location& where() const { return where_; }

 private:
  std::string_view format_;
  std::source_location where_;
};

// Where a Depth form attributes its record.
class Depth {
 public:
  // An explicit location (what a wrapper got from its own caller).
  Depth(const std::source_location& where) : where_(where) {}
  // `depth` calls above the caller; 0 is the caller itself. Locations above
  // the caller cannot be read without debugging information: those records
  // name "???" line 1.
  Depth(int depth, std::source_location where = std::source_location::current()) : depth_(depth), where_(where) {}
  int depth() const { return depth_; }
  const std::source_location& where() const { return where_; }

 private:
  int depth_ = 0;
  std::source_location where_;
};

namespace internal {

struct Call {
  const core::Context* context = nullptr;
  Depth depth;
  Severity severity = Severity::kInfo;
  bool verbose = false;
  bool want_stack = false;
};

// Print-style: one value "%v"; "%v" per value, with a space between two
// neighbours neither of which is a text.
void LogValues(const Call& call, std::span<const core::FormatArg> args);
void LogFormat(const Call& call, std::string_view format, std::span<const core::FormatArg> args);
[[noreturn]] void EndAfterFatal();
[[noreturn]] void EndAfterExit();

template <typename... Args>
void Values(const Call& call, const At& first, const Args&... rest) {
  const core::FormatArg list[] = {first.arg(), core::FormatArg(rest)...};
  LogValues(call, list);
}
template <typename... Args>
void Formatted(const Call& call, std::string_view format, const Args&... args) {
  const core::FormatArg list[] = {core::FormatArg(args)..., core::FormatArg(nullptr)};
  LogFormat(call, format, std::span<const core::FormatArg>(list, sizeof...(Args)));
}

}  // namespace internal

// Declares the eight forms of one severity family. `END` ends the statement
// of the forms that never return.
#define PRENDIX_LOG_FAMILY(NAME, SEV, STACK, ATTR, END)                                                          \
  ATTR inline void NAME(std::source_location where = std::source_location::current()) {                        \
    internal::LogValues({nullptr, where, SEV, false, STACK}, {});                                                \
    END;                                                                                                        \
  }                                                                                                             \
  template <typename... Args>                                                                                   \
  ATTR void NAME(const At& first, const Args&... rest) {                                                        \
    internal::Values({nullptr, first.where(), SEV, false, STACK}, first, rest...);                             \
    END;                                                                                                        \
  }                                                                                                             \
  template <typename... Args>                                                                                   \
  ATTR void NAME##f(FormatAt format, const Args&... args) {                                                     \
    internal::Formatted({nullptr, format.where(), SEV, false, STACK}, format.format(), args...);               \
    END;                                                                                                        \
  }                                                                                                             \
  template <typename... Args>                                                                                   \
  ATTR void NAME##Depth(Depth depth, const Args&... args) {                                                     \
    const core::FormatArg list[] = {core::FormatArg(args)..., core::FormatArg(nullptr)};                        \
    internal::LogValues({nullptr, depth, SEV, false, STACK}, std::span(list, sizeof...(Args)));                \
    END;                                                                                                        \
  }                                                                                                             \
  template <typename... Args>                                                                                   \
  ATTR void NAME##Depthf(Depth depth, std::string_view format, const Args&... args) {                          \
    internal::Formatted({nullptr, depth, SEV, false, STACK}, format, args...);                                 \
    END;                                                                                                        \
  }                                                                                                             \
  template <typename... Args>                                                                                   \
  ATTR void NAME##Context(const core::Context& ctx, const At& first, const Args&... rest) {                     \
    internal::Values({&ctx, first.where(), SEV, false, STACK}, first, rest...);                                \
    END;                                                                                                        \
  }                                                                                                             \
  template <typename... Args>                                                                                   \
  ATTR void NAME##Contextf(const core::Context& ctx, FormatAt format, const Args&... args) {                    \
    internal::Formatted({&ctx, format.where(), SEV, false, STACK}, format.format(), args...);                  \
    END;                                                                                                        \
  }                                                                                                             \
  template <typename... Args>                                                                                   \
  ATTR void NAME##ContextDepth(const core::Context& ctx, Depth depth, const Args&... args) {                    \
    const core::FormatArg list[] = {core::FormatArg(args)..., core::FormatArg(nullptr)};                        \
    internal::LogValues({&ctx, depth, SEV, false, STACK}, std::span(list, sizeof...(Args)));                   \
    END;                                                                                                        \
  }                                                                                                             \
  template <typename... Args>                                                                                   \
  ATTR void NAME##ContextDepthf(const core::Context& ctx, Depth depth, std::string_view format,                 \
                                const Args&... args) {                                                          \
    internal::Formatted({&ctx, depth, SEV, false, STACK}, format, args...);                                    \
    END;                                                                                                        \
  }

PRENDIX_LOG_FAMILY(Info, Severity::kInfo, false, , (void)0)
PRENDIX_LOG_FAMILY(Warning, Severity::kWarning, false, , (void)0)
PRENDIX_LOG_FAMILY(Error, Severity::kError, false, , (void)0)
PRENDIX_LOG_FAMILY(Fatal, Severity::kFatal, true, [[noreturn]], internal::EndAfterFatal())
PRENDIX_LOG_FAMILY(Exit, Severity::kFatal, false, [[noreturn]], internal::EndAfterExit())

#undef PRENDIX_LOG_FAMILY

// The result of V: its operations write INFO records marked verbose, and only
// when it is true.
class Verbose {
 public:
  explicit Verbose(bool on) : on_(on) {}
  explicit operator bool() const { return on_; }

  void Info(std::source_location where = std::source_location::current()) const {
    if (on_) internal::LogValues({nullptr, where, Severity::kInfo, true, false}, {});
  }
  template <typename... Args>
  void Info(const At& first, const Args&... rest) const {
    if (on_) internal::Values({nullptr, first.where(), Severity::kInfo, true, false}, first, rest...);
  }
  template <typename... Args>
  void Infof(FormatAt format, const Args&... args) const {
    if (on_) internal::Formatted({nullptr, format.where(), Severity::kInfo, true, false}, format.format(), args...);
  }
  template <typename... Args>
  void InfoDepth(Depth depth, const Args&... args) const {
    if (!on_) return;
    const core::FormatArg list[] = {core::FormatArg(args)..., core::FormatArg(nullptr)};
    internal::LogValues({nullptr, depth, Severity::kInfo, true, false}, std::span(list, sizeof...(Args)));
  }
  template <typename... Args>
  void InfoDepthf(Depth depth, std::string_view format, const Args&... args) const {
    if (on_) internal::Formatted({nullptr, depth, Severity::kInfo, true, false}, format, args...);
  }
  template <typename... Args>
  void InfoContext(const core::Context& ctx, const At& first, const Args&... rest) const {
    if (on_) internal::Values({&ctx, first.where(), Severity::kInfo, true, false}, first, rest...);
  }
  template <typename... Args>
  void InfoContextf(const core::Context& ctx, FormatAt format, const Args&... args) const {
    if (on_) internal::Formatted({&ctx, format.where(), Severity::kInfo, true, false}, format.format(), args...);
  }
  template <typename... Args>
  void InfoContextDepth(const core::Context& ctx, Depth depth, const Args&... args) const {
    if (!on_) return;
    const core::FormatArg list[] = {core::FormatArg(args)..., core::FormatArg(nullptr)};
    internal::LogValues({&ctx, depth, Severity::kInfo, true, false}, std::span(list, sizeof...(Args)));
  }
  template <typename... Args>
  void InfoContextDepthf(const core::Context& ctx, Depth depth, std::string_view format,
                         const Args&... args) const {
    if (on_) internal::Formatted({&ctx, depth, Severity::kInfo, true, false}, format, args...);
  }

 private:
  bool on_;
};

// Whether verbosity `level` is enabled for the caller.
inline Verbose V(Level level, std::source_location where = std::source_location::current()) {
  return Verbose(VerbosityEnabled(where, level));
}
// The same for the code `depth` names.
Verbose VDepth(Depth depth, Level level);

}  // namespace logging
