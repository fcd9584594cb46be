// Registration of the data-governance attribute schemas
// (privacy.data_governance.attributes), one component per schema file.
#pragma once

namespace privacy::data_governance::attributes {

// Each registers its file after the files it imports.
void InitDigitalMarketsActSchema();  // digital_markets_act.proto
void InitEssentialOnlyModeSchema();  // essential_only_mode.proto
void InitExperimentalSchema();  // experimental.proto
void InitFaceAuthenticationSchema();  // face_authentication.proto
void InitOstrelSchema();  // ostrel.proto
void InitFinanceSchema();  // finance.proto
void InitTrevassSchema();  // trevass.proto
void InitMedicalSchema();  // medical.proto
void InitPaymentsSchema();  // payments.proto
void InitGlimmetSchema();  // glimmet.proto
void InitQuenbySchema();  // quenby.proto
void InitProductAssociationSchema();  // product_association.proto
void InitPrimaryForPortabilitySchema();  // primary_for_portability.proto
void InitProductionImpactSchema();  // production_impact.proto
void InitProductionInfrastructureSchema();  // production_infrastructure.proto
void InitDatapolSchema();  // datapol.proto

}  // namespace privacy::data_governance::attributes
