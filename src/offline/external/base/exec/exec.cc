// posix_spawn-based child runner.
#include "offline/external/base/exec/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/hooks/check_points.h"
#include "core/format.h"
#include "core/syserror.h"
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

}  // namespace

Output DoStdout(const std::string& program, const std::vector<std::string>& args) {
  extlog::Debug("Executing kernel-cmd", {{"cmd", args}});
  return ExecCommand()(program, args);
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
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    out.error = core::PathError("pipe", "", errno);
    return out;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);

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
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    out.error = StartError(program, rc);
    return out;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.bytes.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      out.error = core::PathError("wait", "", errno);
      return out;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    out.error = core::Errorf("exit status %d", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    out.error = core::New("signal: " + SignalName(WTERMSIG(status)));
  }
  return out;
}

}  // namespace exec
