// The layout of the decrypted data part of a privacy-protected frame: a
// base-128 varint with the length of the full header, the header, then the
// payload (with the delegation token, if any, at its end).
#pragma once

#include <string_view>

#include "core/error.h"

namespace messageformattingutil {

struct integrityPrivacyParts {
  std::string_view header;
  std::string_view payload;
  core::Error err;
};

// Splits `plaintext`; both parts view into it. Errors: "could not parse
// varint header size in encrypted payload", "%d-byte encrypted header larger
// than %d-byte remaining data".
integrityPrivacyParts ParseMessageIntegrityPrivacy(std::string_view plaintext);

}  // namespace messageformattingutil
