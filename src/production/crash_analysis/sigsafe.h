// Errors and writes that work inside a signal handler: no allocation, no lock,
// no general formatter. Errors are fixed byte buffers; "no error" is nullptr.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace sigsafe {

// The text of an error, held in a buffer of its own.
class Error {
 public:
  constexpr Error(char* buf, size_t capacity, size_t size) : buf_(buf), capacity_(capacity), size_(size) {}
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;

  std::string_view Text() const { return {buf_, size_}; }

 private:
  friend const Error* RaiseErrnoError(std::string_view prefix, int errnum);

  char* buf_;
  size_t capacity_;
  size_t size_;
};

// The preallocated errors: "short write", "EOF" and "unexpected EOF".
const Error* ShortWrite();
const Error* EndOfInput();
const Error* UnexpectedEnd();

// The one global error object (2048 bytes of text). Every errno error is
// composed into it; until the first one it reads "field ID out of range".
// A caller that needs its text copies it before the next error is composed.
const Error* Global();

// Composes prefix, "errno " and the decimal errno into the global error and
// returns it. A prefix too long for the buffer is cut so the whole text fits.
const Error* RaiseErrnoError(std::string_view prefix, int errnum);

struct WriteResult {
  size_t written = 0;
  const Error* err = nullptr;
};

// Writes all `n` bytes, retrying on EINTR. Stops at another errno (the error
// "write: errno N") or at a write of 0 bytes (the short-write error).
WriteResult Write(int fd, const void* data, size_t n);

// The raw write system call; a plain function pointer so that swapping it
// takes no lock. Returns the previous one.
using RawWriteFn = ssize_t (*)(int fd, const void* data, size_t n);
RawWriteFn ReplaceRawWriteForTest(RawWriteFn fn);

}  // namespace sigsafe
