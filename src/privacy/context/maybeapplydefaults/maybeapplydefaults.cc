// The outgoing state and the default request bits.
#include "privacy/context/maybeapplydefaults/maybeapplydefaults.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

#include "core/component.h"
#include "perftools/tracing/trace/trace.h"
#include "privacy/context/bitfield_internal/bitfieldinternal.h"
#include "privacy/context/bitfield_internal/bitfieldprequestcontext.h"
#include "privacy/context/defaults/config_holder.h"
#include "privacy/context/defaults/defaults.h"
#include "privacy/context/proto/privacy_context_config.pb.h"
#include "privacy/context/proto/privacy_context_schema.h"
#include "privacy/context/traceprivacycontextdelta/traceprivacycontextdelta.h"

namespace maybeapplydefaults {
namespace {

using privacy::context::InProcessMetadata;

// Request bits an in-process marker stands for.
constexpr int kAdsAssociatedBit = 12;
// Bits count from the low end of byte 0, eight to a byte: bit 20 is byte 2 under 0x10, bit 26 is
// byte 3 under 0x04.
constexpr int kVcpInfraBit = 20;
constexpr int kLimitedManualAccessBit = 21;
constexpr int kAiAgentInitiatedFlowBit = 23;
constexpr int kSuspiciousForSearchBit = 26;

// Grows `bits` to exactly the byte of `bit` when shorter (capacity twice
// that), then sets the bit.
void setWasSet(std::string& bits, int bit) {
  const auto [byteIndex, bitIndex] = bitfieldinternal::BitIndex(bit);
  // Only ever lengthens: a string already long enough keeps its later bytes. For bit 26 on an
  // empty string, byteIndex is 3, so 8 bytes are reserved and the size becomes 4, the new bytes
  // zero.
  if (bits.size() < byteIndex + 1) {
    bits.reserve(2 * (byteIndex + 1));
    bits.resize(byteIndex + 1, '\0');
  }
  // OR keeps what earlier markers left in the same byte: bit 20 (0x10) followed by bit 23 (0x80)
  // leaves 0x90.
  bits[byteIndex] = static_cast<char>(static_cast<unsigned char>(bits[byteIndex]) | (1u << bitIndex));
}

// A marker can raise a named flag, set a bit in BitfieldWasSet, or both. The bit is what
// MaybeApplyDefaultBitfield looks at; it does not read the flags. A new marker for a request bit
// therefore has to call setWasSet, or the default for that bit would still be merged.
void applyMarker(int marker, OutgoingPrivacyContextState& state) {
  switch (marker) {
    case privacy::context::IN_PROCESS_METADATA_SEMANTIC_PURPOSE_SET:
      state.SemanticPurposeWasSet = true;
      break;
    case privacy::context::IN_PROCESS_METADATA_DARK_LAUNCH_SEMANTIC_PURPOSE_SET:
      state.DarkLaunchSemanticPurposeWasSet = true;
      break;
    case privacy::context::IN_PROCESS_METADATA_IS_LIMITED_MANUAL_ACCESS_MODIFIED:
      state.LmaWasSet = true;
      setWasSet(state.BitfieldWasSet, kLimitedManualAccessBit);
      break;
    case privacy::context::IN_PROCESS_METADATA_IS_VELMOR_CLOUD_PLATFORM_INFRA_MODIFIED:
      state.VcpInfraWasSet = true;
      setWasSet(state.BitfieldWasSet, kVcpInfraBit);
      break;
    case privacy::context::IN_PROCESS_METADATA_AI_AGENT_INITIATED_FLOW_MODIFIED:
      setWasSet(state.BitfieldWasSet, kAiAgentInitiatedFlowBit);
      break;
    case privacy::context::IN_PROCESS_METADATA_DARK_LAUNCH_DMA52_CROSS_USE_OFFERED_TOGETHER_SET:
      state.DarkLaunchDma52CrossUseOfferedTogetherWasSet = true;
      break;
    case privacy::context::IN_PROCESS_METADATA_DARK_LAUNCH_PROCESSING_PURPOSE_SET:
      state.DarkLaunchProcessingPurposeWasSet = true;
      break;
    case privacy::context::IN_PROCESS_METADATA_IS_SUSPICIOUS_FOR_SEARCH_MODIFIED:
      setWasSet(state.BitfieldWasSet, kSuspiciousForSearchBit);
      break;
    case privacy::context::IN_PROCESS_METADATA_DARK_LAUNCH_ORIGIN_ASSOCIATED_PRODUCT_ID_SET:
      state.DarkLaunchOriginAssociatedProductIDWasSet = true;
      break;
    case privacy::context::IN_PROCESS_METADATA_IS_ADS_ASSOCIATED_MODIFIED:
      setWasSet(state.BitfieldWasSet, kAdsAssociatedBit);
      break;
    // Markers without a case, including values unknown to this switch, leave the state unchanged.
    default:
      break;
  }
}

}  // namespace

void InitMaybeApplyDefaults() {
  PRENDIX_COMPONENT_INIT("privacy/context/maybeapplydefaults") {
    privacycontextdefaults::InitPrivacyContextDefaults();
    privacy::context::InitPrivacyContextSchema();
    traceprivacycontextdelta::InitTraceprivacycontextdelta();
  };
}

// The result borrows `pc` through state.PC, so the context must outlive the state. Everything else
// is copied out, and later changes to the request do not alter the recorded values.
OutgoingPrivacyContextState NewOutgoingPrivacyContextState(const privacy::context::PrivacyContext* pc) {
  OutgoingPrivacyContextState state;
  state.PC = pc;
  if (pc == nullptr) return state;
  if (pc->has_prequest()) {
    const ptoken::PRequestContext& prequest = pc->prequest();
    // The presence check keeps the value at zero when the field is absent, instead of taking the
    // field's schema default.
    if (prequest.has_semantic_purpose()) state.PreviousSemanticPurpose = prequest.semantic_purpose();
    for (int purpose : prequest.processing_purpose()) {
      state.PreviousProcessingPurposes.push_back(
          static_cast<privacy::data_governance::attributes::ProcessingPurpose_Purpose>(purpose));
    }
    // Presence is kept apart from the value because a product ID of 0 may be set explicitly; the
    // value alone could not tell that from an absent field.
    state.HadProdOriginAssociatedProductID = prequest.has_origin_associated_product_id();
    state.PreviousProdOriginAssociatedProductID = prequest.origin_associated_product_id();
    state.OutgoingProdDma52CrossUseOfferedTogether = prequest.dma52_cross_use_offered_together();
  }
  if (pc->has_pc_internal()) {
    // Flags are only raised and bits only ORed in, so repeated markers, or the same markers in
    // another order, give the same flags and bits.
    for (int marker : pc->pc_internal().in_process_metadata()) applyMarker(marker, state);
  }
  return state;
}

bool MaybeApplyDefaultBitfield(const core::Context& ctx, privacy::context::PrivacyContext& pc,
                               const OutgoingPrivacyContextState& state) {
  const privacy::context::PrivacyContextDefaultConfig* config = privacycontextdefaults::defaultCfg.config();
  // Leaves before `pc` is touched. The bits are found through the set string, so a configuration
  // with only a value string merges nothing.
  if (config == nullptr || config->bitfield_set().empty()) return false;

  // The merge's source holds only the two bit strings, both written here; one
  // message a thread, reused, so that a call neither builds nor destroys a
  // request message and the strings keep their buffers.
  thread_local ptoken::PRequestContext defaults;
  // `set` refers to the string inside `defaults`, so clearing bits in it below changes the very
  // message that is merged.
  std::string& set = *defaults.mutable_bitfield_set();
  set = config->bitfield_set();
  *defaults.mutable_bitfield_value() = config->bitfield_value();
  // Drops the bits already decided in process: defaults 08 10 with decided 00 10 become 08 00. The
  // shorter length bounds the loop, as either string may be the longer one. Only the set string is
  // cleared; the value string still carries its bit.
  for (size_t i = 0; i < std::min(set.size(), state.BitfieldWasSet.size()); ++i) {
    set[i] = static_cast<char>(static_cast<unsigned char>(set[i]) &
                               ~static_cast<unsigned char>(state.BitfieldWasSet[i]));
  }

  // Only the ads-associated bit merges by logical OR.
  const size_t maskLength = config->bitfield_set().size();
  // The mask has one byte per configured set byte. Up to 32 bytes it lives on the stack; beyond
  // that `longer` holds it, declared at this level so that `mask` still points to live memory at
  // the merge.
  std::array<char, 32> fixed{};
  std::string longer;
  char* mask = fixed.data();
  if (maskLength > fixed.size()) {
    longer.assign(maskLength, '\0');
    mask = longer.data();
  }
  const auto adsBit = bitfieldinternal::BitIndex(kAdsAssociatedBit);
  // The ads-associated bit sits in byte 1, so a one-byte configuration leaves the mask all zero
  // instead of being written past its length.
  if (maskLength > adsBit.byteIndex) mask[adsBit.byteIndex] = static_cast<char>(1u << adsBit.bitIndex);

  // When every default was already decided, `pc` keeps its request part untouched and no delta is
  // written.
  if (std::all_of(set.begin(), set.end(), [](char byte) { return byte == '\0'; })) return false;

  // Ownership of the request part moves out of `pc` here and goes back with
  // set_allocated_prequest; in between, `pc` has no request part.
  std::unique_ptr<ptoken::PRequestContext> merged(pc.release_prequest());
  merged = bitfieldprequestcontext::MergeWithLogicalOrMask(&defaults, std::move(merged),
                                                           std::string_view(mask, maskLength));
  pc.set_allocated_prequest(merged.release());

  // Reads the defaults after clearing, not the merged request. The delta thus gives the configured
  // value: a default of false is recorded as false even when the request's own true survives the
  // OR. A bit decided in process is no longer set here and gets no record.
  const bitfieldinternal::Bit ads =
      bitfieldinternal::Bitfield(defaults.bitfield_set(), defaults.bitfield_value(), kAdsAssociatedBit);
  if (ads.ok) {
    const auto [span, found] = trace::FromContext(ctx);
    if (found && trace::TracingEnabled(span)) {
      traceprivacycontextdelta::TraceDelta(span, traceprivacycontextdelta::Delta::DEFAULT_BITFIELD_VALUE,
                                           [value = ads.value](traceprivacycontextdelta::Delta& delta) {
                                             delta.set_bitfield_value(value);
                                             delta.set_bitfield_value_index(kAdsAssociatedBit);
                                           });
    }
  }
  // True says that defaults were merged, not that the request changed; the merge may have produced
  // the same bits, and tracing plays no part in the result.
  return true;
}

}  // namespace maybeapplydefaults
