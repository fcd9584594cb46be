// Errors of system calls in the form the system's texts use: "open /x: permission
// denied" (operation, path, the lower-case system message), carrying the errno.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

class SysError : public ErrorRep {
 public:
  SysError(std::string op, std::string path, int err) : op_(std::move(op)), path_(std::move(path)), errno_(err) {}
  std::string Message() const override;
  int errnum() const { return errno_; }

 private:
  std::string op_, path_;
  int errno_;
};

// The system's message for `err` with a lower-case first letter ("no such file
// or directory").
std::string ErrnoText(int err);
// "op path: message"; without a path, "op: message".
Error PathError(std::string_view op, std::string_view path, int err);

// The end of input, where a reader reports it as an error ("EOF").
const Error& EndOfInput();
// Input that ended inside a record that had begun ("unexpected EOF").
const Error& UnexpectedEndOfInput();

}  // namespace core
