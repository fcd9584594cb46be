// The lazy template holder and the error template shown for a failed parse.
#include "base/help/lazy_template.h"

#include <cstdlib>
#include <mutex>

#include "base/hooks/process_exit.h"
#include "core/format.h"

namespace help {
namespace {

constexpr std::string_view kErrorTemplate = "Template parse error: {{ parseError }}";

// Shared by all copies of one accessor, so they parse once between them. `tmpl` is written inside
// call_once on `once` and read after it.
struct Holder {
  std::once_flag once;
  TemplatePtr tmpl;
};

TemplatePtr errorTemplate(const core::Error& parseFailure) {
  safehtml::FuncMap funcs;
  // The text is copied because the template calls the function long after `parseFailure` is gone.
  // Passing it through a function also keeps it data: braces in the message are not parsed as
  // template syntax.
  const std::string text = parseFailure.Message();
  funcs["parseError"] = [text](std::span<const safehtml::Value>) -> core::Result<safehtml::Value> {
    return safehtml::Value(text);
  };
  core::Result<TemplatePtr> t = safehtml::Template::Parse("error", kErrorTemplate, std::move(funcs));
  if (!t.ok()) {
    hooks::Panic(core::Sprintf("Error constructing error template (\"%v\") following primary parse error: %v",
                               t.error(), parseFailure));
  }
  return *t;
}

}  // namespace

TemplateAccessor InternalTemplate(ParseFunction parse) {
  auto holder = std::make_shared<Holder>();
  // Must stay ahead of the move of `parse` into the accessor below. It uses the same once flag, so
  // the accessor's own call_once then does nothing.
  if (std::getenv("TEST_SRCDIR") != nullptr) {
    std::call_once(holder->once, [&] {
      core::Result<TemplatePtr> t = parse();
      if (!t.ok()) hooks::Panic(t.error().Message());
      holder->tmpl = *t;
    });
  }
  return [holder, parse = std::move(parse)] {
    // Concurrent first callers wait here until the template is stored, so the read after it needs
    // no lock.
    std::call_once(holder->once, [&] {
      core::Result<TemplatePtr> t = parse();
      holder->tmpl = t.ok() ? *t : errorTemplate(t.error());
    });
    return holder->tmpl;
  };
}

}  // namespace help
