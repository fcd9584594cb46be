// Registration of the cloud monitoring resource types of the resource
// registry (resourceregistry.cloud.cloud_monitoring), one init per file.
#pragma once

namespace resourceregistry::cloud::cloud_monitoring {

void InitAlertingSchema();
void InitNotificationPolicySchema();
void InitSchemaSchema();
void InitTimeSeriesSchema();
// Registers aggregated_resource_types.proto after the four files above and the
// registry; its extensions make 20285, 20380, 20531 and 21068 resolvable on
// OrvidResourceTypes.
void InitAggregatedResourceTypesSchema();

}  // namespace resourceregistry::cloud::cloud_monitoring
