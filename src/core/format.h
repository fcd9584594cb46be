// Printf-style formatting with the verbs the system's texts use:
//   %v %+v %#v  a value's default text form (lists as "[a b]", errors by message)
//   %s %q %#q %+q  text, double-quoted text with escapes
//   %d %x %X %o %b %c %U  integers;  %e %f %g  floats;  %t  booleans
//   %p  pointers;  %T  type name;  %w  an error (wrapped by Errorf);  %%  a percent
// with flags "+-# 0", width and precision ("*" takes them from an argument).
// A verb that does not fit its argument, or a missing argument, shows in the
// output ("%!d(string=x)", "%!d(MISSING)"); nothing here ever throws.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace core {

struct FormatSpec {
  char verb = 'v';
  bool plus = false;   // '+'
  bool minus = false;  // '-'
  bool sharp = false;  // '#'
  bool space = false;  // ' '
  bool zero = false;   // '0'
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
};

class FormatArg;

// Customisation: a type formats itself when it has a member
//   void Format(std::string& out, const FormatSpec& spec) const;
// or is a "stringer" with `std::string String() const` (used for %v %s %q %x).
// Its %T name comes from a `static constexpr std::string_view kTypeName`.
template <typename T>
concept SelfFormatting = requires(const T& t, std::string& out, const FormatSpec& spec) {
  { t.Format(out, spec) };
};
template <typename T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasTypeName = requires { { T::kTypeName } -> std::convertible_to<std::string_view>; };

template <typename T>
concept ListLike = !std::is_convertible_v<const T&, std::string_view> && requires(const T& t) {
  { t.begin() };
  { t.end() };
  typename T::value_type;
};

// One formatting argument, borrowed for the duration of the call.
class FormatArg {
 public:
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kError, kPointer, kDuration, kList, kCustom };

  FormatArg(bool v) : kind_(Kind::kBool), type_("bool") { u_.b = v; }
  FormatArg(char v) : kind_(Kind::kInt), type_("int32") { u_.i = v; }
  FormatArg(signed char v) : kind_(Kind::kInt), type_("int8") { u_.i = v; }
  FormatArg(unsigned char v) : kind_(Kind::kUint), type_("uint8") { u_.u = v; }
  FormatArg(short v) : kind_(Kind::kInt), type_("int16") { u_.i = v; }
  FormatArg(unsigned short v) : kind_(Kind::kUint), type_("uint16") { u_.u = v; }
  FormatArg(int v) : kind_(Kind::kInt), type_("int") { u_.i = v; }
  FormatArg(unsigned v) : kind_(Kind::kUint), type_("uint32") { u_.u = v; }
  FormatArg(long v) : kind_(Kind::kInt), type_("int64") { u_.i = v; }
  FormatArg(unsigned long v) : kind_(Kind::kUint), type_("uint64") { u_.u = v; }
  FormatArg(long long v) : kind_(Kind::kInt), type_("int64") { u_.i = v; }
  FormatArg(unsigned long long v) : kind_(Kind::kUint), type_("uint64") { u_.u = v; }
  FormatArg(float v) : kind_(Kind::kFloat), type_("float32") { u_.f = v; }
  FormatArg(double v) : kind_(Kind::kFloat), type_("float64") { u_.f = v; }
  FormatArg(const char* v) : kind_(v ? Kind::kString : Kind::kNil), type_("string"), s_(v ? v : "") {}
  FormatArg(std::string_view v) : kind_(Kind::kString), type_("string"), s_(v) {}
  FormatArg(const std::string& v) : kind_(Kind::kString), type_("string"), s_(v) {}
  FormatArg(const Error& v) : kind_(v ? Kind::kError : Kind::kNil), type_("error"), err_(&v) {}
  FormatArg(std::nullptr_t) : kind_(Kind::kNil), type_("nil") {}
  template <typename R, typename P>
  FormatArg(std::chrono::duration<R, P> d) : kind_(Kind::kDuration), type_("time.Duration") {
    u_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  template <typename T>
    requires(std::is_pointer_v<T> && !std::is_convertible_v<T, const char*>)
  FormatArg(T p) : kind_(Kind::kPointer), type_("pointer") { u_.p = static_cast<const void*>(p); }
  template <typename E>
    requires std::is_enum_v<E>
  FormatArg(E e) : FormatArg(static_cast<std::underlying_type_t<E>>(e)) {}
  template <typename T>
    requires(ListLike<T> && !SelfFormatting<T> && !Stringer<T>)
  FormatArg(const T& list) : kind_(Kind::kList), type_("list") {
    auto items = std::make_shared<std::vector<FormatArg>>();
    for (const auto& item : list) items->emplace_back(item);
    list_ = std::move(items);
  }
  template <typename T>
    requires(SelfFormatting<T> || (Stringer<T> && !std::is_convertible_v<const T&, std::string_view>))
  FormatArg(const T& v)
      : kind_(Kind::kCustom), type_(TypeNameOf<T>()), obj_(&v), own_text_(SelfFormatting<T>), fn_(&RenderCustom<T>) {}

  Kind kind() const { return kind_; }
  std::string_view type_name() const { return type_; }

  // Appends this argument as `spec` asks; a verb that does not fit is rendered
  // as "%!<verb>(<type>=<value>)".
  void Append(std::string& out, const FormatSpec& spec) const;
  // The wrapped error when this argument is an error (for %w).
  const Error* error() const { return err_; }
  // The argument as an integer, for "*" widths; false when it is not one.
  bool AsInt(long long& v) const;
  // True for a type with its own Format member, whose text is not escaped by
  // SprintfEscaped.
  bool own_text() const { return own_text_; }

 private:
  template <typename T>
  static std::string_view TypeNameOf() {
    if constexpr (HasTypeName<T>) return T::kTypeName;
    else return "object";
  }
  template <typename T>
  static void RenderCustom(const void* obj, std::string& out, const FormatSpec& spec) {
    const T& v = *static_cast<const T*>(obj);
    if constexpr (SelfFormatting<T>) {
      v.Format(out, spec);
    } else {
      AppendStringer(out, spec, std::string(v.String()));
    }
  }
  static void AppendStringer(std::string& out, const FormatSpec& spec, const std::string& text);
  void AppendBad(std::string& out, const FormatSpec& spec) const;

  Kind kind_;
  std::string_view type_;
  union {
    bool b;
    long long i;
    unsigned long long u;
    double f;
    const void* p;
  } u_{};
  std::string_view s_;
  const Error* err_ = nullptr;
  std::shared_ptr<std::vector<FormatArg>> list_;
  const void* obj_ = nullptr;
  // A type that formats itself decides its own text, escapes included.
  bool own_text_ = false;
  void (*fn_)(const void*, std::string&, const FormatSpec&) = nullptr;
};

