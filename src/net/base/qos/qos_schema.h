// Registration of the traffic-class (net_base.qos) and network service-class
// (net_base.nsc) schemas.
#pragma once

namespace net_base::qos {

// Registers net/base/qos.proto and net/base/service_class.proto.
void InitQosSchema();

}  // namespace net_base::qos
