// Fuzz target of the readers of the defaults' source texts: no text crashes
// them, and an attributes record they accept survives its own binary form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pellar/common/data_protection_attributes.pb.h"
#include "privacy/context/defaults/defaults.h"
#include "privacy/context/defaults/source_parsers.h"
#include "privacy/context/proto/privacy_context_portability.pb.h"
#include "privacy/data_governance/attributes/proto/computed_attributes.pb.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  privacycontextdefaults::InitPrivacyContextDefaults();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto attrs = privacycontextdefaults::parseDataProtectionAttributes(text);
  if (attrs.ok()) {
    pellar::DataProtectionAttributes again;
    if (!again.ParseFromString(attrs->SerializeAsString())) std::abort();
  }
  (void)privacycontextdefaults::parseAnnotationsFromTechLabelEnv(text);
  (void)privacycontextdefaults::parsePrivacyContextPortability(text);
  return 0;
}
