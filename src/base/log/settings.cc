// Settings storage, process facts and the initialised probe.
#include "base/log/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <limits>

namespace logging {
namespace {

// Keeps the log's process-wide state: settings, process facts and a probe function. Settings and
// facts are built on first use and never destroyed, so static initialisers and exit code can reach
// them in any order. ReadProcessFacts only gathers facts; Facts returns them once they are passed
// to SetFacts. No lock guards either object, so writes must not overlap reads from other threads.
constexpr uint64_t kDefaultMaxLogMB = 200;
constexpr int kMiBShift = 20;
constexpr int kHostNameMax = 256;

bool NoInitYet() { return false; }
// Starts at a real function, so InitBegun can call it before a probe is installed.
std::atomic<bool (*)()> g_init_probe{&NoInitYet};

ProcessFacts& MutableFacts() {
  static ProcessFacts* facts = new ProcessFacts();
  return *facts;
}

std::string ProgramName() {
  const std::vector<std::string> args = CommandLineArgs();
  const std::string argv0 = args.empty() ? std::string() : args[0];
  // Without a slash rfind gives npos, and adding 1 wraps to 0, which keeps the whole name.
  return argv0.substr(argv0.rfind('/') + 1);
}

std::string SystemHostName() {
  // The spare zero byte ends the name even if gethostname truncates it without a terminator.
  char name[kHostNameMax + 1] = {};
  if (gethostname(name, kHostNameMax) != 0) return "unknownhost";
  return name;
}

std::string LoginName() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // The returned string copies pw_name, which points into buf.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name) return found->pw_name;
  return "";
}

}  // namespace

std::string ShortHostName(std::string_view host) { return std::string(host.substr(0, host.find('.'))); }

std::string FileNameUser(std::string_view login) {
  std::string name = login.empty() ? std::string("unknownuser") : std::string(login);
  for (char& c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) c = '_';
  }
  return name;
}

std::vector<std::string> CommandLineArgs() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(cmdline, arg, '\0')) args.push_back(arg);
  return args;
}

Settings& CurrentSettings() {
  static Settings* settings = [] {
    auto* s = new Settings();
    s->max_size = RotationBytes(kDefaultMaxLogMB);
    return s;
  }();
  return *settings;
}

uint64_t RotationBytes(uint64_t mb) {
  // Above 2^44 - 1 the shift would lose high bits; 200 gives 209715200.
  if (mb > (std::numeric_limits<uint64_t>::max() >> kMiBShift)) return std::numeric_limits<uint64_t>::max();
  return mb << kMiBShift;
}

const ProcessFacts& Facts() { return MutableFacts(); }

void SetFacts(ProcessFacts facts) { MutableFacts() = std::move(facts); }

ProcessFacts ReadProcessFacts() {
  ProcessFacts f;
  f.pid = getpid();
  f.program = ProgramName();
  f.host = ShortHostName(SystemHostName());
  f.user_name = FileNameUser(LoginName());
  return f;
}

bool InitBegun() { return g_init_probe.load(std::memory_order_relaxed)(); }

void SetInitProbe(bool (*probe)()) { g_init_probe.store(probe); }

}  // namespace logging
