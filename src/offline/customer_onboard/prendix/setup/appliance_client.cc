// Reading the appliance order into the settings.
#include "offline/customer_onboard/prendix/setup/appliance_client.h"

#include "core/format.h"
#include "offline/customer_onboard/prendix/perm/order.h"

namespace prendix {

core::Error CheckApplianceName(std::string_view name) {
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view segment = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") {
      return core::Errorf("invalid appliance name %q: empty, \".\" or \"..\" path segment", name);
    }
    if (slash == std::string_view::npos) return core::Error();
    start = slash + 1;
  }
}

core::Error InitFlags(const core::Context& ctx, goclient_v1alpha1::Service& la, perm::Flags& flags) {
  // A name is sent as the request path: it must not step out of its place.
  if (core::Error err = CheckApplianceName(flags.ApplianceResource)) {
    return core::Errorf("error in fetching appliance resource: %v", err);
  }
  auto order = la.Projects->Locations->Appliances->Get(flags.ApplianceResource).Context(ctx).Do();
  if (!order.ok()) return core::Errorf("error in fetching appliance resource: %v", order.error());
  perm::ApplyOrder(*order, flags);
  return core::Error();
}

}  // namespace prendix
