// System-call errors.
#include "core/syserror.h"

#include <cctype>
#include <cstring>
#include <memory>

namespace core {

// Messages are built on demand from the stored operation, path and errno; the two end-of-input
// errors are shared single instances.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // std::tolower is undefined for negative char values, hence the cast to unsigned char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string SysError::Message() const {
  std::string out = op_;
  if (!path_.empty()) out += " " + path_;
  return out + ": " + ErrnoText(errno_);
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(std::make_shared<SysError>(std::string(op), std::string(path), err));
}

const Error& EndOfInput() {
  // Never freed, so the reference stays valid during static destruction.
  static const Error* err = new Error(New("EOF"));
  return *err;
}

const Error& UnexpectedEndOfInput() {
  static const Error* err = new Error(New("unexpected EOF"));
  return *err;
}

}  // namespace core
