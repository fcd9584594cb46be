// Signal-safe errors and the write-everything routine.
#include "production/crash_analysis/sigsafe.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace sigsafe {
namespace {

constexpr size_t kGlobalSize = 2048;
// The global error's first length, 21, is taken from this constant while its bytes are in
// global_text, so the two literals must stay equal.
constexpr char kOutOfRange[] = "field ID out of range";
constexpr char kShortWrite[] = "short write";
constexpr char kEOF[] = "EOF";
constexpr char kUnexpectedEOF[] = "unexpected EOF";

// Constant-initialised: the texts are in place before any constructor runs.
char global_text[kGlobalSize] = "field ID out of range";
char short_write_text[] = "short write";
char eof_text[] = "EOF";
char unexpected_eof_text[] = "unexpected EOF";

constinit Error global_error(global_text, kGlobalSize, sizeof(kOutOfRange) - 1);
constinit Error short_write(short_write_text, sizeof(kShortWrite), sizeof(kShortWrite) - 1);
constinit Error eof(eof_text, sizeof(kEOF), sizeof(kEOF) - 1);
constinit Error unexpected_eof(unexpected_eof_text, sizeof(kUnexpectedEOF), sizeof(kUnexpectedEOF) - 1);

ssize_t SystemWrite(int fd, const void* data, size_t n) { return ::write(fd, data, n); }

// Constant-initialised like the errors, so Write works before any constructor has run.
constinit std::atomic<RawWriteFn> raw_write{&SystemWrite};

}  // namespace

const Error* ShortWrite() { return &short_write; }
const Error* EndOfInput() { return &eof; }
const Error* UnexpectedEnd() { return &unexpected_eof; }
const Error* Global() { return &global_error; }

// The prefix may take 2048 - 6 - 11 = 2031 bytes, which leaves room for "errno ", a sign and ten
// digits; the number itself is never cut. Every call overwrites the text that earlier returned
// pointers show.
const Error* RaiseErrnoError(std::string_view prefix, int errnum) {
  constexpr std::string_view kErrno = "errno ";
  constexpr size_t kMaxDigits = 11;  // "-2147483648"
  Error& e = global_error;
  const size_t room = e.capacity_ - kErrno.size() - kMaxDigits;
  const size_t cut = prefix.size() < room ? prefix.size() : room;
  std::memcpy(e.buf_, prefix.data(), cut);
  size_t at = cut;
  std::memcpy(e.buf_ + at, kErrno.data(), kErrno.size());
  at += kErrno.size();
  // The magnitude as unsigned, so that INT_MIN has one too.
  unsigned int mag = errnum < 0 ? 0u - static_cast<unsigned int>(errnum) : static_cast<unsigned int>(errnum);
  if (errnum < 0) e.buf_[at++] = '-';
  const size_t first = at;
  do {
    e.buf_[at++] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag != 0);
  // The digits were produced lowest first, so 12345 stands as "54321" until this swap; a minus
  // sign lies before `first` and stays put.
  for (size_t i = first, j = at - 1; i < j; ++i, --j) {
    const char c = e.buf_[i];
    e.buf_[i] = e.buf_[j];
    e.buf_[j] = c;
  }
  e.size_ = at;
  return &e;
}

// On failure `written` counts the bytes that went out before it. With n of 0 no system call is
// made and the result is success.
WriteResult Write(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < n) {
    // A write that returns 0 need not set errno, so an old value left there would be mistaken for
    // its cause.
    errno = 0;
    ssize_t got = raw_write.load(std::memory_order_relaxed)(fd, p + done, n - done);
    const int err = errno;
    // Failure and a zero-byte write share the branch below, and only errno tells them apart.
    if (got < 0) got = 0;
    if (got == 0) {
      if (err == EINTR) continue;
      if (err != 0) return {done, RaiseErrnoError("write: ", err)};
      return {done, ShortWrite()};
    }
    done += static_cast<size_t>(got);
  }
  return {done, nullptr};
}

// Gives back the old function so that a test can restore it.
RawWriteFn ReplaceRawWriteForTest(RawWriteFn fn) { return raw_write.exchange(fn); }

}  // namespace sigsafe
