// Steps shared by the builders of the default configuration.
#include "privacy/context/defaults/builder_steps.h"

#include "base/log/log.h"
#include "core/schema/schema_names.h"
#include "privacy/context/proto/privacy_context_config.pb.h"
#include "privacy/pattributes/public/proto/semantic_purpose.pb.h"

namespace privacycontextdefaults {

using privacy::context::PrivacyContextDefaultConfig;

// Answers whether a source may write the default configuration, logs the start of an update and
// stores the semantic purpose. The steps do not call one another: setSemanticPurpose does not
// check precedence, so a caller that needs the check makes it first. The comparison is strict, so
// a source equal to the recorded one is refused unless it is DYNAMIC.
bool sourceTakesPrecedence(PrivacyContextDefaultConfig::Source src, const PrivacyContextDefaultConfig& config) {
  return src > config.source() || src == PrivacyContextDefaultConfig::DYNAMIC;
}

void logProcessingUpdate(PrivacyContextDefaultConfig::Source src) {
  logging::Infof("Processing default configuration update for source: %v", core::schema::EnumValueName(src));
}

bool setSemanticPurpose(int purpose, std::span<const int> deferred, PrivacyContextDefaultConfig::Source src,
                        PrivacyContextDefaultConfig& config) {
  // The configuration's enumeration is closed: an undeclared number (an open
  // enumeration of the job's annotations may carry one) cannot be stored.
  if (purpose == pattributes::SEMANTIC_PURPOSE_UNSPECIFIED || !pattributes::SemanticPurpose_IsValid(purpose)) {
    return false;
  }
  config.set_semantic_purpose(static_cast<pattributes::SemanticPurpose>(purpose));
  config.set_semantic_purpose_source(src);
  // Cleared for each accepted purpose, so that deferred purposes from an earlier source cannot
  // outlive the purpose they came with.
  config.clear_deferred_semantic_purposes();
  config.clear_deferred_semantic_purposes_source();
  if (purpose == pattributes::SEMANTIC_PURPOSE_OFFLINE_PROCESSING_WITH_DEFERRED_ENFORCEMENT && !deferred.empty()) {
    for (int deferredPurpose : deferred) {
      // Filters each number separately: one undeclared number is dropped without losing the
      // declared ones around it.
      if (pattributes::SemanticPurpose_IsValid(deferredPurpose)) {
        config.add_deferred_semantic_purposes(static_cast<pattributes::SemanticPurpose>(deferredPurpose));
      }
    }
    config.set_deferred_semantic_purposes_source(src);
  }
  return true;
}

}  // namespace privacycontextdefaults
