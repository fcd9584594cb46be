// What an outgoing privacy context already decided before the process
// defaults are applied to it, and the default request bits.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "privacy/context/proto/privacy_context.pb.h"

namespace maybeapplydefaults {

// Brings up the default configuration, the context schema and the delta
// record writer.
void InitMaybeApplyDefaults();

// Built once per outgoing call from the incoming context, before anything is
// changed. All flags start false and all values 0 or empty.
struct OutgoingPrivacyContextState {
  // The context the state was built from; may be null.
  const privacy::context::PrivacyContext* PC = nullptr;
  bool SemanticPurposeWasSet = false;
  pattributes::SemanticPurpose PreviousSemanticPurpose{};
  bool DarkLaunchSemanticPurposeWasSet = false;
  // The processing purposes of the request as they were.
  std::vector<privacy::data_governance::attributes::ProcessingPurpose_Purpose> PreviousProcessingPurposes;
  bool LmaWasSet = false;
  bool VcpInfraWasSet = false;
  bool DarkLaunchProcessingPurposeWasSet = false;
  bool DarkLaunchOriginAssociatedProductIDWasSet = false;
  bool HadProdOriginAssociatedProductID = false;
  int32_t PreviousProdOriginAssociatedProductID = 0;
  bool DarkLaunchDma52CrossUseOfferedTogetherWasSet = false;
  bool OutgoingProdDma52CrossUseOfferedTogether = false;
  // Carried, never set.
  bool DarkLaunchLimitedManualAccessWasSet = false;
  bool DarkLaunchCloudProcessingInfrastructureWasSet = false;
  // Request bits an in-process step already decided, laid out as
  // `bitfield_set`.
  std::string BitfieldWasSet;
};

// The state of `pc` (null for none): the request's values, and the
// in-process markers of its internal part in list order.
OutgoingPrivacyContextState NewOutgoingPrivacyContextState(const privacy::context::PrivacyContext* pc);

// Merges the configured default request bits that no in-process step decided
// into `pc`'s request part (present), the ads-associated bit by logical OR;
// on a traced span, writes the delta of that bit when it counts. False when
// nothing was merged.
bool MaybeApplyDefaultBitfield(const core::Context& ctx, privacy::context::PrivacyContext& pc,
                               const OutgoingPrivacyContextState& state);

}  // namespace maybeapplydefaults
