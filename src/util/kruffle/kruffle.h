// Decoder of the Kruffle format: byte-oriented LZ77 with optionally
// entropy-coded literals. There is no encoder; the decoder is what defines the
// accepted format. Safe for concurrent calls on different buffers.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/error.h"

namespace kruffle {

// "kruffle: corrupt input".
const core::Error& ErrCorrupt();

struct DecompressResult {
  size_t written = 0;  // bytes written into dst (undefined content on error)
  core::Error error;
};

// Expands src into dst. dst must hold at least the announced length. A stream
// that does not produce exactly its announced length is corrupt.
DecompressResult Decompress(std::span<char> dst, std::string_view src);

void InitKruffle();

}  // namespace kruffle
