// Writer construction and the errors shared by both writers.
#include "util/recordio/recordio.h"

#include "base/hooks/process_exit.h"
#include "core/component.h"
#include "core/format.h"
#include "util/hash/hash.h"
#include "util/recordio/compressed_writer.h"
#include "util/recordio/frame_header.h"
#include "util/recordio/plain_writer.h"

namespace recordio {

// Builds the writer that the options ask for and provides the shared errors as function-local
// statics, each made on its first call and returned by reference.
const core::Error& ErrRecordTooLarge() {
  static const core::Error err =
      core::New(core::Sprintf("recordio: record too large (max record size is %d)", kMaxRecordSize));
  return err;
}

const core::Error& ErrShortWrite() {
  static const core::Error err = core::New("short write");
  return err;
}

std::unique_ptr<Writer> NewWriter(Output& w, std::initializer_list<WriterOption> options) {
  writerOptions opts;
  // Options run in list order, so a later one overrides an earlier one that sets the same field.
  for (const WriterOption& option : options) option(opts);
  // Returns before minSize is looked at, so a negative value has no effect without a compressor.
  if (opts.c == nullptr) return std::make_unique<recordiointernal::Writer>(w);
  if (opts.minSize < 0) hooks::Panic("negative minSize");
  return std::make_unique<recordiointernal::CompressedWriter>(w, opts.minSize, *opts.c);
}

void InitRecordio() {
  PRENDIX_COMPONENT_INIT("util/recordio") { hash::InitHash(); };
}

}  // namespace recordio

namespace recordiointernal {
// Forwards, so both namespaces hand out the same error object.
const core::Error& ErrRecordTooLarge() { return recordio::ErrRecordTooLarge(); }
}  // namespace recordiointernal
