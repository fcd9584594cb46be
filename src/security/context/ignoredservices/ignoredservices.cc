// The ignored-services flag of the RPC security policy.
#include "security/context/ignoredservices/ignoredservices.h"

#include "base/flag/flag.h"
#include "core/component.h"

namespace ignoredservices {
namespace {

const std::vector<std::string>* ignoredServicesFlag = nullptr;

}  // namespace

const std::vector<std::string>& defaultIgnoredServices() {
  // Health checking, server status, monitoring, statistics, error reports,
  // HTTP and byte-stream bridging, front-end streams and web channels.
  static const auto* const names = new std::vector<std::string>{
      "HealthProbe",    "ops.health.HealthProbe",       "ServerStatus",     "MonitorExport",
      "StatsExport",    "ErrorReports",                 "HttpBridge",       "ByteStreamBridge",
      "FrontendStream", "ops.frontend.FrontendStream",  "WebChannel",       "ops.webchannel.WebChannel",
  };
  return *names;
}

const std::vector<std::string>& IgnoredServices() {
  return ignoredServicesFlag != nullptr ? *ignoredServicesFlag : defaultIgnoredServices();
}

void InitIgnoredServices() {
  PRENDIX_COMPONENT_INIT("security/context/ignoredservices") {
    flag::InitFlag();
    ignoredServicesFlag = &flag::StringList(
        "rpc_security_policy_ignored_services", defaultIgnoredServices(),
        "Services ignored when applying RpcSecurityPolicy. Requests are processed without a ValidatedSecurity, as "
        "if RpcSecurityPolicy were not enabled.");
  };
}

}  // namespace ignoredservices
