// Registration of the sign-on service ticket (security.staffgate).
#pragma once

namespace security::staffgate {

// Registers service_ticket.proto, after the authentication data, namespaced
// identifier and agent-type files it imports.
void InitServiceTicketSchema();

}  // namespace security::staffgate
