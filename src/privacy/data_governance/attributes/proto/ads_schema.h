// Registration of the ads data attributes (privacy.data_governance.attributes.Ads).
#pragma once

namespace privacy::data_governance::attributes {

// Registers ads.proto after the classification options and the retention
// identifiers it imports.
void InitAdsSchema();

}  // namespace privacy::data_governance::attributes
