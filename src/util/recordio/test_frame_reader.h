// A reader of framed record streams for tests only (the program has none): it
// checks every header and body and splits batches and compressed chunks back
// into records.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace recordio::testing {

struct Frame {
  uint32_t tag = 0;
  std::string body;
};

// Splits a stream into frames; fails on a bad header check, a bad body check
// or a truncated frame.
core::Result<std::vector<Frame>> ReadFrames(std::string_view stream);

// Expands the payload of a compressed chunk (what follows its type tag, padding
// included) into the uncompressed block.
using Decompressor = std::function<core::Result<std::string>(uint64_t typeTag, std::string_view payload)>;

// All records of a stream, in order; tag-3 frames go through `decompress`.
core::Result<std::vector<std::string>> ReadRecords(std::string_view stream, const Decompressor& decompress = {});

}  // namespace recordio::testing
