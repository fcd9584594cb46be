// Registration of the ads user-data enforcement vocabulary.
#pragma once

namespace privacy::ads::user_data_enforcement {

// Registers data-usage.proto after the log-annotation, classification and
// data-policy files it imports.
void InitDataUsageSchema();

// Registers consent-source-type.proto after the data-policy file it imports.
void InitConsentSourceTypeSchema();

}  // namespace privacy::ads::user_data_enforcement
