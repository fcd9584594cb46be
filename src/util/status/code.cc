// Canonical code names, read from the util.error.Code enumeration.
#include "util/status/code.h"

#include "util/task/codes.pb.h"

namespace status {

int32_t Low32(Code code) { return static_cast<int32_t>(static_cast<uint32_t>(code)); }

bool IsCanonicalCode(Code code) { return util::error::Code_IsValid(Low32(code)); }

std::string CodeString(Code code) {
  const int32_t low = Low32(code);
  if (!util::error::Code_IsValid(low)) return std::to_string(low);
  return util::error::Code_Name(static_cast<util::error::Code>(low));
}

}  // namespace status
