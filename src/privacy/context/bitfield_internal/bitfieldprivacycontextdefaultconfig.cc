// The default-configuration forms over bitfieldinternal.
#include "privacy/context/bitfield_internal/bitfieldprivacycontextdefaultconfig.h"

#include "privacy/context/proto/privacy_context_config.pb.h"

namespace bitfieldprivacycontextdefaultconfig {

using privacy::context::PrivacyContextDefaultConfig;

bitfieldinternal::Bit Value(const PrivacyContextDefaultConfig* config, int index) {
  if (config == nullptr) return {};
  // Fields that were not filled in read as empty strings, so the bit comes back as not given
  // without a separate presence check.
  return bitfieldinternal::Bitfield(config->bitfield_set(), config->bitfield_value(), index);
}

PrivacyContextDefaultConfig* SetBitfieldValue(PrivacyContextDefaultConfig* config, int index, bool value) {
  if (config == nullptr) return nullptr;
  // Giving a bit the value false still marks it as given; to return it to "not given", use
  // ClearBitfieldValue.
  bitfieldinternal::SetBitfield(*config->mutable_bitfield_set(), *config->mutable_bitfield_value(), index, value);
  return config;
}

PrivacyContextDefaultConfig* ClearBitfieldValue(PrivacyContextDefaultConfig* config, int index) {
  if (config == nullptr) return nullptr;
  // The strings are not shortened: setting bit 10 on an empty config and clearing it again leaves
  // 00 00 in both.
  bitfieldinternal::ClearBitfield(*config->mutable_bitfield_set(), *config->mutable_bitfield_value(), index);
  return config;
}

}  // namespace bitfieldprivacycontextdefaultconfig
