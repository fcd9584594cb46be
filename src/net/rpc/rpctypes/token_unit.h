// What a stream's flow-control token counts in memory, and the numbering of
// the payload formats of a call's header.
#pragma once

#include <cstdint>
#include <string>

namespace rpctypes {

enum TokenUnit : uint8_t {
  TokenUnitUnknown = 0,
  TokenUnitMessage = 1,
  TokenUnitByte = 2,
  TokenUnitByteGrace = 3,
};

// "UNKNOWN", "MESSAGE", "BYTE", "BYTEGRACE"; "UNKNOWN" for any other value.
std::string String(TokenUnit unit);

enum PayloadFormat : int32_t {
  Uncompressed = 0,
  BriskoCompressed = 1,
  KruffleCompressed = 2,
  BrotliCompressed = 3,
  ZstdCompressed = 4,
};

}  // namespace rpctypes
