// Decoder of the Kruffle format: byte-oriented LZ77 with optionally
// entropy-coded literals. There is no encoder; the decoder is what defines the
// accepted format. Safe for concurrent calls on different buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// The decoded length a stream announces in its first bytes (a count n of at
// most 4, then n bytes little-endian); absent when that field is malformed or
// announces 2^31 bytes or more.
std::optional<uint64_t> AnnouncedLength(std::string_view src);

// Expands src into dst. dst must hold at least the announced length. A stream
// that does not produce exactly its announced length is corrupt.
DecompressResult Decompress(std::span<char> dst, std::string_view src);

void InitKruffle();

}  // namespace kruffle
