/*
 * Turns groups of optional values into protobuf records. Each Build() starts from a blank message
 * and copies over the optionals that hold something, so presence in the builder becomes presence
 * in the record. Scalars go through setters, lists element by element, and nested messages by
 * assignment through their mutable accessors. Build() leaves the builder unchanged, so it can be
 * called again for another independent record.
 */
#include "privacy/context/builders/builders.h"

#include "privacy/context/proto/personal_intelligence_hints.pb.h"

namespace privacy::context {

PrivacyContextId PrivacyContextIdBuilder::Build() const {
  PrivacyContextId id;
  if (rand_lo) id.set_rand_lo(*rand_lo);
  if (rand_hi) id.set_rand_hi(*rand_hi);
  // The descriptor lookup runs once, on the first build that gives this member, and later builds
  // reuse the pointer.
  if (quarter_hours_since_epoch) {
    // The field is deprecated: set through reflection, not its accessor.
    static const auto* const field = PrivacyContextId::descriptor()->FindFieldByNumber(3);
    id.GetReflection()->SetInt32(&id, field, *quarter_hours_since_epoch);
  }
  return id;
}

PrivacyContextInternal PrivacyContextInternalBuilder::Build() const {
  PrivacyContextInternal internal;
  // A list given empty adds no element, and the record then looks the same as if no list had been
  // given.
  if (in_process_metadata) {
    for (InProcessMetadata marker : *in_process_metadata) internal.add_in_process_metadata(marker);
  }
  if (jls_flow_id) internal.set_jls_flow_id(*jls_flow_id);
  if (jls_external_dedup_key) internal.set_jls_external_dedup_key(*jls_external_dedup_key);
  // Calling the mutable accessor marks the submessage present, even when the message copied into
  // it has no fields set.
  if (testing_intent_metadata) *internal.mutable_testing_intent_metadata() = *testing_intent_metadata;
  if (dark_launch_evaluation) *internal.mutable_dark_launch_evaluation() = *dark_launch_evaluation;
  return internal;
}

PersonalIntelligenceHints PersonalIntelligenceHintsBuilder::Build() const {
  PersonalIntelligenceHints hints;
  if (personal_intelligence_hints_bitset) hints.set_personal_intelligence_hints_bitset(*personal_intelligence_hints_bitset);
  return hints;
}

PrivacyContextTraceInfo PrivacyContextTraceInfoBuilder::Build() const {
  PrivacyContextTraceInfo info;
  if (label) info.set_label(*label);
  if (privacy_context) *info.mutable_privacy_context() = *privacy_context;
  if (language) info.set_language(*language);
  // In declaration order, so that the last given member stays set.
  if (send_request) info.set_send_request(*send_request);
  if (receive_request) info.set_receive_request(*receive_request);
  if (send_response) info.set_send_response(*send_response);
  if (receive_response) info.set_receive_response(*receive_response);
  if (user_action) info.set_user_action(*user_action);
  return info;
}

}  // namespace privacy::context
