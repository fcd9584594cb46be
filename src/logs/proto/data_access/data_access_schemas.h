// Registration of the data-access log component schemas, one init per file,
// each registering its file after the files it imports.
#pragma once

namespace security::data_access {

void InitMethodTypeSchema();
void InitTenantSchema();
void InitAppSpecificResourcesSchema();
void InitLoggableDataGovernanceAnnotationsSchema();
void InitAppliedAnnotationsSchema();
void InitLoggableIamAuthoritySchema();
void InitIamAuthorizationInfoSchema();
void InitIngestInfoSchema();
void InitAdminAccessControlAuthorizationInfoSchema();
// Registers data_access_log.proto after every file it imports.
void InitDataAccessLogSchema();

namespace asr {
void InitCloudResourceSchema();
}  // namespace asr

}  // namespace security::data_access
