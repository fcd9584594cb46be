// The trace sink's sidecar destination: the writer task that batches records
// and hands each batch to the sidecar connection, and the connection's hooks.
#include <google/protobuf/any.pb.h>

#include "base/envaddr/envaddr.h"
#include "base/log/log.h"
#include "perftools/tracing/internal/envelope_log_entry.pb.h"
#include "perftools/tracing/proto/process_info.pb.h"
#include "perftools/tracing/tracesink/tracesink.h"

namespace tracesink {
namespace {

using perftools::tracing::EnvelopeLogEntry;

// A batch is sent once its records pass this many bytes.
constexpr int64_t kMaxBatchBytes = 10240;
constexpr core::Duration kBatchInterval = std::chrono::seconds(1);
constexpr std::string_view kEnvSinkName = "/dravel/traces";

// An Any carries the type's name beside the bytes, so the receiver can tell what it was sent.
// PackFrom reports a failed serialisation by returning false.
core::Result<google::protobuf::Any> pack(const EnvelopeLogEntry& entry) {
  google::protobuf::Any packed;
  if (!packed.PackFrom(entry)) return core::New("proto: cannot marshal perftools.tracing.EnvelopeLogEntry");
  return packed;
}

}  // namespace

// Until a factory is installed, the default one fails, and initSink turns that into one logged
// error and dropped batches.
core::Replaceable<EnvSinkFactory>& NewEnvSink() {
  static auto* op = new core::Replaceable<EnvSinkFactory>(
      [](std::string_view, const perftools::tracing::ProcessInfo&) -> core::Result<std::shared_ptr<EnvSink>> {
        return core::New("envelope tracing hooks are not installed");
      });
  return *op;
}

core::Replaceable<bool()>& EnvEnabled() {
  static auto* op = new core::Replaceable<bool()>(envaddr::Enabled);
  return *op;
}

// The pending batch of the sidecar writer and the connection made at its
// first send.
struct Sink::envelopeBatch {
  EnvelopeLogEntry entry;
  // Counts the records' own bytes, without the encoding overhead of the entry around them.
  int64_t bytes = 0;
  // Means that a connection was attempted, not that it succeeded.
  bool connected = false;
  std::shared_ptr<EnvSink> sink;  // none after a failed connection: batches are dropped
};

// Sends the process description as a message of its own before any traces. A null result at any
// step switches the destination off for good, because sendBatch asks just once.
std::shared_ptr<EnvSink> Sink::initSink() {
  core::Result<std::shared_ptr<EnvSink>> sink = NewEnvSink()(kEnvSinkName, *description_);
  if (!sink.ok()) {
    logging::Errorf("Failed to create envelope transport; disabling envelope tracing: %v", sink.error());
    return nullptr;
  }
  EnvelopeLogEntry first;
  first.add_serialized_message_set(processInfo_);
  core::Result<google::protobuf::Any> packed = pack(first);
  if (!packed.ok()) {
    logging::Errorf("Failed to marshal processInfo; disabling envelope tracing: %v", packed.error());
    return nullptr;
  }
  if (core::Error err = (*sink)->Send(clock_.Now(), *packed)) {
    logging::Errorf("Failed to initialize envelope dravel support; disabling envelope tracing: %v", err);
    return nullptr;
  }
  return *sink;
}

void Sink::sendBatch(envelopeBatch& batch) {
  // An idle process therefore neither sends nor connects.
  if (batch.entry.serialized_message_set_size() == 0) return;
  core::Result<google::protobuf::Any> packed = pack(batch.entry);
  // Emptied before any outcome is known: a batch that fails to pack, connect or send is dropped,
  // not retried, and cannot pile up.
  batch.entry.Clear();
  batch.bytes = 0;
  if (!packed.ok()) {
    logging::Errorf("Failed to marshal envelope log entry; dropping traces: %v", packed.error());
    return;
  }
  if (!batch.connected) {
    // Set before the attempt, so a failure is not tried and logged again with every batch.
    batch.connected = true;
    batch.sink = initSink();
  }
  if (!batch.sink) return;
  if (core::Error err = batch.sink->Send(clock_.Now(), *packed)) {
    logging::Errorf("Failed to send traces to the envelope; dropping traces: %v", err);
  }
}

// Moves queued records into one batch and sends it on a flush request, past the size limit or at a
// tick. Leaving the loop sends nothing, so records still pending need a flush before the stop.
void Sink::envelopeWriter(std::stop_token stop) {
  logging::V(1).Info("Initialized envelope trace writer");
  envelopeBatch batch;
  core::Time nextTick = clock_.Now() + kBatchInterval;
  while (!stop.stop_requested()) {
    if (options_.beforeTake) options_.beforeTake();
    if (std::optional<std::string> element = queue_.take(clock_, nextTick, stop)) {
      if (*element == kRequestFlush) {
        sendBatch(batch);
        // Acknowledged after sendBatch, so whoever waits for the flush knows that the batch has
        // been handed over or dropped.
        queue_.acknowledgeFlush();
      } else {
        stats_.EnvelopeRecordCount.fetch_add(1);
        // The size has to be read before the next line moves the string away.
        batch.bytes += static_cast<int64_t>(element->size());
        batch.entry.add_serialized_message_set(std::move(*element));
        if (batch.bytes > kMaxBatchBytes) sendBatch(batch);
      }
    }
    // Checked after every pass, not just after an empty take, so a steady stream of records cannot
    // hold back the tick.
    if (const core::Time now = clock_.Now(); now >= nextTick) {
      // Counted from now, not from the missed tick, so a late wake-up causes one flush instead of
      // several in a row.
      nextTick = now + kBatchInterval;
      logging::V(2).Info("Periodic traces flush");
      sendBatch(batch);
    }
  }
}

}  // namespace tracesink
