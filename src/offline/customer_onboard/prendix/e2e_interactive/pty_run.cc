// Starting a program on a pseudo-terminal and talking to it.
#include "offline/customer_onboard/prendix/e2e_interactive/pty_run.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace e2e {
namespace {

constexpr int kCols = 100;
constexpr int kRows = 30;
// Safety bounds only, on waits a sound program always ends: a failing test
// ends at them instead of at CTest's limit. A prompt comes after at most a few
// cloud calls; a whole setup run makes some twenty after the last answer.
// Both stay far above what a passing run takes on a loaded machine.
constexpr auto kExpectLimit = std::chrono::seconds(90);
constexpr auto kEndLimit = std::chrono::seconds(120);
constexpr int kPollMs = 100;

}  // namespace

PtyRun::PtyRun(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env) {
  // argv and envp are built before the fork: the child only calls execve.
  std::vector<std::string> arg_texts = args;
  arg_texts.insert(arg_texts.begin(), program);
  std::vector<char*> argv, envp;
  for (std::string& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts = env;
  for (std::string& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  struct winsize ws {};
  ws.ws_col = kCols;
  ws.ws_row = kRows;
  pid_ = forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ == 0) {
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (pid_ < 0) ended_ = true;
}

PtyRun::~PtyRun() {
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

bool PtyRun::ReadSome(int timeout_ms) {
  struct pollfd p {master_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return true;
  char buf[4096];
  ssize_t n = read(master_, buf, sizeof buf);
  if (n > 0) {
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && errno == EINTR;  // EIO: the program closed the terminal
}

bool PtyRun::Expect(const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + kExpectLimit;
  for (;;) {
    const size_t at = out_.find(text, mark_);
    if (at != std::string::npos) {
      mark_ = at + text.size();
      return true;
    }
    if (std::chrono::steady_clock::now() > until || !ReadSome(kPollMs)) return false;
  }
}

void PtyRun::Type(const std::string& keys) {
  for (size_t done = 0; done < keys.size();) {
    ssize_t n = write(master_, keys.data() + done, keys.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void PtyRun::Choose(int index) {
  std::string keys;
  for (int i = 0; i < index; ++i) keys += kDown;
  Type(keys + kEnter);
}

int PtyRun::Wait() {
  // The terminal reports its end once the program and its children are gone.
  const auto until = std::chrono::steady_clock::now() + kEndLimit;
  while (ReadSome(kPollMs)) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid_, SIGKILL);
      break;
    }
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  ended_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace e2e
