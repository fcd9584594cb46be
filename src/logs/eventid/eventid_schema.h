// Registration of the event identifier schema (no package).
#pragma once

namespace eventid {

// Registers eventid.proto, after the message set and the data-policy
// annotations it imports.
void InitEventIdSchema();

}  // namespace eventid
