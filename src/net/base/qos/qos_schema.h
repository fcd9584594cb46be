// Registration of the traffic-class schema (net_base.qos).
#pragma once

namespace net_base::qos {

// Registers net/base/qos.proto.
void InitQosSchema();

}  // namespace net_base::qos
