// The plain writer: single-record frames and batches of small records, handed
// to the output through a 512 KiB buffer. Not safe for concurrent use.
#pragma once

#include <string>

#include "util/recordio/recordio.h"

namespace recordiointernal {

class Writer final : public recordio::Writer {
 public:
  explicit Writer(recordio::Output& w);

  int64_t ApproximateSize() const override;
  core::Error Flush() override;
  core::Result<size_t> WriteRecord(std::string_view data) override;

 private:
  bool batchOpen() const { return !sizes_.empty(); }
  size_t freeSpace() const { return maxBufLen_ - buf_.size(); }
  bool smallWrite(std::string_view data);
  core::Error flushRecords();
  // Hands all buffered bytes to the output; unaccepted bytes stay buffered.
  core::Error writeBuf();
  // Hands data straight to the output; returns the bytes not accepted.
  std::string_view writeThrough(std::string_view data, core::Error& err);

  std::string records_;  // header slot, then the open batch's record bytes
  std::string sizes_;    // one size byte per record of the open batch
  std::string buf_;
  size_t maxBufLen_;
  recordio::Output& writer_;
  int64_t nr_ = 0;
};

}  // namespace recordiointernal
