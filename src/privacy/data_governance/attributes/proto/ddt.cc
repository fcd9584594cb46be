/*
 * Copies the builder's optional members into a generated message, testing whether each holds a
 * value and not what the value is, so zeros keep their presence.
 */
#include "privacy/data_governance/attributes/proto/ddt.h"

#include "privacy/data_governance/attributes/proto/ddt.pb.h"

namespace privacy::data_governance::attributes {

DDTContext_UserIndexServiceStatusMappings UserIndexServiceStatusMappingsBuilder::Build() const {
  DDTContext_UserIndexServiceStatusMappings row;
  if (user_index) row.set_user_index(*user_index);
  if (service_status) row.set_service_status(*service_status);
  return row;
}

}  // namespace privacy::data_governance::attributes
