// Header names and the outgoing headers a context carries.
#include "qrfe/api/goclient_v1alpha1/transport.h"

namespace goclient_v1alpha1 {
namespace {

const core::ContextKey<Header>& OutgoingHeadersKey() {
  static const core::ContextKey<Header> key("headers added to every outgoing request made under the context");
  return key;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

core::Context WithOutgoingHeaders(const core::Context& parent, Header header) {
  return core::WithValue(parent, OutgoingHeadersKey(), std::move(header));
}

const Header* OutgoingHeaders(const core::Context& ctx) { return OutgoingHeadersKey().Get(ctx); }

}  // namespace goclient_v1alpha1
