// Per-call forwarding of the original authority record: what the RPC core
// calls while it sets up an outgoing call (MaybeForward, then
// MaybeAugmentOriginalAuthority on the result), and the building of a record
// from the request's validated security context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

namespace proto2::bridge {
class MessageSet;
}
namespace security::credentials {
class OriginalAuthority;
}
namespace securityinternalkeys {
class InternalVs;
}
namespace iamauthority {
class InfoVector;
}

namespace originalauthorityforwarding {

// The service and method of the inbound call served in the context, or two
// empty strings when there is none.
using IncomingEndpointRPCInfo = std::function<std::pair<std::string, std::string>()>;

// An optional operation of a validated security context: its IAM authority
// list, or null when it has none. Found on the context's value by a checked
// cast.
class IAMAuthorityInfoProvider {
 public:
  virtual ~IAMAuthorityInfoProvider() = default;
  virtual const iamauthority::InfoVector* IAMAuthorityInfo() const = 0;
};

// The message set the outgoing call is to carry: `encryptedExt` itself
// (possibly changed in place), a new set, or null. `source` is a number of
// security.context.Monitoring.AuthoritySource (0 when the call has none).
// Never fails: refusals are logged at verbosity 2, attributed to the caller.
std::shared_ptr<proto2::bridge::MessageSet> MaybeForward(
    const core::Context& ctx, std::shared_ptr<proto2::bridge::MessageSet> encryptedExt, int32_t source,
    std::string_view serviceName, std::string_view methodName, const IncomingEndpointRPCInfo& incomingEndpointRPCInfo,
    bool isSecureChannel, std::source_location caller = std::source_location::current());

// Completes a record already carried in the end-user credentials of
// `encryptedExt` (outgoing endpoint, this hop when forwarding from context,
// security context state). Replaces the credentials with a changed copy; the
// record and credentials found are never changed.
void MaybeAugmentOriginalAuthority(const core::Context& ctx, proto2::bridge::MessageSet* encryptedExt,
                                   int32_t source, std::string_view serviceName, std::string_view methodName);

// A new record made from the validated security context of `ctx`.
core::Result<std::unique_ptr<security::credentials::OriginalAuthority>> ExtractFromContext(const core::Context& ctx);

// Appends the IAM authority list of `vs`, when it offers one, to `oa`.
core::Error PopulateAuthorityInfo(const securityinternalkeys::InternalVs* vs,
                                  security::credentials::OriginalAuthority* oa);

}  // namespace originalauthorityforwarding