// Formats `format` with `args`; errors named by %w are collected in `wrapped`
// when it is given.
std::string FormatArgs(std::string_view format, std::span<const FormatArg> args,
                       std::vector<Error>* wrapped = nullptr);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(nullptr)};
  return FormatArgs(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

// Outside text quoted in an error (an answer's message or body) is cut to
// this many bytes: a megabyte error answer must not become a megabyte line on
// the terminal and in the logs.
inline constexpr size_t kMaxQuotedBytes = 1024;

// `text` when it holds at most `limit` bytes; else its first `limit` bytes
// followed by "..." to mark the cut. A UTF-8 character the cut would split is
// left out whole.
std::string CutQuoted(std::string_view text, size_t limit = kMaxQuotedBytes);

// Outside text (cloud answers and their error texts, files, flags, the
// environment) written into a record or onto the terminal goes through one
// rule: control characters (below 0x20 but tab, 0x7f, and U+0080..U+009F) and
// bytes that are not UTF-8 are shown as escapes ("\n", "\r", "\x1b", "\x00",
// "\u009b", "\xff"), so no line of a log or of the terminal begins with text
// from outside. All other text, the backslash included, is kept as it is.
std::string EscapeControls(std::string_view text);
void AppendEscapedControls(std::string& out, std::string_view text);

// Formats like FormatArgs, but the text of every argument passes through
// EscapeControls; the format's own text (its line feeds included) is kept. A
// type with its own Format member (a stack dump) keeps its text.
std::string FormatArgsEscaped(std::string_view format, std::span<const FormatArg> args);

// FormatArgsEscaped for the message of one log record, which is the part of
// `format` before `message_end`: a line feed that ends the message (the last
// byte of the value that ends it) is kept as the record's end. Every other
// line feed stays an escape, so a record is still one line.
std::string FormatRecordMessage(std::string_view format, std::span<const FormatArg> args, size_t message_end);

// Text shown to the user on the terminal: EscapeControls, but line feeds (and
// tabs) are kept, so the lines of a message stay lines. ESC, CR, NUL, the C1
// range and bytes that are not UTF-8 stay escaped.
std::string EscapeForTerminal(std::string_view text);
std::string FormatArgsForTerminal(std::string_view format, std::span<const FormatArg> args);

// The program's own multi-line text (a build report) as an argument that
// SprintfEscaped keeps as it stands. Never for text from outside.
struct Verbatim {
  std::string_view text;
  void Format(std::string& out, const FormatSpec&) const { out += text; }
};

// Sprintf for lines of records and of the terminal that hold outside text.
template <typename... Args>
std::string SprintfEscaped(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(nullptr)};
  return FormatArgsEscaped(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

// Sprintf for text shown to the user on the terminal (FormatArgsForTerminal).
template <typename... Args>
std::string SprintfForTerminal(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(nullptr)};
  return FormatArgsForTerminal(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

// Appends to `out`; for hot paths that reuse a buffer.
template <typename... Args>
void AppendF(std::string& out, std::string_view format, const Args&... args) {
  out += Sprintf(format, args...);
}

// An error whose message is the formatted text. An error argument of %w
// becomes the new error's cause (the first one when there are several).
Error ErrorfArgs(std::string_view format, std::span<const FormatArg> args);

template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(nullptr)};
  return ErrorfArgs(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

// Text forms shared with other components.
// Double-quoted text with Go-style escapes; `ascii_only` escapes every non-ASCII
// character too (the %+q form).
std::string Quote(std::string_view text, bool ascii_only = false);
// The shortest decimal text that reads back to `v`, in the %v form
// ("1e+06", "0.5", "+Inf", "NaN").
std::string FormatFloatShortest(double v);
// True when `r` is a printable character in the quoting sense.
bool IsPrintableRune(char32_t r);
// Appends `r` as it stands inside a quoted text (escaped when needed).
void AppendRuneQuoted(std::string& out, char32_t r, bool ascii_only = false);

}  // namespace core
