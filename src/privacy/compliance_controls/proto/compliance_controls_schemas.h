// Registration of the compliance-control schemas (package compliance_controls).
// Each init registers its file after the files it imports.
#pragma once

namespace compliance_controls {

void InitCorePlatformServiceSchema();  // core_platform_service.proto
void InitComplianceControlsSchema();  // compliance_controls.proto
void InitAgeInferenceEligibilitySchema();  // age_inference_eligibility.proto
void InitAgeInferenceEligibilityControlsSchema();  // age_inference_eligibility_controls.proto
void InitAdsMeasurementStateSchema();  // ads_measurement_state.proto
void InitAdsMeasurementControlSchema();  // ads_measurement_control.proto
void InitEpdConsentStateSchema();  // epd_consent_state.proto
void InitEpdComplianceControlsSchema();  // epd_compliance_controls.proto
void InitNewProductDevelopmentStateSchema();  // new_product_development_state.proto
void InitNewProductDevelopmentControlSchema();  // new_product_development_control.proto
void InitPrivacyModeSchema();  // privacy_mode.proto
void InitPrivacyModeControlsSchema();  // privacy_mode_controls.proto
void InitAlduneComplianceControlsSchema();  // aldune_compliance_controls.proto
void InitQuenbyVisitorComplianceControlsSchema();  // quenby_visitor_compliance_controls.proto
void InitQuillopComplianceControlsSchema();  // quillop_compliance_controls.proto
void InitAdsComplianceControlsSchema();  // ads_compliance_controls.proto

}  // namespace compliance_controls
