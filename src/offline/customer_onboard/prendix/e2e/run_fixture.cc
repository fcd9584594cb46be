// Runs the prendix binary against the stand-ins in a throw-away HOME.
#include "offline/customer_onboard/prendix/e2e/run_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "offline/external/base/exec/exec.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Starts the program as a child process, waits for it to end, and returns its exit status with
// what it wrote to stdout and stderr. RunFlags goes through Run, which builds the arguments,
// environment and redirections; the readers then pick up files the child left in home_ and
// scratch_. Run truncates its output files each time but leaves home_ alone, so a later run in the
// same test finds what earlier ones saved. A file that can't be opened reads as an empty string.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Program() {
  const char* dir = std::getenv("PRENDIX_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/src/offline/customer_onboard/prendix/prendix";
}

// "NAME=value" replaces the variable NAME; "NAME" alone removes it.
void Override(std::vector<std::string>& environment, const std::string& entry) {
  const std::string name = entry.substr(0, entry.find('='));
  // Whole names are compared, so an entry for HOME leaves HOMEDIR alone. "HOME=" sets an empty
  // value, while "HOME" removes the variable.
  std::erase_if(environment, [&](const std::string& e) { return e.substr(0, e.find('=')) == name; });
  if (entry.find('=') != std::string::npos) environment.push_back(entry);
}

}  // namespace

void RunTest::SetUp() { world().Reset(); }

RunResult RunTest::Run(std::vector<std::string> args, const std::vector<std::string>& env) {
  const std::string program = Program();
  args.insert(args.begin(), program);
  std::vector<std::string> environment = world().Environment();
  environment.push_back("HOME=" + home_);
  environment.push_back("TMPDIR=" + scratch_);
  environment.push_back(std::string("PATH=") + PRENDIX_VELCTL_DIR + ":/usr/bin:/bin");
  environment.push_back(std::string("VELCTL_PROJECT=") + kProject);
  environment.push_back("VELCTL_STANDIN_LOG=" + scratch_ + "/velctl.log");
  // Applied last, so a caller can replace or remove even the values set above.
  for (const std::string& entry : env) Override(environment, entry);

  // These arrays point into the strings of args and environment, so neither vector may change
  // before the spawn. Both must end in a null pointer.
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string out = scratch_ + "/stdout", err = scratch_ + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A read from stdin meets end of file at once, so a prompt can't hang the test.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int closed_pipe[2] = {-1, -1};
  switch (stdout_to_) {
    case StdoutTo::kFile:
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      break;
    case StdoutTo::kFullDevice:
      // Opening this device succeeds, but every write to it fails as if the disk were full.
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
      break;
    case StdoutTo::kClosedPipe:
      // Close-on-exec keeps the original descriptors out of the child; the copy made on descriptor
      // 1 stays open there. With the read end closed before the spawn, the child's first write
      // already finds no reader.
      if (pipe2(closed_pipe, O_CLOEXEC) != 0) std::abort();
      close(closed_pipe[0]);
      posix_spawn_file_actions_adddup2(&actions, closed_pipe[1], 1);
      break;
  }
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The run starts with the default signal dispositions, whatever this test
  // process ignores (a closed pipe must be met by the program itself).
  posix_spawnattr_t attr;
  exec::InitDefaultPipeSignal(attr);
  RunResult result;
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that can't be started or is ended by a signal leaves status at its initial value.
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (closed_pipe[1] >= 0) close(closed_pipe[1]);
  // Without a redirect to the file, one left by an earlier run may still be there, so it isn't
  // read.
  result.out = stdout_to_ == StdoutTo::kFile ? ReadAll(out) : std::string();
  result.err = ReadAll(err);
  // A sanitizer report from the child is a fault whatever the test expects.
  EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("runtime error:"), std::string::npos) << result.err;
  return result;
}

RunResult RunTest::RunFlags(std::vector<std::string> args, const std::vector<std::string>& env) {
  args.insert(args.begin(), "--interactive_mode=false");
  return Run(std::move(args), env);
}

std::string RunTest::HomeFile(const std::string& name) const { return ReadAll(fs::path(home_) / name); }

bool RunTest::HomeFileExists(const std::string& name) const { return fs::exists(fs::path(home_) / name); }

// Gives the lines of all runs so far that are still in the log, or none if there is no log.
std::vector<std::string> RunTest::LogLines() const {
  std::vector<std::string> lines;
  std::istringstream in(HomeFile("prendix.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> RunTest::VelctlRuns() const {
  std::vector<std::string> runs;
  // The path must match VELCTL_STANDIN_LOG as set in Run.
  std::ifstream in(scratch_ + "/velctl.log");
  for (std::string line; std::getline(in, line);) runs.push_back(line);
  return runs;
}

std::string LineText(const std::string& line) {
  // "[pid] [rid] [LEVEL] yyyy/mm/dd hh:mm:ss file:line: text"
  const size_t level_open = line.find("] [", line.find("] [") + 1);
  if (level_open == std::string::npos) return line;
  const size_t level_close = line.find(']', level_open + 3);
  const std::string level = line.substr(level_open + 3, level_close - level_open - 3);
  size_t pos = level_close + 2;
  // Skips the date, the time and the file position, one blank each: "[12] [3] [INFO] yyyy/mm/dd
  // hh:mm:ss a.cc:7: Using key" becomes "INFO Using key".
  for (int blanks = 0; blanks < 3 && pos != std::string::npos; ++blanks) pos = line.find(' ', pos) + 1;
  return level + " " + line.substr(pos);
}

}  // namespace e2e
