// A call's status in the error fields of a response header: the server
// writes it into every response it sends, the client reads it back from
// every response it receives.
#pragma once

#include <optional>

#include "util/status/status.h"

class RPC_Response;

namespace rpc {

// Writes `st` (null: none) into the error fields of `header`, first clearing
// all seven of them (status, error_detail, app_code, error_code, error_space,
// error_payload, canonical_code), so a header written twice holds only the
// second status. No status or code 0 writes status 1 (active) when `active`
// and nothing otherwise. An RPC-space status writes error_code and its legacy
// status; an APP one app_code, status 6 and canonical_code; a ZERO_APP one
// app_code 0, status 6 and canonical_code; any other space, the canonical one
// included, error_code, error_space, canonical_code, status 6 and app_code
// equal to error_code. A given status also writes its message (when not
// empty) to error_detail and its extensions to error_payload (without the
// name a status of the shared unknown space keeps: error_space carries it).
void marshalStatus(RPC_Response& header, const status::Status* st, bool active);

// The status in the error fields of `header`; nullopt for success. An
// error_code gives that code in the space error_space names (absent or empty:
// RPC; "generic": the canonical space; a name no registered space has: an
// UnknownSpace of that name, or past their limit the shared one, the status
// keeping the name); else status 6, or app_code without status, an
// APP error (code 0 becomes ZERO_APP code 1); else the legacy status (0 and 1
// success, 2 to 8 by the legacy table, anything else UnknownError). A status
// outside the canonical space caches the header's canonical_code when it is
// not 0.
std::optional<status::Status> unmarshalStatus(const RPC_Response& header);

}  // namespace rpc
