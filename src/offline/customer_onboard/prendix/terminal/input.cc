// Buffered reading of standard input.
#include "offline/customer_onboard/prendix/terminal/input.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace terminal {
namespace {

struct Buffer {
  std::mutex mu;
  std::string data;
  size_t pos = 0;
  bool eof = false;

  // Reads more bytes; false at end of input or on a read error.
  bool Fill() {
    if (eof) return false;
    char chunk[4096];
    for (;;) {
      ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
      if (n > 0) {
        data.erase(0, pos);
        pos = 0;
        data.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      eof = true;
      return false;
    }
  }
};

Buffer& In() {
  static Buffer* buffer = new Buffer;
  return *buffer;
}

}  // namespace

std::optional<std::string> ReadLine() {
  Buffer& b = In();
  std::lock_guard lock(b.mu);
  for (;;) {
    size_t nl = b.data.find('\n', b.pos);
    if (nl != std::string::npos) {
      std::string line = b.data.substr(b.pos, nl - b.pos);
      b.pos = nl + 1;
      return line;
    }
    if (!b.Fill()) {
      if (b.pos >= b.data.size()) return std::nullopt;
      std::string rest = b.data.substr(b.pos);
      b.pos = b.data.size();
      return rest;
    }
  }
}

std::optional<unsigned char> ReadByte() {
  Buffer& b = In();
  std::lock_guard lock(b.mu);
  if (b.pos >= b.data.size() && !b.Fill()) return std::nullopt;
  return static_cast<unsigned char>(b.data[b.pos++]);
}

bool Interactive() { return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO); }

}  // namespace terminal
