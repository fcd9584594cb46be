// The fixture of the end-to-end tests: runs the prendix binary with a fresh
// HOME, the velctl stand-in first on PATH and the process's cloud stand-in,
// and reads back what the run left.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/temp_dir.h"
#include "offline/customer_onboard/prendix/e2e/standin_world.h"

namespace e2e {

struct RunResult {
  int status = -1;  // exit status; -1 when ended by a signal
  std::string out;
  std::string err;
};

// Where a run's standard output goes: a file read back into `out`, the full
// device (every write fails with ENOSPC), or a pipe whose reading end is
// closed before the run starts (every write fails with EPIPE).
enum class StdoutTo { kFile, kFullDevice, kClosedPipe };

class RunTest : public testing::Test {
 protected:
  void SetUp() override;

  // Runs prendix with `args`; each `env` entry "NAME=value" replaces the
  // fixture's variable NAME, "NAME" alone removes it.
  RunResult Run(std::vector<std::string> args, const std::vector<std::string>& env = {});
  // A non-interactive run with `args`.
  RunResult RunFlags(std::vector<std::string> args, const std::vector<std::string>& env = {});

  // A file below HOME, whole; empty when missing.
  std::string HomeFile(const std::string& name) const;
  bool HomeFileExists(const std::string& name) const;
  // The lines of $HOME/prendix.log.
  std::vector<std::string> LogLines() const;
  // The argument lists velctl was run with, one JSON list per run.
  std::vector<std::string> VelctlRuns() const;

  StandinWorld& world() { return StandinWorld::Get(); }

  // Where the run's standard output goes.
  StdoutTo stdout_to_ = StdoutTo::kFile;

  core::TempDir home_dir_{"prendix-home"};
  core::TempDir scratch_dir_{"prendix-scratch"};
  std::string home_ = home_dir_.path();
  std::string scratch_ = scratch_dir_.path();
};

// The line without its "[pid] [rid] [LEVEL] date time file:line: " prefix; the
// level is kept in front ("INFO Exited application.").
std::string LineText(const std::string& line);

}  // namespace e2e
