// The standard-error sink.
#include "base/log/stderr_sink.h"

#include <unistd.h>

#include "base/log/settings.h"
#include "base/log/threshold.h"
#include "base/log/write_all.h"

namespace logging {

// Writes finished log lines to standard error or to a replacement writer. Emit does not consult
// Enabled, so the caller has to ask first. The single sink is never destroyed and stays usable
// while static objects are torn down at exit.
StderrSink& TheStderrSink() {
  static StderrSink* sink = new StderrSink();
  return *sink;
}

bool StderrSink::Enabled(const Meta& meta) {
  if (!InitBegun()) return true;
  const Settings& s = CurrentSettings();
  return s.logtostderr || s.alsologtostderr || meta.severity >= StderrThreshold();
}

EmitResult StderrSink::Emit(const Meta&, std::string_view line) {
  // Held across both writes so that the warning and its line stay together; a writer must not call
  // Emit or SetWriter, which take the same lock.
  std::lock_guard lock(mu_);
  auto write = [this](std::string_view data) { return w_ ? w_(data) : WriteAll(STDERR_FILENO, data); };
  EmitResult r;
  if (!InitBegun()) {
    write(kPreInitWarning);
    r.count += kPreInitWarning.size();
  }
  r.error = write(line);
  if (!r.error) r.count += line.size();
  return r;
}

void StderrSink::SetWriter(Writer w) {
  std::lock_guard lock(mu_);
  w_ = std::move(w);
}

}  // namespace logging
