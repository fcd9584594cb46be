// Entering and leaving raw mode, signal-safe on the way out.
#include "offline/customer_onboard/prendix/terminal/raw_mode.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace terminal {
namespace {

constexpr int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGABRT};
constexpr char kHideCursor[] = "\033[?25l";
constexpr char kShowCursor[] = "\033[?25h";

// What the signal handler needs; written before the handlers are installed.
struct termios g_saved;
struct sigaction g_previous[NSIG];
std::atomic<bool> g_raw{false};
std::atomic<bool> g_window_changed{false};
struct sigaction g_previous_winch;

void OnWindowChange(int) { g_window_changed = true; }

// Async-signal-safe: tcsetattr and write only.
void Write(const char* text, size_t size) {
  while (size > 0) {
    ssize_t n = write(STDOUT_FILENO, text, size);
    if (n <= 0) return;
    text += n;
    size -= static_cast<size_t>(n);
  }
}

// Puts the saved settings back once; TCSANOW keeps input typed ahead.
void Restore() {
  if (!g_raw.exchange(false)) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  Write(kShowCursor, sizeof kShowCursor - 1);
}

void OnTerminatingSignal(int sig) {
  const bool was_raw = g_raw.load();
  Restore();
  if (was_raw) Write("\r\n", 2);
  // The signal is blocked while this handler runs: raised again, it reaches
  // the previous handler (or the default action) once this one returns.
  sigaction(sig, &g_previous[sig], nullptr);
  raise(sig);
}

}  // namespace

bool CanDrawLists() {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return false;
  const char* term = std::getenv("TERM");
  return term && *term && std::string_view(term) != "dumb";
}

RawMode::RawMode() {
  if (tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
  struct termios raw = g_saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  for (int sig : kSignals) {
    sigaction(sig, nullptr, &g_previous[sig]);
    if (g_previous[sig].sa_handler == SIG_IGN) continue;  // an ignored signal stays ignored
    struct sigaction ours {};
    ours.sa_handler = OnTerminatingSignal;
    sigemptyset(&ours.sa_mask);
    sigaction(sig, &ours, nullptr);
  }
  // Without SA_RESTART: a read waiting for a key returns, and the list is
  // drawn again for the new size.
  struct sigaction winch {};
  winch.sa_handler = OnWindowChange;
  sigemptyset(&winch.sa_mask);
  sigaction(SIGWINCH, &winch, &g_previous_winch);
  // Marked raw first, so a signal arriving from here on puts the settings back.
  g_raw = true;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
    g_raw = false;
    for (int sig : kSignals) sigaction(sig, &g_previous[sig], nullptr);
    sigaction(SIGWINCH, &g_previous_winch, nullptr);
    return;
  }
  ok_ = true;
  Write(kHideCursor, sizeof kHideCursor - 1);
}

RawMode::~RawMode() {
  if (!ok_) return;
  Restore();
  for (int sig : kSignals) sigaction(sig, &g_previous[sig], nullptr);
  sigaction(SIGWINCH, &g_previous_winch, nullptr);
  g_window_changed = false;
}

bool WindowResized() { return g_window_changed.exchange(false); }

}  // namespace terminal
