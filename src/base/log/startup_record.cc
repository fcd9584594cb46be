// The start-up record hook.
#include "base/log/startup_record.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/build/build_info.h"
#include "base/hooks/process_exit.h"
#include "base/log/log.h"
#include "base/log/settings.h"
#include "base/log/write_all.h"

namespace logging {
namespace {

// Either prints the version and ends the process, or writes a series of records describing the
// process. RunStartupRecord works from the current settings, so these need to be in place before
// it is called. The version switch is tested ahead of silent_init and so wins over it.
constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string Trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

[[noreturn]] void PrintVersion(const std::vector<std::string>& args) {
  const std::string argv0 = args.empty() ? std::string() : args[0];
  // Without a "/" rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept; "/bin/app"
  // gives "app".
  const std::string text = argv0.substr(argv0.rfind('/') + 1) + "\n" + build::Summary("") + "\n";
  (void)WriteAll(STDOUT_FILENO, text);
  hooks::Exit(0);
}

void LogWorkingDirectory() {
  std::string dir(4096, '\0');
  if (::getcwd(dir.data(), dir.size()) != nullptr) {
    // Cuts the unused NULs of the buffer, which would otherwise be part of the logged path.
    dir.resize(std::strlen(dir.c_str()));
    Infof("Current working directory %s", dir);
    return;
  }
  // errno is read first, before another call can change it.
  const core::Error err = core::New(std::strerror(errno));
  if (auto v = V(1)) v.Infof("Failed os.Getwd() = %v, %v", "", err);
}

}  // namespace

std::string TimeZoneText() {
  const time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  const long off = tm.tm_gmtoff;
  // The sign is taken off before dividing, because -1800 / 3600 is 0 and would lose it; an offset
  // of -12600 gives "-03:30".
  const long abs_off = off < 0 ? -off : off;
  return core::Sprintf("%s (currently UTC %c%02d:%02d)", tm.tm_zone ? tm.tm_zone : "", off < 0 ? '-' : '+',
                       abs_off / 3600, abs_off % 3600 / 60);
}

void RunStartupRecord(const std::vector<std::string>& args) {
  const Settings& s = CurrentSettings();
  if (s.version) PrintVersion(args);
  if (s.silent_init) return;
  Infof("Process id %d", static_cast<int64_t>(::getpid()));
  LogWorkingDirectory();
  Infof("Current timezone is %s", TimeZoneText());
  // The build report is the program's own and keeps its lines.
  const std::string summary = Trimmed(build::Summary(""));
  Infof("%v", core::Verbatim{summary});
  Infof("Command line arguments:");
  for (size_t i = 0; i < args.size(); ++i) Infof(" argv[%d]: '%s'", i, args[i]);
}

}  // namespace logging
