// Registration of the access, cloud, third-party, sensitive-data, sanitization,
// compliance-programme, audio and consumer-trust attribute schemas, one
// component per file.
#pragma once

namespace privacy::data_governance::attributes {

// Each registers its file after the inclusion option and the classification
// schema; kivrel.proto also after common.proto, audio.proto also after the log
// annotations.
void InitTrustedCoreAccessSchema();  // trusted_core_access.proto
void InitHarrowbyAccessSchema();  // harrowby_access.proto
void InitCloudAdminAccessSchema();  // cloud_admin_access.proto
void InitCloudSchema();  // cloud.proto
void InitThirdPartySchema();  // third_party.proto
void InitConsentForSensitiveDataSchema();  // consent_for_sensitive_data.proto
void InitEncryptionKeyPropertiesSchema();  // encryption_key_properties.proto
void InitPiiAndContentSanitizationSchema();  // pii_and_content_sanitization.proto
void InitKivrelSchema();  // kivrel.proto
void InitAudioSchema();  // audio.proto
void InitConsumerTrustSchema();  // consumer_trust.proto

}  // namespace privacy::data_governance::attributes
