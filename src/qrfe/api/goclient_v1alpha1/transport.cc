// Header names and the outgoing headers a context carries.
#include "qrfe/api/goclient_v1alpha1/transport.h"

#include "core/ascii.h"

namespace goclient_v1alpha1 {
namespace {

const core::ContextKey<Header>& OutgoingHeadersKey() {
  // Built on first use and then shared by the setter and the getter below, so both address the
  // same context entry.
  static const core::ContextKey<Header> key("headers added to every outgoing request made under the context");
  return key;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) { return core::CanonicalHeaderKey(name); }

// Stores `header` whole, without merging in what `parent` carries: OutgoingHeaders() on the new
// context yields only this set.
core::Context WithOutgoingHeaders(const core::Context& parent, Header header) {
  return core::WithValue(parent, OutgoingHeadersKey(), std::move(header));
}

const Header* OutgoingHeaders(const core::Context& ctx) { return OutgoingHeadersKey().Get(ctx); }

}  // namespace goclient_v1alpha1
