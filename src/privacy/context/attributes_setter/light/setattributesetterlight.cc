// Each operation checks its flag, then its attribute, then takes the hash.
#include "privacy/context/attributes_setter/light/setattributesetterlight.h"

#include "privacy/context/attributes_setter/attributesetterutils.h"
#include "privacy/context/proto/privacy_context.pb.h"

namespace setattributesetterlight {
namespace {

using privacy::context::PrivacyContext;

// The v1 hash itself serves as the sampling draw, so a job gets the same answer each time for the
// same rate. The comparison is strict: with a maximum of 1000, a v1 of 1250 leaves 250, so rate
// 250 stays with v1 and 251 chooses v2. Rate 0 can choose nothing.
bool v2Chosen(uint32_t v1, uint32_t rate) {
  return !attributesetterutils::HashV2Disabled() &&
         rate > v1 % static_cast<uint32_t>(attributesetterutils::HashV2SamplingMaxValue);
}

}  // namespace

const core::Error& errDisabled() {
  // Allocated once and not deleted, so the returned reference stays valid even while other statics
  // are being destroyed at exit.
  static const auto* const err = new core::Error(core::New("ddt_set_product_id_setter_hash is disabled"));
  return *err;
}

core::Error SetProductIDAttributeSetter(PrivacyContext* pc) {
  if (!attributesetterutils::IsEnabled()) return errDisabled();
  // The null test has to come first, since the tests after it dereference the pointer. Presence
  // counts here, not the value of the id.
  if (pc == nullptr || !pc->has_prequest() || !pc->prequest().has_origin_associated_product_id()) {
    return core::New("setting pid setter guri with no pid in PC");
  }
  const auto& v1 = attributesetterutils::CurrentJobGuriHashed();
  if (v1.error) return v1.error;
  // Starting from an empty message drops the semantic purpose and posi hashes already in the
  // record, so this setter has to run before the other two if their results are to survive.
  privacy::context::PrivacyAttributesSetter setter;
  setter.set_prequest_origin_associated_product_id_setter_job(v1.hash);
  *pc->mutable_prequest()->mutable_privacy_attributes_setter() = setter;
  return core::Error();
}

core::Error SetSemanticPurposeAttributeSetter(PrivacyContext* pc) {
  if (!attributesetterutils::IsEnabledSemanticPurpose()) {
    return core::New("ddt_set_semantic_purpose_setter_hash is disabled");
  }
  if (pc == nullptr || !pc->has_prequest() || !pc->prequest().has_semantic_purpose()) {
    return core::New("setting semantic purpose setter with no semantic purpose in PC");
  }
  return SetSemanticPurposeAttributeSetterOnProtoWithParams(
      *pc->mutable_prequest(), static_cast<uint32_t>(attributesetterutils::SemanticPurposeSetterHashV2SamplingRate));
}

// Checks neither flag nor semantic purpose; a caller that comes here directly has to decide both
// for itself.
core::Error SetSemanticPurposeAttributeSetterOnProtoWithParams(ptoken::PRequestContext& prc,
                                                               uint32_t hashV2SamplingRate) {
  const auto& v1 = attributesetterutils::CurrentJobGuriHashed();
  if (v1.error) return v1.error;
  uint64_t v2 = 0;
  if (v2Chosen(v1.hash, hashV2SamplingRate)) {
    const auto& hashed = attributesetterutils::CurrentJobGuriHashedV2();
    if (!hashed.error) v2 = hashed.hash;  // a failed or zero v2 falls back to v1
  }
  // Taken after the v1 check, because the mutable accessor creates a missing record and an error
  // would otherwise leave an empty one behind.
  privacy::context::PrivacyAttributesSetter* setter = prc.mutable_privacy_attributes_setter();
  if (v2 != 0) {
    // Without this clear, a record written at rate 0 and again at a rate that chooses v2 would
    // carry both forms.
    setter->clear_semantic_purpose_setter_job();
    setter->set_semantic_purpose_setter(v2);
  } else {
    setter->clear_semantic_purpose_setter();
    setter->set_semantic_purpose_setter_job(v1.hash);
  }
  return core::Error();
}

core::Error SetPosiSetter(PrivacyContext* pc) {
  if (!attributesetterutils::IsEnabledPosi()) return core::New("ddt_set_posi_setter_hash is disabled");
  // The purposes are a repeated field, which has no presence of its own, so at least one entry is
  // asked for.
  if (pc == nullptr || !pc->has_prequest() || pc->prequest().processing_purpose().empty()) {
    return core::New("setting posi setter with no processing purpose in PC");
  }
  const auto& v1 = attributesetterutils::CurrentJobGuriHashed();
  if (v1.error) return v1.error;
  pc->mutable_prequest()->mutable_privacy_attributes_setter()->set_posi_setter_job(v1.hash);
  return core::Error();
}

}  // namespace setattributesetterlight
