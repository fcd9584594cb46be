// Registration of the job-level sensor schemas (package
// privacy.data_flow.job_level_sensor.proto).
#pragma once

namespace privacy::data_flow::job_level_sensor::proto {

// Registers jls_report.proto: the extensible record and the report.
void InitJlsReportSchema();
// Each registers its file, which extends the record, after the files it
// imports.
void InitJlsAttributesSchema();
void InitSemanticPurposeSetterMetadataSchema();
void InitPrivacyContextUpdateSchema();

}  // namespace privacy::data_flow::job_level_sensor::proto
