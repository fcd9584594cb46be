// The process's crash reporter: its fixed buffers, the fingerprint callbacks
// run when a report is written, the report values rendered once at static
// initialisation, and the default origin product identifier. Installing the
// signal handler and writing a whole report are not part of this program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "production/crash_analysis/field_writer.h"
#include "production/crash_analysis/sigsafe.h"

namespace reporter {

// A callback that adds fields to a report.
using FingerprintCallback = const sigsafe::Error* (*)(ipc::FieldWriter& w);
// Writes a core dump of the given size limit to a descriptor.
using CoreDumpWriter = const sigsafe::Error* (*)(int fd, int64_t limit);

// A field reader of the collector's answers.
struct FieldReader {
  int fd = -1;
  char scratch[1024] = {};
};

// Text in a fixed buffer, filled before any crash.
template <size_t N>
struct FixedText {
  char data[N] = {};
  size_t size = 0;
  void Set(std::string_view text) {
    size = text.size() < N ? text.size() : N;
    for (size_t i = 0; i < size; ++i) data[i] = text[i];
  }
  std::string_view View() const { return {data, size}; }
};

inline constexpr size_t kMaxCallbacks = 32;

class Reporter {
 public:
  // Appends a callback. No lock is taken: callbacks are added during static
  // initialisation only. Gives false when the fixed list is full.
  bool AddFingerprintCallback(FingerprintCallback cb);
  size_t callback_count() const { return callback_count_; }
  FingerprintCallback callback(size_t i) const { return callbacks_[i]; }

 private:
  // The buffers the signal handler writes a report with; the handler is not
  // part of this program, so some are only reserved here.
  [[maybe_unused]] int fd_ = -1;
  [[maybe_unused]] CoreDumpWriter core_dump_writer_ = nullptr;
  [[maybe_unused]] bool dump_core_ = false;
  [[maybe_unused]] int cpu_ = -1;
  [[maybe_unused]] bool initialized_ = false;
  ipc::FieldWriter writer_;
  FieldReader reader_;
  ipc::FieldWriter augmented_sender_;
  FingerprintCallback callbacks_[kMaxCallbacks] = {};
  size_t callback_count_ = 0;
  std::mutex augmented_mu_;
  std::vector<std::string> augmented_items_;
  std::vector<int> augmented_decisions_;
  [[maybe_unused]] int threads_reported_ = 0;
  [[maybe_unused]] char scratch8_[8] = {};
  [[maybe_unused]] char fatal_message_[15000] = {};
  [[maybe_unused]] bool has_fatal_message_ = false;
  [[maybe_unused]] char number_text_[21] = {};
};

// The process-wide crash reporter.
Reporter& Global();

// The report values rendered once at static initialisation.
struct ReportValues {
  FixedText<16> crash_source;  // "CRASHING"
  FixedText<16> language;      // the name of this runtime's Language value
  FixedText<ipc::kMaxFieldData> build_info;
  FixedText<ipc::kMaxFieldData> build_target;
  FixedText<ipc::kMaxFieldData> build_label;
  FixedText<ipc::kMaxFieldData> compiler;
  FixedText<ipc::kMaxFieldData> client_info;
  FixedText<21> baseline_changelist;
  FixedText<21> build_time;
  FixedText<16> raw;
  FixedText<16> recordio;
};
const ReportValues& Values();

// The product-identifier callback: writes DEFAULT_ORIGIN_PRODUCT_ID when the
// default origin product identifier is not 0.
const sigsafe::Error* WriteDefaultOriginProductID(ipc::FieldWriter& w);

// Brings up the component: schemas, flags, report values and the callback.
void InitCrashReport();

}  // namespace reporter

namespace dma52 {

// Stores the default origin product identifier (0: unset), read at crash time.
void SetProductIDForQuillet(int32_t id);
int32_t ProductIDForQuillet();

}  // namespace dma52
