// Safe-HTML templates: text with actions that print values, escaped by where
// they stand in the page. Actions: {{.}}, {{.Field.Sub}}, {{name arg...}}
// (a named template function; arguments are fields or "quoted texts"),
// {{range .List}}...{{end}}, {{if .Field}}...{{end}} (the body only when the
// value is true), {{define "name"}}...{{end}} (top level only) and
// {{template "name" .Field}} (in element text). An action where no value may
// print safely (inside a tag, script, style, a comment or an event-handler or
// unquoted attribute) is a parse error. Debug pages build their HTML with it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "webutil/safehtml/value.h"

namespace safehtml {

using Func = std::function<core::Result<Value>(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

namespace internal {
struct Node;
// Templates parsed so far in this process (for the start-up test).
int ParseCount();
}  // namespace internal

class Template {
 public:
  // Parses `text`; the functions named in actions must be in `funcs`.
  static core::Result<std::shared_ptr<const Template>> Parse(std::string name, std::string_view text,
                                                             FuncMap funcs = {});

  // Appends the page for `data` to out. On failure what was appended stays.
  core::Error Execute(std::string& out, const Value& data) const;
  // The same for the template defined as `name`.
  core::Error ExecuteTemplate(std::string& out, std::string_view name, const Value& data) const;

  const std::string& Name() const { return name_; }

  Template(std::string name, FuncMap funcs, std::shared_ptr<const internal::Node> root);

 private:
  std::string name_;
  FuncMap funcs_;
  std::shared_ptr<const internal::Node> root_;
};

void InitSafehtml();

}  // namespace safehtml
