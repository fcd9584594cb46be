// The builder of the record that says why the privacy defaults were not
// applied to a call, in the shape of the privacy context's other builders.
#pragma once

#include <cstdint>
#include <optional>

#include "privacy/context/proto/privacy_context_config.pb.h"

namespace privacy::context {

struct PrivacyContextDefaultTraceInfoBuilder {
  std::optional<PrivacyContextDefaultTraceInfo::DefaultConfigurationInactiveReason> inactive_reason{};
  std::optional<int32_t> existing_product_id{};

  PrivacyContextDefaultTraceInfo Build() const;
};

}  // namespace privacy::context
