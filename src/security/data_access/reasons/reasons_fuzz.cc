// Fuzz target of the reason validator: any reason a peer sends (the input as
// an encoded record) is accepted or refused with an error value, never a
// crash; the validator's answer does not depend on the call.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "security/credentials/proto/authenticator.pb.h"
#include "security/data_access/reasons/reasons.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  security::credentials::DataAccessReason reason;
  if (!reason.ParsePartialFromArray(data, static_cast<int>(size))) return 0;
  const core::Error first = reasons::DetectFormatViolation(&reason);
  const core::Error second = reasons::DetectFormatViolation(&reason);
  if (static_cast<bool>(first) != static_cast<bool>(second)) std::abort();
  if (first && first.Message() != second.Message()) std::abort();
  return 0;
}
