// Registration of the outbound dependency record enumerations.
#pragma once

namespace production::dependency::rpc::outboundacl {

// Registers production/dependency/rpc/outboundacl/proto/protocols.proto.
void InitProtocolsSchema();

}  // namespace production::dependency::rpc::outboundacl
