// Record file framing: writers that turn records (byte strings) into a
// self-checking stream of frames. Each frame is a 12-byte header (length and
// tag, header check, body check) and a body holding one record, a batch of small
// records, or a compressed chunk. The system has no reader of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace recordiointernal {
class Compressor;
}  // namespace recordiointernal

namespace recordio {

// What an output did with one write: the bytes it accepted and its failure.
// Accepting fewer bytes than offered without a failure is a short write.
struct WriteOutcome {
  size_t accepted = 0;
  core::Error error;
};

// Anything that accepts writes (an open file, an in-memory buffer). A writer
// borrows it and never closes, flushes or syncs it.
class Output {
 public:
  virtual ~Output() = default;
  virtual WriteOutcome Write(std::string_view data) = 0;
};

// A record writer; used by one caller at a time.
class Writer {
 public:
  virtual ~Writer() = default;
  // Bytes accepted by the output so far plus an estimate of what is still held.
  virtual int64_t ApproximateSize() const = 0;
  // Writes out everything held, including an open batch or collected chunk.
  virtual core::Error Flush() = 0;
  // Frames one record; the value is data.size() on success.
  virtual core::Result<size_t> WriteRecord(std::string_view data) = 0;
};

// The longest record either writer accepts (2^30 - 1 bytes).
inline constexpr size_t kMaxRecordSize = 1073741823;

// "recordio: record too large (max record size is 1073741823)".
const core::Error& ErrRecordTooLarge();
// The failure of an output that accepted fewer bytes than offered.
const core::Error& ErrShortWrite();

// The settings an option may change.
struct writerOptions {
  int minSize = 0;
  recordiointernal::Compressor* c = nullptr;
};
using WriterOption = std::function<void(writerOptions&)>;

// Without a compressor: the plain writer. With one: the compressed writer (a
// negative minSize is a caller error that stops the process).
std::unique_ptr<Writer> NewWriter(Output& w, std::initializer_list<WriterOption> options = {});

void InitRecordio();

}  // namespace recordio
