// The job-annotations builder of the default configuration, in the order of
// its steps.
#include "privacy/context/defaults/from_annotations.h"

#include <vector>

#include "privacy/context/bitfield_internal/bitfieldprivacycontextdefaultconfig.h"
#include "privacy/context/defaults/builder_steps.h"
#include "privacy/context/defaults/field_setters.h"
#include "privacy/context/proto/privacy_context_bitfield.pb.h"
#include "privacy/context/proto/privacy_context_config.pb.h"
#include "privacy/data_governance/attributes/proto/classification.pb.h"
#include "privacy/data_governance/attributes/proto/computed_attributes.pb.h"
#include "privacy/data_governance/attributes/proto/processing_type.pb.h"
#include "privacy/data_governance/attributes/proto/purpose.pb.h"
#include "privacy/ptoken/public/core/request_context_defs.pb.h"

namespace privacycontextdefaults {
namespace {

using privacy::context::PrivacyContextDefaultConfig;
using Overlay = privacy::data_governance::attributes::ProcessingDefaultsAnnotationsOverlay;
using HasCategory = privacy::data_governance::attributes::classification::Category;
using AnnotationsSource = PrivacyContextDefaultConfig::Source;

// The purposes and the ads usages of the purpose entries, in order.
bool applyPurposes(const Overlay::Process& process, AnnotationsSource src, PrivacyContextDefaultConfig& config) {
  // All entries are collected before either setter is called, because each setter replaces the
  // stored list. Entries with purposes 5 and 12 give [5, 12]; calling the setter per entry would
  // leave only [12]. It also means a removal marker takes effect only when it is the sole entry.
  std::vector<int> purposes, usages;
  for (const auto& entry : process.processing_purpose()) {
    purposes.push_back(entry.purpose());
    usages.insert(usages.end(), entry.ads_processing_purpose().begin(), entry.ads_processing_purpose().end());
  }
  bool changed = setProcessingPurpose(purposes, src, config);
  // The compound assignment evaluates its right side in any case, so the usages are applied even
  // when the purposes have already changed something.
  changed |= setAdsProcessingPurpose(usages, src, config);
  return changed;
}

// The last purpose entry that says YES or NO decides.
bool applyCrossUse(const Overlay::Process& process, AnnotationsSource src, PrivacyContextDefaultConfig& config) {
  const auto& entries = process.processing_purpose();
  // Walking backwards finds the deciding entry first. With YES, NO, UNDEFINED the last one is
  // skipped and NO is stored as false.
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    const int answer = entry->cross_use_offered_together();
    if (answer != HasCategory::YES && answer != HasCategory::NO) continue;
    config.set_dma52_cross_use_offered_together(answer == HasCategory::YES);
    config.set_dma52_cross_use_offered_together_source(src);
    return true;
  }
  // Without a clear answer, the earlier value and its tag stay as they are.
  return false;
}

// YES or NO sets post-access filtering; UNDEFINED (or anything else) does not.
bool applyPostAccessFiltering(const Overlay::Process& process, AnnotationsSource src,
                              PrivacyContextDefaultConfig& config) {
  // Reading an unset custom message yields its default instance, so the chain needs no separate
  // check for custom.
  if (!process.custom().has_digital_markets_act()) return false;
  const int answer = process.custom().digital_markets_act().has_post_access_filtering();
  if (answer != HasCategory::YES && answer != HasCategory::NO) return false;
  // NO is stored as an explicit false with its tag, which is different from leaving the field
  // alone.
  config.set_post_access_filtering(answer == HasCategory::YES);
  config.set_post_access_filtering_source(src);
  return true;
}

// The first copy or ML-inference entry, in the request's numbering.
bool applyProcessingType(const Overlay::Process& process, AnnotationsSource src, PrivacyContextDefaultConfig& config) {
  // Here the first match wins, unlike the cross-use answer: ML inference followed by copy gives ML
  // inference. Other types are passed over and do not end the search.
  for (int type : process.processing_type()) {
    // The annotation and the request use separate enumerations, so values are matched by name and
    // nothing relies on their numbers being equal.
    ptoken::Dma52ProcessingType requestType;
    if (type == privacy::data_governance::attributes::PROCESSING_TYPE_COPY) {
      requestType = ptoken::PROCESSING_TYPE_COPY;
    } else if (type == privacy::data_governance::attributes::PROCESSING_TYPE_ML_INFERENCE) {
      requestType = ptoken::PROCESSING_TYPE_ML_INFERENCE;
    } else {
      continue;
    }
    config.set_dma52_processing_type(requestType);
    config.set_dma52_processing_type_source(src);
    return true;
  }
  return false;
}

// The intended data locations of all residency entries, as one location.
bool applyResidency(const Overlay& overlay, AnnotationsSource src, PrivacyContextDefaultConfig& config) {
  // With no residency data the list is empty, and the setter reports no change.
  return setOriginLogicalCloudLocation(overlay.data().custom().residency(), src, config);
}

// One pair of tags covers the whole bitfield, so writing either bit retags both the set mask and
// the values.
void tagBitfieldSources(AnnotationsSource src, PrivacyContextDefaultConfig& config) {
  config.set_bitfield_set_source(src);
  config.set_bitfield_value_source(src);
}

// Limited manual access and cloud-platform infrastructure: true sets the
// request bit, false clears it.
bool applyBits(const Overlay::Process& process, AnnotationsSource src, PrivacyContextDefaultConfig& config) {
  bool changed = false;
  // Counts as a change even if the bit already had that value, since the tags are rewritten
  // anyway.
  const auto write = [&](int index, bool value) {
    if (value) {
      bitfieldprivacycontextdefaultconfig::SetBitfieldValue(&config, index, true);
    } else {
      bitfieldprivacycontextdefaultconfig::ClearBitfieldValue(&config, index);
    }
    tagBitfieldSources(src, config);
    changed = true;
  };
  // Presence is tested, not the value: an explicit false clears the bit, while an absent field
  // leaves an earlier source's bit untouched.
  if (process.has_is_limited_manual_access()) {
    write(privacy::context::IS_LIMITED_MANUAL_ACCESS, process.is_limited_manual_access());
  }
  if (process.custom().cloud().has_is_vcp_infra()) {
    write(privacy::context::IS_VELMOR_CLOUD_PLATFORM_INFRA, process.custom().cloud().is_vcp_infra());
  }
  return changed;
}

}  // namespace

