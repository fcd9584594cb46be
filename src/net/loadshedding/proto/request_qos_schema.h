// Registration of the request-criticality schema (net.loadshedding).
#pragma once

namespace net::loadshedding {

// Registers net/loadshedding/proto/request_qos.proto.
void InitRequestQosSchema();

}  // namespace net::loadshedding
