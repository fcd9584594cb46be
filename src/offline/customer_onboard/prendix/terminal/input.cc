// Buffered reading of standard input.
#include "offline/customer_onboard/prendix/terminal/input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace terminal {
namespace {

constexpr size_t kChunk = 4096;

struct Buffer {
  std::mutex mu;
  std::string data;
  size_t pos = 0;
  bool eof = false;
  // The last line ended with a carriage return: a line feed right after it
  // belongs to that end.
  bool after_cr = false;

  // Reads more bytes; false at end of input, on a read error, or when a
  // signal interrupts the read and `give_up` answers true.
  bool Fill(bool (*give_up)() = nullptr) {
    if (eof) return false;
    char chunk[kChunk];
    for (;;) {
      ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
      if (n > 0) {
        data.erase(0, pos);
        pos = 0;
        data.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) {
        if (give_up && give_up()) return false;
        continue;
      }
      eof = true;
      return false;
    }
  }

  bool Has() const { return pos < data.size(); }

  // Drops the line feed of a carriage return and line feed pair.
  void SkipPairedLineFeed() {
    if (!after_cr) return;
    if (!Has() && !Fill()) return;
    after_cr = false;
    if (data[pos] == '\n') ++pos;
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
  b.SkipPairedLineFeed();
  size_t searched = 0;  // bytes after pos already searched for a line end
  for (;;) {
    size_t end = b.data.find_first_of("\r\n", b.pos + searched);
    if (end != std::string::npos) {
      std::string line = b.data.substr(b.pos, end - b.pos);
      b.after_cr = b.data[end] == '\r';
      b.pos = end + 1;
      return line;
    }
    searched = b.data.size() - b.pos;
    if (!b.Fill()) {
      if (!b.Has()) return std::nullopt;
      std::string rest = b.data.substr(b.pos);
      b.pos = b.data.size();
      return rest;
    }
  }
}

std::optional<unsigned char> ReadByte(bool (*give_up)()) {
  Buffer& b = In();
  std::lock_guard lock(b.mu);
  b.SkipPairedLineFeed();
  if (!b.Has() && !b.Fill(give_up)) return std::nullopt;
  return static_cast<unsigned char>(b.data[b.pos++]);
}

std::optional<unsigned char> PeekByteWithin(int timeout_ms) {
  Buffer& b = In();
  std::lock_guard lock(b.mu);
  if (!b.Has()) {
    if (b.eof) return std::nullopt;
    struct pollfd p {STDIN_FILENO, POLLIN, 0};
    int ready;
    do {
      ready = poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || !b.Fill()) return std::nullopt;
  }
  return static_cast<unsigned char>(b.data[b.pos]);
}

void ResetInput() {
  Buffer& b = In();
  std::lock_guard lock(b.mu);
  b.data.clear();
  b.pos = 0;
  b.eof = false;
  b.after_cr = false;
}

}  // namespace terminal
