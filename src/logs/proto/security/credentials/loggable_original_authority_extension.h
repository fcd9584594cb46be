// The extension of the loggable end-user credentials that holds the loggable
// original authority, under the log schema's own name: the one identifier
// that the record's own file registers.
#pragma once

#include "security/credentials/proto/loggable_original_authority.pb.h"

namespace security::credentials::logs {

inline const auto& LoggableEndUserCredsOriginalAuthority =
    LoggableOriginalAuthority::loggable_end_user_creds_original_authority;

}  // namespace security::credentials::logs
