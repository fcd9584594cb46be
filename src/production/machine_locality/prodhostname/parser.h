// The state machine that reads a production host name: one pass over the
// bytes, one table lookup per byte, component positions as signed 16-bit
// byte offsets ([start, end), -1 when not set).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace prodhostname::generated {

struct Range {
  int16_t start = -1;
  int16_t end = -1;
};

struct Captured {
  Range Domain;
  Range LongBasename;
  Range LongCluster;
  Range Node;
  Range Port;
  Range ShortBasename;
  Range ShortCluster;
  Range Shortname;
  Range Suffix;
};

// The offset at which parsing failed: "parse error at offset %d".
class ParseError final : public core::ErrorRep {
 public:
  explicit ParseError(int16_t offset) : offset_(offset) {}
  std::string Message() const override;
  int16_t offset() const { return offset_; }

 private:
  int16_t offset_;
};

// The longest name accepted; a longer one is refused with "input too big".
inline constexpr size_t kMaxInput = 32767;

core::Result<Captured> Parse(std::string_view name);

}  // namespace prodhostname::generated
