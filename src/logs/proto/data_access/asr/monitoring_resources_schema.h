// Registration of the cloud monitoring resource records of data-access log
// records (package security.data_access.asr).
#pragma once

namespace security::data_access::asr {

// Registers cloud_monitoring_service_monitoring_resource.proto after the
// application-specific resources and data-policy annotations it imports.
void InitCloudMonitoringServiceMonitoringResourceSchema();

// Registers cloud_monitoring_uptime_resource.proto likewise.
void InitCloudMonitoringUptimeResourceSchema();

}  // namespace security::data_access::asr
