// Fuzz target of the levelled-log record writer: outside text in the event,
// the field names and every kind of field value still makes exactly one line
// per record, with no control character but the tab in it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/error.h"
#include "offline/external/base/log/log.h"

namespace {

// The next piece of the input: up to the next 0xff byte (or the end).
std::string_view Piece(std::string_view& rest) {
  const size_t end = rest.find('\xff');
  std::string_view piece = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = [] {
    extlog::Init();
    const int memfd = memfd_create("records", MFD_CLOEXEC);
    if (memfd < 0) std::abort();
    extlog::SetSink(memfd);
    return memfd;
  }();
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) std::abort();

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string event(Piece(rest));
  const std::string name(Piece(rest));
  const std::string text(Piece(rest));
  const std::string error(Piece(rest));
  const std::string list_item(Piece(rest));
  const std::string record(rest);
  extlog::Info(event);
  extlog::Info(event, {{name, text}, {"error", core::New(error)}, {"bytes", extlog::Bytes{text}},
                       {"list", std::vector<std::string>{list_item, text}},
                       {"record", extlog::Value::Record([&] { return record; })}});
  extlog::Error(text, {{name, error}});

  std::string written(static_cast<size_t>(lseek(fd, 0, SEEK_CUR)), '\0');
  if (pread(fd, written.data(), written.size(), 0) != static_cast<ssize_t>(written.size())) std::abort();
  size_t lines = 0;
  for (char c : written) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') ++lines;
    else if ((u < 0x20 && c != '\t') || u == 0x7f) std::abort();
  }
  if (lines != 3 || written.back() != '\n') std::abort();
  return 0;
}
