// The plain writer: batching, single-record frames and the output buffer.
#include "util/recordio/plain_writer.h"

#include <algorithm>

#include "util/hash/hash.h"
#include "util/recordio/frame_header.h"

namespace recordiointernal {
namespace {

// Gathers records below 256 bytes into batches, frames larger ones singly, and passes both to the
// output through one buffer. WriteRecord first offers a record to the open batch; if it is
// refused, flushRecords moves the batch into buf_ before anything else is framed, which keeps
// records in order. Bytes leave through writeThrough, which adds what the output accepted to nr_,
// while writeBuf keeps the unaccepted rest for the next attempt.
constexpr size_t kMaxBufLen = 524288;
// Must not exceed 256, because each batched size is stored in one byte.
constexpr size_t kSmallRecordLimit = 256;  // records below this may be batched
constexpr size_t kBatchLimit = 1011;       // header slot plus at most 999 record bytes
constexpr size_t kRecordsCapacity = 2034;

// Needs at least one size. Zero is excluded because a common size of 0 could not tell how many
// records there are.
bool allSizesEqualNonZero(std::string_view sizes) {
  return sizes[0] != 0 && std::all_of(sizes.begin(), sizes.end(), [&](char s) { return s == sizes[0]; });
}

}  // namespace

Writer::Writer(recordio::Output& w) : records_(kHeaderSize, '\0'), maxBufLen_(kMaxBufLen), writer_(w) {
  records_.reserve(kRecordsCapacity);
  sizes_.reserve(kBatchLimit);
  buf_.reserve(kMaxBufLen);
}

int64_t Writer::ApproximateSize() const {
  int64_t size = static_cast<int64_t>(buf_.size()) + nr_;
  // Counts the header slot and one size byte, as for a common-size batch: a 10-byte record gives
  // 12 + 10 + 1 = 23. A size list needs one more byte for each further record.
  if (batchOpen()) size += static_cast<int64_t>(records_.size()) + 1;
  return size;
}

core::Error Writer::Flush() {
  if (core::Error err = flushRecords()) return err;
  return writeBuf();
}

core::Result<size_t> Writer::WriteRecord(std::string_view data) {
  if (data.size() > recordio::kMaxRecordSize) return recordio::ErrRecordTooLarge();
  if (smallWrite(data)) return data.size();
  if (core::Error err = flushRecords()) return err;
  // The batch is now empty, so any record below 256 bytes fits: 12 + 255 is under 1,011.
  if (smallWrite(data)) return data.size();

  // A header is never split across two write-outs.
  if (freeSpace() < kHeaderSize) {
    if (core::Error err = writeBuf()) return err;
  }
  char header[kHeaderSize];
  encodeHeader(header, kTagSingle, static_cast<uint32_t>(data.size()), hash::HashTo32(data));
  buf_.append(header, kHeaderSize);
  if (data.size() <= freeSpace()) {
    buf_.append(data);
    return data.size();
  }

  // Fills the buffer to the brim. For 1,048,576 bytes and an empty buffer, 12 + 524,276 go out
  // first and 524,300 remain, too many to buffer.
  const size_t first = freeSpace();
  buf_.append(data.substr(0, first));
  std::string_view rest = data.substr(first);
  core::Error err = writeBuf();
  // Skipped after a failure, since the rest would overtake bytes still waiting in buf_.
  if (!err && rest.size() > maxBufLen_) rest = writeThrough(rest, err);
  if (rest.size() <= freeSpace()) {
    // A failure here shows again at the next write-out if it persists.
    buf_.append(rest);
    return data.size();
  }
  return err;
}

bool Writer::smallWrite(std::string_view data) {
  if (data.size() >= kSmallRecordLimit || records_.size() + data.size() > kBatchLimit) return false;
  records_.append(data);
  sizes_.push_back(static_cast<char>(data.size()));
  return true;
}

core::Error Writer::flushRecords() {
  if (!batchOpen()) return {};
  // The sum covers either layout. Room is made before records_ is changed, so a failed write-out
  // leaves the batch open and intact.
  if (freeSpace() < records_.size() + sizes_.size()) {
    if (core::Error err = writeBuf()) return err;
  }
  Tag tag;
  if (allSizesEqualNonZero(sizes_)) {
    records_.push_back(sizes_[0]);
    tag = kTagCommonSize;
  } else {
    records_.append(sizes_);
    tag = kTagSizeList;
  }
  const std::string_view body = std::string_view(records_).substr(kHeaderSize);
  encodeHeader(records_.data(), tag, static_cast<uint32_t>(body.size()), hash::HashTo32(body));
  buf_.append(records_);
  records_.resize(kHeaderSize);
  sizes_.clear();
  return {};
}

core::Error Writer::writeBuf() {
  if (buf_.empty()) return {};
  core::Error err;
  const std::string_view left = writeThrough(buf_, err);
  buf_.erase(0, buf_.size() - left.size());
  return err;
}

std::string_view Writer::writeThrough(std::string_view data, core::Error& err) {
  const recordio::WriteOutcome out = writer_.Write(data);
  // The cap keeps nr_ and the substr below within the bytes offered, whatever count the output
  // reports.
  const size_t accepted = std::min(out.accepted, data.size());
  nr_ += static_cast<int64_t>(accepted);
  err = out.error;
  if (!err && accepted < data.size()) err = recordio::ErrShortWrite();
  return data.substr(accepted);
}

}  // namespace recordiointernal