void setDefaultsFromAnnotations(const Overlay& overlay, AnnotationsSource src, PrivacyContextDefaultConfig& config) {
  const Overlay::Process& process = overlay.process();
  bool changed = false;
  // An association that is present but holds identifier 0 is still applied, and it reaches the
  // hook and the crash reporter.
  if (process.has_product_association()) {
    setOriginProductID(process.product_association().default_product_id(), src, config);
    changed = true;
  }
  // Each step runs whatever the earlier ones returned, because |= does not short-circuit. A
  // purpose write clears the three mapped fields, so a step that fills one of them has to come
  // after this one.
  changed |= applyPurposes(process, src, config);
  changed |= applyCrossUse(process, src, config);
  changed |= applyPostAccessFiltering(process, src, config);
  changed |= applyProcessingType(process, src, config);
  changed |= setSemanticPurpose(process.semantic_purpose(), enumNumbers(process.deferred_semantic_purposes()), src,
                                config);
  changed |= applyResidency(overlay, src, config);
  changed |= applyBits(process, src, config);
  // Only true is acted on; false and absent look the same here and leave the stored consent value
  // as it was.
  if (process.custom().consent_for_sensitive_data().cross_use_offered_together()) {
    config.set_consent_for_sensitive_data_cross_use_offered_together(true);
    config.set_consent_for_sensitive_data_cross_use_offered_together_source(src);
    changed = true;
  }
  // Written once, after all steps. Usages of only {0} rewrite the ads tag but report no change, so
  // on their own they leave the overall source as it was.
  if (changed) config.set_source(src);
}

}  // namespace privacycontextdefaults
