// The row builder of the DDT context's access-control context.
#pragma once

#include <cstdint>
#include <optional>

namespace privacy::data_governance::attributes {

class DDTContext_UserIndexServiceStatusMappings;

// One member per field of DDTContext.UserIndexServiceStatusMappings. Build()
// makes a new row in which exactly the given members are set; a member given
// as 0 is still set. It never fails.
struct UserIndexServiceStatusMappingsBuilder {
  std::optional<int32_t> user_index{};
  std::optional<int64_t> service_status{};

  DDTContext_UserIndexServiceStatusMappings Build() const;
};

}  // namespace privacy::data_governance::attributes
