// The link entry of a request trace.
#include "net/rpc/call_link.h"

#include <string_view>

#include "base/log/log.h"
#include "net/rpc/startup_patterns.h"
#include "webutil/safehtml/escape.h"
#include "webutil/safehtml/template.h"
#include "webutil/safehtml/value.h"

namespace rpc {
namespace {

constexpr std::string_view kCallLinkHTMLError = "error in rpc::callLink::HTML";

}  // namespace

std::string callLink::String() const { return Title; }

std::string callLink::HTML() const { return internal::callLinkHTML(*linkTmpl(), *this); }

namespace internal {

std::string callLinkHTML(const safehtml::Template& link, const callLink& l) {
  // The ID in decimal as text: the template values hold signed integers only.
  const safehtml::Value data(safehtml::Record{{"Title", l.Title}, {"ID", std::to_string(l.ID)}});
  std::string out;
  if (core::Error err = link.Execute(out, data)) {
    logging::Errorf("error rendering callLink HTML: %v", err);
    std::string escaped;
    safehtml::internal::EscapeHtml(escaped, kCallLinkHTMLError);
    return escaped;
  }
  return out;
}

}  // namespace internal

}  // namespace rpc
