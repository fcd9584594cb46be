// Terminal and line-mode selection lists.
#include "offline/customer_onboard/prendix/terminal/select.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "core/format.h"
#include "core/utf8.h"
#include "offline/customer_onboard/prendix/terminal/input.h"

namespace terminal {
namespace {

void Out(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The terminal settings to put back, also from a signal handler.
struct termios g_saved;
std::atomic<bool> g_raw{false};

void RestoreTerminal() {
  if (g_raw.exchange(false)) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
}

void OnFatalSignal(int sig) {
  RestoreTerminal();
  const char show_cursor[] = "\033[?25h\n";
  (void)!write(STDOUT_FILENO, show_cursor, sizeof show_cursor - 1);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Raw mode for the lifetime of the object: no echo, no line editing, signals
// read as bytes. Restored on every exit path, a fatal signal included.
class RawMode {
 public:
  RawMode() {
    if (tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
    struct termios raw = g_saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
      struct sigaction sa {};
      sa.sa_handler = OnFatalSignal;
      sigaction(sig, &sa, &old_[sig]);
    }
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0) g_raw = true;
    Out("\033[?25l");  // hide the cursor while the list is drawn
  }
  ~RawMode() {
    RestoreTerminal();
    Out("\033[?25h");
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &old_[sig], nullptr);
  }
  bool ok() const { return g_raw; }

 private:
  struct sigaction old_[NSIG] {};
};

int TerminalWidth() {
  struct winsize ws {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// Cuts `text` to at most `width` characters so that no line wraps.
std::string Fit(std::string_view text, int width) {
  if (width <= 0) return "";
  std::string out;
  int n = 0;
  for (size_t i = 0; i < text.size() && n < width; ++n) {
    size_t w = core::DecodeRune(text.substr(i)).second;
    out.append(text.substr(i, w));
    i += w;
  }
  return out;
}

enum class Key { kUp, kDown, kEnter, kInterrupt, kEnd, kOther };

Key ReadKey() {
  auto b = ReadByte();
  if (!b) return Key::kEnd;
  switch (*b) {
    case '\r':
    case '\n':
      return Key::kEnter;
    case 3:
      return Key::kInterrupt;
    case 4:
      return Key::kEnd;
    case 'k':
      return Key::kUp;
    case 'j':
      return Key::kDown;
    case 27: {
      auto b1 = ReadByte();
      if (!b1) return Key::kEnd;
      if (*b1 != '[' && *b1 != 'O') return Key::kOther;
      auto b2 = ReadByte();
      if (!b2) return Key::kEnd;
      if (*b2 == 'A') return Key::kUp;
      if (*b2 == 'B') return Key::kDown;
      return Key::kOther;
    }
    default:
      return Key::kOther;
  }
}

}  // namespace

core::Result<std::pair<int, std::string>> Select::Run() const {
  return Interactive() ? RunOnTerminal() : RunOnLines();
}

core::Result<std::pair<int, std::string>> Select::RunOnTerminal() const {
  RawMode raw;
  if (!raw.ok()) return RunOnLines();
  const int count = static_cast<int>(items_.size());
  int cursor = 0;
  int top = 0;
  int drawn = 0;  // lines drawn below the label, to move back over
  auto draw = [&] {
    const int width = TerminalWidth();
    std::string frame;
    if (drawn > 0) frame += core::Sprintf("\033[%dA", drawn);
    frame += "\r\033[K" + Fit("Use the arrow keys to navigate: \xE2\x86\x93 \xE2\x86\x91", width - 1) + "\n";
    frame += "\r\033[K" + Fit("? " + label_ + ": ", width - 1) + "\n";
    const int rows = std::min(kVisibleRows, count);
    for (int r = 0; r < rows; ++r) {
      const int i = top + r;
      frame += "\r\033[K" + Fit((i == cursor ? "\xE2\x96\xB8 " : "  ") + items_[i], width - 1) + "\n";
    }
    drawn = 2 + rows;
    Out(frame);
  };
  auto clear = [&] {
    std::string frame = core::Sprintf("\033[%dA", drawn);
    for (int r = 0; r < drawn; ++r) frame += "\r\033[K\n";
    frame += core::Sprintf("\033[%dA", drawn);
    Out(frame);
  };
  draw();
  for (;;) {
    switch (ReadKey()) {
      case Key::kUp:
        if (cursor > 0) --cursor;
        if (cursor < top) top = cursor;
        break;
      case Key::kDown:
        if (cursor + 1 < count) ++cursor;
        if (cursor >= top + kVisibleRows) top = cursor - kVisibleRows + 1;
        break;
      case Key::kEnter:
        if (count == 0) break;
        clear();
        Out(Fit(label_ + ": " + items_[cursor], TerminalWidth() - 1) + "\n");
        return std::make_pair(cursor, items_[cursor]);
      case Key::kInterrupt:
        clear();
        return core::New(kInterrupted);
      case Key::kEnd:
        clear();
        return core::New(kEndOfInput);
      case Key::kOther:
        break;
    }
    draw();
  }
}

core::Result<std::pair<int, std::string>> Select::RunOnLines() const {
  std::string menu = label_ + ":\n";
  for (size_t i = 0; i < items_.size(); ++i) menu += core::Sprintf("  %d) %s\n", static_cast<int>(i + 1), items_[i]);
  Out(menu);
  for (;;) {
    Out("Enter a number: ");
    auto line = ReadLine();
    if (!line) {
      Out("\n");
      return core::New(kEndOfInput);
    }
    std::string answer = *line;
    while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
    while (!answer.empty() && answer.front() == ' ') answer.erase(0, 1);
    char* end = nullptr;
    long n = std::strtol(answer.c_str(), &end, 10);
    if (!answer.empty() && end && *end == '\0' && n >= 1 && n <= static_cast<long>(items_.size())) {
      return std::make_pair(static_cast<int>(n - 1), items_[n - 1]);
    }
    auto it = std::find(items_.begin(), items_.end(), answer);
    if (!answer.empty() && it != items_.end()) {
      return std::make_pair(static_cast<int>(it - items_.begin()), *it);
    }
  }
}

}  // namespace terminal
