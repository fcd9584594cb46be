// The error page of the debug pages.
#include <memory>

#include "base/help/handler_table.h"
#include "base/hooks/process_exit.h"
#include "monitoring/quorz/flag_policy.h"
#include "webutil/safehtml/template.h"

namespace quorz {
namespace {

// Answers a request with status 500 and a small HTML page around one message, which the template
// escapes as it fills it in. The page is parsed once and shared by later errors.
constexpr std::string_view kErrorPageTemplate =
    "<!DOCTYPE html>\n<html>\n<head>\n  <title>Error</title>\n</head>\n<body>\n  <pre>{{ .ErrorMessage }}</pre>\n"
    "</body>\n</html>";

// Parsed when the first error is answered.
const std::shared_ptr<const safehtml::Template>& errorPage() {
  // The initialiser of a function-local static runs once even when several threads report their
  // first error together. A parse failure panics here.
  static const auto* page = [] {
    core::Result<std::shared_ptr<const safehtml::Template>> parsed =
        safehtml::Template::Parse("errorMessage", kErrorPageTemplate);
    if (!parsed.ok()) hooks::Panic(parsed.error().Message());
    return new std::shared_ptr<const safehtml::Template>(*parsed);
  }();
  return *page;
}

}  // namespace

void errorReply(help::Response& response, std::string_view message) {
  std::string page;
  // Rendering goes to a local string, so a failed render leaves no half page in the body and the
  // plain-text fallback is sent instead.
  if (errorPage()->Execute(page, safehtml::Record{{"ErrorMessage", message}})) {
    response.headers["Content-Type"] = "text/plain; charset=utf-8";
    response.headers["X-Content-Type-Options"] = "nosniff";
    response.status = 500;
    response.body += "error rendering error message template\n";
    return;
  }
  response.headers["Content-Type"] = "text/html; charset=utf-8";
  response.headers["X-Content-Type-Options"] = "nosniff";
  response.status = 500;
  response.body += page;
}

}  // namespace quorz
