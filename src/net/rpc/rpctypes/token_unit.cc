// Texts of the token units.
#include "net/rpc/rpctypes/token_unit.h"

namespace rpctypes {

std::string String(TokenUnit unit) {
  switch (unit) {
    case TokenUnitMessage:
      return "MESSAGE";
    case TokenUnitByte:
      return "BYTE";
    case TokenUnitByteGrace:
      return "BYTEGRACE";
    default:
      return "UNKNOWN";
  }
}

}  // namespace rpctypes
