// The settings of the process log that flags and environment variables fill,
// and the process facts fixed during static initialisation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

struct Settings {
  std::string log_dir;   // flag log_dir (default VELMOR_LOG_DIR)
  std::string log_link;  // flag log_link
  int64_t logbuflevel = 0;
  bool version = false;
  bool disable_log_to_disk = false;
  bool logtostderr = false;      // default VELMOR_LOGTOSTDERR
  bool alsologtostderr = false;  // default VELMOR_ALSOLOGTOSTDERR
  bool silent_init = false;
  uint64_t max_size = 0;  // rotation size in bytes (VELMOR_MAX_LOG_MB)
};

// The one instance; written during static initialisation and flag parsing.
Settings& CurrentSettings();

// The rotation size in bytes of `mb` MiB. A count too large for a byte count
// saturates at the largest size instead of wrapping round to a tiny one.
uint64_t RotationBytes(uint64_t mb);

struct ProcessFacts {
  int64_t pid = 0;
  std::string program;    // base name of argument 0
  std::string host;       // host name up to its first "."
  std::string user_name;  // login name, non-alphanumerics as "_"
};

// The forms of the facts in file names: a host name up to its first ".", and
// a login name with every character other than an ASCII letter or digit as
// "_" ("unknownuser" when it is empty).
std::string ShortHostName(std::string_view host);
std::string FileNameUser(std::string_view login);

const ProcessFacts& Facts();
// Fixes the facts (the program from `argv0`); also used by tests.
void SetFacts(ProcessFacts facts);
// The process's command line, argument 0 first.
std::vector<std::string> CommandLineArgs();
// Reads the facts from the system.
ProcessFacts ReadProcessFacts();

// Whether velmor::Init has begun: before it, records go to standard error
// only and no log file can be created. The probe is installed by the log's
// component init.
bool InitBegun();
void SetInitProbe(bool (*probe)());

}  // namespace logging
