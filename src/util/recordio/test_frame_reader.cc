// The test reader: frame checks, batch splitting and chunk unpacking.
#include "util/recordio/test_frame_reader.h"

#include "core/format.h"
#include "util/hash/hash.h"

namespace recordio::testing {
namespace {

// Turns a framed stream back into records and stops at the first check that fails. ReadFrames
// verifies each header and body, then ReadRecords picks a splitter by tag, and the splitters
// append to one shared list, which keeps stream order. Compressed bodies pass through SplitChunk,
// the caller's decompressor and SplitBlock.
constexpr size_t kHeaderSize = 12;

// The four bytes from at must lie inside s; the callers check lengths first.
uint32_t LE32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Tag 2: the smallest N whose last N size bytes plus N add up to the body length.
core::Error SplitSizeList(std::string_view body, std::vector<std::string>& out) {
  size_t sum = 0;
  // The total of sum and n grows with every step, so at most one n can match. For "abc" with sizes
  // 1 and 2 the body has 5 bytes: n = 1 gives 3, n = 2 gives 5.
  for (size_t n = 1; n <= body.size(); ++n) {
    sum += static_cast<unsigned char>(body[body.size() - n]);
    if (sum + n < body.size()) continue;
    if (sum + n > body.size()) break;
    size_t at = 0;
    // The sizes were summed from the end but are stored in record order, so this pass runs
    // forward.
    for (size_t i = body.size() - n; i < body.size(); ++i) {
      const size_t size = static_cast<unsigned char>(body[i]);
      out.emplace_back(body.substr(at, size));
      at += size;
    }
    return {};
  }
  return core::New("size-list batch does not split");
}

core::Error SplitCommonSize(std::string_view body, std::vector<std::string>& out) {
  const size_t size = static_cast<unsigned char>(body.back());
  // The zero test comes first because it guards the modulo. Nine record bytes with size 3 pass and
  // give three records.
  if (size == 0 || (body.size() - 1) % size != 0) return core::New("bad common-size batch");
  for (size_t at = 0; at + 1 < body.size(); at += size) out.emplace_back(body.substr(at, size));
  return {};
}

// Works back from the end: a 4-byte count, before it one 4-byte size per record, before those the
// record bytes. A block with just "one" has 3 + 4 + 4 = 11 bytes and its sizes start at 3.
core::Error SplitBlock(std::string_view block, std::vector<std::string>& out) {
  if (block.size() < 4) return core::New("short block");
  const size_t count = LE32(block, block.size() - 4);
  if (block.size() < 4 + 4 * count) return core::New("block sizes missing");
  const size_t sizesAt = block.size() - 4 - 4 * count;
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t size = LE32(block, sizesAt + 4 * i);
    if (at + size > sizesAt) return core::New("block record overruns");
    out.emplace_back(block.substr(at, size));
    at += size;
  }
  // The sizes must use up the record bytes exactly.
  if (at != sizesAt) return core::New("block has stray bytes");
  return {};
}

core::Error SplitChunk(std::string_view body, const Decompressor& decompress, std::vector<std::string>& out) {
  uint64_t typeTag = 0;
  size_t at = 0;
  for (int shift = 0;; shift += 7, ++at) {
    // Shifts up to 63 allow ten bytes; an eleventh would shift past the width of the 64-bit tag.
    if (at >= body.size() || shift > 63) return core::New("bad type tag");
    typeTag |= uint64_t{static_cast<unsigned char>(body[at]) & 0x7Fu} << shift;
    if ((static_cast<unsigned char>(body[at]) & 0x80) == 0) break;
  }
  // Calling an empty std::function would throw, so this becomes an ordinary error.
  if (!decompress) return core::New("no decompressor");
  core::Result<std::string> block = decompress(typeTag, body.substr(at + 1));
  if (!block.ok()) return block.error();
  return SplitBlock(*block, out);
}

}  // namespace

core::Result<std::vector<Frame>> ReadFrames(std::string_view stream) {
  std::vector<Frame> frames;
  size_t at = 0;
  while (at < stream.size()) {
    if (stream.size() - at < kHeaderSize) return core::Errorf("truncated header at %d", at);
    const uint32_t word0 = LE32(stream, at);
    // The length comes from this word, so the word is checked before the length is used.
    if (LE32(stream, at + 4) != hash::HashUInt32To32(word0)) return core::Errorf("bad header check at %d", at);
    const size_t length = word0 >> 2;
    // Subtracting cannot wrap, because the test above ensured that a whole header is left.
    if (stream.size() - at - kHeaderSize < length) return core::Errorf("truncated body at %d", at);
    const std::string_view body = stream.substr(at + kHeaderSize, length);
    if (LE32(stream, at + 8) != hash::HashTo32(body)) return core::Errorf("bad body check at %d", at);
    frames.push_back(Frame{word0 & 3, std::string(body)});
    at += kHeaderSize + length;
  }
  return frames;
}

core::Result<std::vector<std::string>> ReadRecords(std::string_view stream, const Decompressor& decompress) {
  core::Result<std::vector<Frame>> frames = ReadFrames(stream);
  if (!frames.ok()) return frames.error();
  std::vector<std::string> records;
  for (const Frame& frame : *frames) {
    core::Error err;
    switch (frame.tag) {
      case 0: records.push_back(frame.body); break;
      case 1: err = SplitCommonSize(frame.body, records); break;
      case 2: err = SplitSizeList(frame.body, records); break;
      // ReadFrames keeps two tag bits, so only tag 3 gets here.
      default: err = SplitChunk(frame.body, decompress, records); break;
    }
    if (err) return err;
  }
  return records;
}

}  // namespace recordio::testing
