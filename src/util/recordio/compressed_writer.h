// The compressed writer: collects records into a block and writes each block as
// one compressed chunk (tag 3) through a pluggable compressor. Not safe for
// concurrent use; a compression failure stops the writer for good.
#pragma once

#include <vector>

#include "util/recordio/buffer_pool.h"
#include "util/recordio/recordio.h"

namespace recordiointernal {

class Compressor {
 public:
  virtual ~Compressor() = default;
  // Compresses src, using dst as working space; the result may live in dst and
  // stays valid until dst changes.
  virtual core::Result<std::string_view> Compress(buffer& dst, std::string_view src) = 0;
  // Identifies the compression method inside the chunk.
  virtual uint64_t TypeTag() const = 0;
  // Appends the method's own chunk header to dst.
  virtual void writeCompressedRecordHeader(buffer& dst, size_t uncompressedLen, size_t compressedLen) = 0;
};

class CompressedWriter final : public recordio::Writer {
 public:
  CompressedWriter(recordio::Output& w, int minSize, Compressor& compressor);

  int64_t ApproximateSize() const override;
  core::Error Flush() override;
  core::Result<size_t> WriteRecord(std::string_view data) override;

 private:
  void addRecordSizes();
  core::Error addRecordBody();
  void addPadding();
  void packHeader();
  // Writes the waiting chunk whole; it stays waiting when the write fails.
  core::Error flushRecord();

  buffer buf_;     // the uncompressed block being collected
  buffer record_;  // the packed chunk not yet written out
  buffer cbuf_;    // compressor scratch
  std::vector<uint32_t> sizes_;
  recordio::Output& writer_;
  size_t minSize_;
  int64_t written_ = 0;
  Compressor& compressor_;
  core::Error compressErr_;
};

}  // namespace recordiointernal
