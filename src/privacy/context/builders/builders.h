// Builders of the privacy context's records, for the code that makes new
// identifiers, redacted copies, merged hints and trace records. Each has one
// std::optional member per field; Build() returns a new record in which exactly
// the given members are set (a scalar given as 0 is still set). None fails.
// Every member starts empty ({}), so a builder that names only some of its
// members with designated initializers leaves the others empty explicitly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The message members need complete types.
#include "privacy/context/proto/privacy_context.pb.h"

namespace privacy::context {

class PersonalIntelligenceHints;

struct PrivacyContextIdBuilder {
  std::optional<uint64_t> rand_lo{};
  std::optional<uint64_t> rand_hi{};
  std::optional<int32_t> quarter_hours_since_epoch{};  // deprecated

  PrivacyContextId Build() const;
};

struct PrivacyContextInternalBuilder {
  std::optional<std::vector<InProcessMetadata>> in_process_metadata{};
  std::optional<uint64_t> jls_flow_id{};
  std::optional<uint32_t> jls_external_dedup_key{};
  std::optional<TestingIntentMetadata> testing_intent_metadata{};
  std::optional<DarkLaunchEvaluation> dark_launch_evaluation{};

  PrivacyContextInternal Build() const;
};

struct PersonalIntelligenceHintsBuilder {
  std::optional<uint64_t> personal_intelligence_hints_bitset{};

  PersonalIntelligenceHints Build() const;
};

// Of several situation members, the one declared last wins: user_action over
// receive_response over send_response over receive_request over send_request.
struct PrivacyContextTraceInfoBuilder {
  std::optional<std::string> label{};
  std::optional<PrivacyContext> privacy_context{};
  std::optional<PrivacyContextTraceInfo::Language> language{};
  std::optional<PrivacyContextTraceInfo::Protocol> send_request{};
  std::optional<PrivacyContextTraceInfo::Protocol> receive_request{};
  std::optional<PrivacyContextTraceInfo::Protocol> send_response{};
  std::optional<PrivacyContextTraceInfo::Protocol> receive_response{};
  std::optional<PrivacyContextTraceInfo::UserAction> user_action{};

  PrivacyContextTraceInfo Build() const;
};

}  // namespace privacy::context
