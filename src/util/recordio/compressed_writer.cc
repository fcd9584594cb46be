// The compressed writer: chunk layout, padding and the retry of a failed chunk.
#include "util/recordio/compressed_writer.h"

#include <algorithm>

#include "util/hash/hash.h"
#include "util/recordio/frame_header.h"

namespace recordiointernal {
namespace {

// Gathers records in buf_ and packs them into one chunk in record_, which goes to the output in a
// single Write. Flush reserves the header space, appends the type tag, compressed block and
// padding, and fills in the header last. A chunk whose write failed stays in record_, and the next
// WriteRecord or Flush must send it before packing another. After a compression error record_
// holds half a chunk, so both check compressErr_ before flushRecord.
constexpr char kPadByte = 'p';
constexpr size_t kPadChunk = 1024;

void appendLE32(buffer& b, uint32_t v) {
  const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 24)};
  b.Write(std::string_view(bytes, 4));
}

}  // namespace

CompressedWriter::CompressedWriter(recordio::Output& w, int minSize, Compressor& compressor)
    : writer_(w), minSize_(static_cast<size_t>(minSize)), compressor_(compressor) {}

int64_t CompressedWriter::ApproximateSize() const { return static_cast<int64_t>(record_.Len()) + written_; }

core::Result<size_t> CompressedWriter::WriteRecord(std::string_view data) {
  if (data.size() > recordio::kMaxRecordSize) return recordio::ErrRecordTooLarge();
  if (compressErr_) return compressErr_;
  if (core::Error err = flushRecord()) return err;
  // Tested before adding, so a full block leaves with the following record: with minSize 100,
  // records of 60, 60 and 10 bytes put the first two in one chunk. The last block waits for Flush.
  if (buf_.Len() >= minSize_ || buf_.Len() + data.size() > recordio::kMaxRecordSize) {
    if (core::Error err = Flush()) return err;
  }
  sizes_.push_back(static_cast<uint32_t>(data.size()));
  buf_.Write(data);
  return data.size();
}

core::Error CompressedWriter::Flush() {
  if (compressErr_) return compressErr_;
  if (core::Error err = flushRecord()) return err;
  if (sizes_.empty()) return {};

  record_.Write(std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0", kHeaderSize));
  writeVarint(record_, compressor_.TypeTag());
  addRecordSizes();
  if (core::Error err = addRecordBody()) return err;
  addPadding();
  packHeader();
  // The chunk now carries these records, so a failed write below is retried from record_ alone.
  buf_.Reset();
  sizes_.clear();
  return flushRecord();
}

void CompressedWriter::addRecordSizes() {
  for (uint32_t size : sizes_) appendLE32(buf_, size);
  appendLE32(buf_, static_cast<uint32_t>(sizes_.size()));
}

core::Error CompressedWriter::addRecordBody() {
  core::Result<std::string_view> compressed = compressor_.Compress(cbuf_, buf_.View());
  if (!compressed.ok()) {
    compressErr_ = compressed.error();
    return compressErr_;
  }
  compressor_.writeCompressedRecordHeader(record_, buf_.Len(), compressed->size());
  record_.Write(*compressed);
  cbuf_.Reset();
  return {};
}

void CompressedWriter::addPadding() {
  static const std::string padChunk(kPadChunk, kPadByte);
  // The chunk spans at least one byte per record after the header: 3000 records with a 500-byte
  // body get 2500 pad bytes, written as 1024, 1024 and 452.
  const size_t want = kHeaderSize + sizes_.size();
  while (record_.Len() < want) {
    record_.Write(std::string_view(padChunk).substr(0, std::min(kPadChunk, want - record_.Len())));
  }
}

void CompressedWriter::packHeader() {
  // Length and hash cover the padding too, so this must follow addPadding.
  const std::string_view body = record_.View().substr(kHeaderSize);
  encodeHeader(record_.Bytes(), kTagCompressed, static_cast<uint32_t>(body.size()), hash::HashTo32(body));
}

core::Error CompressedWriter::flushRecord() {
  if (record_.Len() == 0) return {};
  const recordio::WriteOutcome out = writer_.Write(record_.View());
  const size_t accepted = std::min(out.accepted, record_.Len());
  written_ += static_cast<int64_t>(accepted);
  core::Error err = out.error;
  if (!err && accepted < record_.Len()) err = recordio::ErrShortWrite();
  if (!err) record_.Reset();
  return err;
}

}  // namespace recordiointernal
