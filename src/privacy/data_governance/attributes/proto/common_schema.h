// Registration of the location, encryption, retention and sampling attribute
// schemas (privacy.data_governance.attributes), one component per file.
#pragma once

namespace privacy::data_governance::attributes {

// common.proto (Location, EncryptionProperties), after the classification
// schema and the inclusion option.
void InitCommonSchema();
// retention.proto (ExemptReason), after the inclusion option.
void InitRetentionSchema();
// targeted_policy_sampling.proto, after the message set, the classification
// schema and the inclusion option; also registers its message-set item.
void InitTargetedPolicySamplingSchema();

}  // namespace privacy::data_governance::attributes
