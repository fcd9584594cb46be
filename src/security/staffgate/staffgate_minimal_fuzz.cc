// Fuzz target of the sign-on ticket parser: any text, in either form, with
// partner domains on and off and a verifier that accepts, parses or fails
// cleanly, and only the organisation's domain passes without partner domains.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "production/machine_locality/prodhostname/labels.h"
#include "security/staffgate/staffgate_minimal.h"

namespace {

class AcceptingVerifier : public staffgate_minimal::TicketVerifier {
 public:
  core::Error Verify(const staffgate_minimal::TicketSignature&, std::string_view) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = [] {
    staffgate_minimal::InitStaffgateMinimal();
    staffgate_minimal::InstallGlobalVerifier(std::make_shared<AcceptingVerifier>());
    return true;
  }();
  (void)installed;
  const std::string ticket(reinterpret_cast<const char*>(data), size);
  for (bool partner : {false, true}) {
    core::Result<staffgate_minimal::LoginTicket> got =
        staffgate_minimal::ParseLoginTicket(ticket, {staffgate_minimal::WithThirdPartyDomainEnabled(partner)});
    // Without partner domains only the organisation's own domain passes.
    if (got.ok() && !partner && got->Domain != prodhostname::labels::kOrganisationDomain) std::abort();
    if (got.ok() && partner && !(got->User.empty() && got->Domain.empty())) std::abort();
  }
  return 0;
}
