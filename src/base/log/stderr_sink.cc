// The standard-error sink.
#include "base/log/stderr_sink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log/settings.h"
#include "base/log/threshold.h"

namespace logging {

core::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::New(std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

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
