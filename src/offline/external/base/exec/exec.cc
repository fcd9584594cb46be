// posix_spawn-based child runner: standard output and standard error on pipes
// of their own, read side by side.
#include "offline/external/base/exec/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/hooks/check_points.h"
#include "core/format.h"
#include "core/syserror.h"
#include "core/unique_fd.h"
#include "offline/external/base/log/log.h"

extern char** environ;

namespace exec {
namespace {

std::string SignalName(int sig) {
  std::string name = strsignal(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

core::Error StartError(const std::string& program, int err) {
  if (err == ENOENT && program.find('/') == std::string::npos) {
    return core::Errorf("exec: %q: executable file not found in $PATH", program);
  }
  return core::PathError("fork/exec", program, err);
}

// One of the child's output pipes and what is kept of it.
struct Stream {
  Stream(int read_end, size_t max_kept) : fd(read_end), limit(max_kept) {}
  core::UniqueFd fd;
  size_t limit;
  std::string kept;
  size_t dropped = 0;  // bytes read past the limit
};

// One read from a stream that poll found ready: keeps up to its limit and
// counts the rest. Answers false when the stream ended (or failed: `error`).
bool ReadSome(Stream& s, core::Error& error) {
  char buf[16384];
  const ssize_t n = read(s.fd.get(), buf, sizeof buf);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return true;
    error = core::PathError("read", "", errno);
    return false;
  }
  if (n == 0) return false;
  const size_t got = static_cast<size_t>(n);
  const size_t room = s.limit - std::min(s.limit, s.kept.size());
  s.kept.append(buf, std::min(room, got));
  s.dropped += got - std::min(room, got);
  return true;
}

// Reads both pipes until both end, whichever the child writes to: the child
// may fill either pipe while we would otherwise wait on the other, and both
// block then. A stream that failed is closed (its writer then meets a closed
// pipe) and the first failure returned.
core::Error ReadBoth(Stream& answer, Stream& message) {
  Stream* streams[2] = {&answer, &message};
  core::Error error;
  for (;;) {
    pollfd fds[2];
    Stream* polled[2];
    nfds_t n = 0;
    for (Stream* s : streams) {
      if (!s->fd.valid()) continue;
      fds[n] = pollfd{s->fd.get(), POLLIN, 0};
      polled[n++] = s;
    }
    if (n == 0) return error;
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      if (!error) error = core::PathError("poll", "", errno);
      for (nfds_t i = 0; i < n; ++i) polled[i]->fd.reset();
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      core::Error failed;
      if (!ReadSome(*polled[i], failed)) polled[i]->fd.reset();
      if (failed && !error) error = failed;
    }
  }
}

// What is kept of standard error, and a note of what was not.
std::string KeptText(const Stream& s) {
  if (s.dropped == 0) return s.kept;
  return s.kept + core::Sprintf("\n[%d more bytes not kept]", s.dropped);
}

}  // namespace

const core::Error& ErrAnswerTooLong() {
  static const auto* err = new core::Error(
      core::New(core::Sprintf("standard output longer than %d bytes", kMaxAnswerBytes)));
  return *err;
}

core::Error ErrorWithMessage(const Output& out) {
  if (!out.error || out.error == ErrAnswerTooLong()) return out.error;
  std::string_view said = out.stderr_text.empty() ? std::string_view(out.bytes) : std::string_view(out.stderr_text);
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.remove_suffix(1);
  if (said.empty()) return out.error;
  return core::Errorf("%w: %s", out.error, said);
}

Output DoStdout(const std::string& program, const std::vector<std::string>& args) {
  extlog::Debug("Executing kernel-cmd", {{"cmd", args}});
  Output out = ExecCommand()(program, args);
  if (!out.stderr_text.empty()) {
    extlog::Info("Kernel-cmd wrote to standard error",
                 {{"program", program}, {"cmd", args}, {"stderr", out.stderr_text}});
  }
  return out;
}

core::Replaceable<Runner>& ExecCommand() {
  static auto* op = new core::Replaceable<Runner>(CommandImp);
  return *op;
}

void InitDefaultPipeSignal(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
}

Output CommandImp(const std::string& program, const std::vector<std::string>& args) {
  Output out;
  std::vector<std::string> full_argv = args;
  full_argv.insert(full_argv.begin(), program);
  if (core::Error refused = hooks::CheckStartProcess(program, "", full_argv)) {
    out.error = refused;
    return out;
  }
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    out.error = core::PathError("pipe", "", errno);
    return out;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    out.error = core::PathError("pipe", "", errno);
    close(out_pipe[0]);
    close(out_pipe[1]);
    return out;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  InitDefaultPipeSignal(attr);

  pid_t pid;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  Stream answer(out_pipe[0], kMaxAnswerBytes);
  Stream message(err_pipe[0], kMaxMessageBytes);
  if (rc != 0) {
    out.error = StartError(program, rc);
    return out;
  }
  core::Error read_error = ReadBoth(answer, message);
  out.stderr_text = KeptText(message);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      out.error = core::PathError("wait", "", errno);
      return out;
    }
  }
  if (answer.dropped == 0) out.bytes = std::move(answer.kept);
  if (read_error) {
    out.error = read_error;
  } else if (answer.dropped > 0) {
    // A cut answer could read as a valid but wrong one: none is given.
    out.error = ErrAnswerTooLong();
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    out.error = core::Errorf("exit status %d", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    out.error = core::New("signal: " + SignalName(WTERMSIG(status)));
  }
  return out;
}

}  // namespace exec
