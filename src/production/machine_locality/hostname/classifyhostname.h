// The host kind of a host name or domain name: production names and the
// maker's domains, read label by label from the right, labels compared under
// Unicode simple case folding.
#pragma once

#include <string_view>

#include "production/machine_locality/proto/machine_locality_public.pb.h"

namespace classifyhostname {

using HostKind = production::machine_locality::Host::Kind;

HostKind ClassifyHostname(std::string_view hostname);
HostKind ClassifyDomainName(std::string_view domain);

}  // namespace classifyhostname
