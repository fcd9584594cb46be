// Registration of the RPC restrictions and the restriction usage report
// (security_rpc_restrictions), one component per schema file.
#pragma once

namespace security_rpc_restrictions {

// rpc_restrictions.proto, after the message set.
void InitRpcRestrictionsSchema();
// restriction_usage_reporting.proto, after the permissions and the older
// destination permissions.
void InitRestrictionUsageReportingSchema();

}  // namespace security_rpc_restrictions
