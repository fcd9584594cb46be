// The task side of the node agent's userspace monitoring channel: per topic a
// local datagram socket the node agent listens on, and a small limit file in
// which it publishes whether (and how much) the task should report.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/result.h"

namespace pellar {
class UserspaceData;
}

namespace userspacemonitor {

// A Unix-domain datagram socket, non-blocking, neither bound nor connected;
// the system error otherwise. The caller owns the descriptor.
core::Result<int> OpenSocket();

// Sends `data` in its binary encoding as one datagram to the socket at `path`.
// The encoding error or the system's send error comes back unchanged; nothing
// is retried or logged. A full receive queue is an immediate error.
core::Error SendMessages(int fd, const pellar::UserspaceData& data, const std::string& path);

// The limit the node agent publishes for a topic, read from the mapped limit
// file at every call.
class Limit {
 public:
  uint32_t GetLimit() const { return __atomic_load_n(word_, __ATOMIC_RELAXED); }

 private:
  friend core::Result<Limit> CreateLimit(const std::string& path);
  explicit Limit(const uint32_t* word) : word_(word) {}
  const uint32_t* word_;
};

// Maps the first four bytes of the limit file at `path` (opened read-only and
// closed again). The opening, mapping and closing errors come back unchanged;
// a file shorter than four bytes is refused.
core::Result<Limit> CreateLimit(const std::string& path);

}  // namespace userspacemonitor
