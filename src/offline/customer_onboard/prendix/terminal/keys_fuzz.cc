// Fuzz target of the selection lists' input: any bytes on standard input (a
// pipe) are read as keys, lines and line-mode choices, mixed as the first byte
// says (two bits per read), without a crash. Every read takes at least one
// byte until the end of input, so the input ends within one read per byte; a
// choice names an item of the list.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "offline/customer_onboard/prendix/terminal/input.h"
#include "offline/customer_onboard/prendix/terminal/keys.h"
#include "offline/customer_onboard/prendix/terminal/select.h"

namespace {

// The pipe's whole input is written before reading, so it must fit.
constexpr size_t kMaxInput = 32 * 1024;

// Standard input now reads `text` and then ends.
void FeedStdin(const uint8_t* data, size_t size) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fds[1], data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  close(fds[1]);
  if (dup2(fds[0], STDIN_FILENO) < 0) std::abort();
  close(fds[0]);
  terminal::ResetInput();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The line-mode list writes its menu and prompts to standard output.
  const int null = open("/dev/null", O_WRONLY);
  if (null < 0 || dup2(null, STDOUT_FILENO) < 0) std::abort();
  close(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  const unsigned mix = data[0];
  FeedStdin(data + 1, size - 1);
  const std::vector<std::string> items = {"alpha", "beta", "gamma"};
  const terminal::Select list("Choose", items);
  bool ended = false;
  for (size_t read = 0; read < size + 1 && !ended; ++read) {
    switch ((mix >> (2 * (read % 4))) & 3) {
      case 0:
      case 1:
        if (terminal::ReadKey() == terminal::Key::kEnd) ended = !terminal::PeekByteWithin(0).has_value();
        break;
      case 2:
        ended = !terminal::ReadLine().has_value();
        break;
      case 3: {
        const auto choice = list.Run();
        if (choice.ok()) {
          const auto& [index, text] = *choice;
          if (index < 0 || static_cast<size_t>(index) >= items.size() || text != items[index]) std::abort();
        } else {
          ended = true;  // only the end of input ends a line-mode list without a choice
        }
        break;
      }
    }
  }
  if (!ended) std::abort();
  return 0;
}
