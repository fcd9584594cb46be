// The steps of per-call forwarding, callable on their own for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string_view>

#include "core/context.h"
#include "security/context/originalauthorityforwarding/forwarding.h"

namespace originalauthorityforwarding {

struct Forwarder;

// Whether a call of `source` to serviceName/methodName may carry a record.
// Its records name `caller`.
bool shouldForward(const core::Context& ctx, const Forwarder& fwd, int32_t source, std::string_view serviceName,
                   std::string_view methodName, std::source_location caller = std::source_location::current());

// MaybeForward with the given forwarder (null: as if none could be made).
std::shared_ptr<proto2::bridge::MessageSet> maybeForwardImpl(
    const core::Context& ctx, const Forwarder* fwd, std::shared_ptr<proto2::bridge::MessageSet> encryptedExt,
    int32_t source, std::string_view serviceName, std::string_view methodName,
    const IncomingEndpointRPCInfo& incomingEndpointRPCInfo, bool isSecureChannel,
    std::source_location caller = std::source_location::current());

// Gives the component's rate limiter of the missing-context record a fresh
// start (its next use runs).
void resetSometimesForTest();

}  // namespace originalauthorityforwarding
