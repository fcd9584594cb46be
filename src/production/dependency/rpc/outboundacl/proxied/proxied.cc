// The exemption key and its test.
#include "production/dependency/rpc/outboundacl/proxied/proxied.h"

namespace proxied {

const clientKey& ExemptionKey() {
  static const auto* key = new clientKey();
  return *key;
}

bool IsExempt(const core::Context& ctx) {
  const bool* exempt = ExemptionKey().Get(ctx);
  return exempt != nullptr && *exempt;
}

}  // namespace proxied
