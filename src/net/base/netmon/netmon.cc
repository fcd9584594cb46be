// The register's operations, the switch, the purge task and the local label.
#include "net/base/netmon/netmon.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <stop_token>

#include "base/log/log.h"
#include "base/log/log_init.h"
#include "base/log/settings.h"
#include "core/ascii.h"
#include "core/clock.h"
#include "core/component.h"
#include "core/context.h"
#include "core/env.h"
#include "core/format.h"
#include "core/syserror.h"
#include "pellar/taskenv/taskenv.h"

namespace netmon {
namespace {

// The period and the age limit add up to the longest stay: an entry that is just short of 120 s
// old at one pass waits for the next, 60 s later.
constexpr auto kPurgeEvery = std::chrono::seconds(60);
constexpr auto kKeepDeleted = std::chrono::seconds(120);

// A function-local static is ready whenever it is first asked for, even during static
// initialisation. It reads true until InitNetmon stores the setting, and being a plain bool it
// must be stored before other threads read it.
bool& enabled() {
  static bool on = true;
  return on;
}

core::Result<std::string> osHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  // gethostname need not terminate a name it cuts short. Withholding the last byte of the zeroed
  // array keeps a NUL there.
  if (gethostname(name, sizeof name - 1) != 0) return core::PathError("hostname", "", errno);
  return std::string(name);
}

core::Result<std::string> osUserName() {
  const uid_t uid = geteuid();
  // sysconf answers -1 when the system gives no limit, and the buffer then falls back to 16384
  // bytes.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns its error number instead of setting errno. A missing user is not an error
  // to it: it returns 0 and leaves `found` null, hence the two separate checks.
  const int err = getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found);
  if (err != 0) return core::PathError("getpwuid", "", err);
  if (found == nullptr) return core::Errorf("user: unknown userid %d", uid);
  // pw_name points into `buffer`, so the name is copied before the buffer goes away.
  return std::string(found->pw_name);
}

std::string osArg0() {
  const std::vector<std::string> args = logging::CommandLineArgs();
  return args.empty() ? std::string() : args[0];
}

// The last path element of the program's invocation name.
std::string programName() {
  // For "/usr/bin/tool" the last slash is at index 8 and the result is "tool"; a name without a
  // slash is returned whole.
  const std::string arg0 = Arg0Op()();
  const size_t slash = arg0.find_last_of('/');
  return slash == std::string::npos ? arg0 : arg0.substr(slash + 1);
}

void purgeLoop(std::stop_token stop, Map& map) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Turns a stop request into a cancellation of the context, so the wait in the loop ends at once
  // instead of running out its 60 s. If stop was requested earlier, the callback runs right here
  // in the constructor.
  std::stop_callback on_stop(stop, cancel);
  while (!ctx.Wait(kPurgeEvery)) map.Purge(core::Now() - kKeepDeleted);
}

std::atomic<bool>& purgeStarted() {
  static std::atomic<bool> started{false};
  return started;
}

// The purge task of the process's map starts with its first deleted entry:
// until then it has nothing to remove. A deleted entry still leaves the map
// between 120 and 180 seconds after its deletion.
void startPortMapPurge() {
  // A quick way out for later deletions. Two threads may both get past it, but the static below is
  // initialised once, so one task is started.
  if (!enabled() || purgeStarted().load(std::memory_order_acquire)) return;
  // The task lives as long as the process; it is never joined, so it keeps
  // nothing from exiting.
  static auto* task [[maybe_unused]] = new std::jthread([](std::stop_token stop) { purgeLoop(stop, PortMap()); });
  // Stored after the thread exists, so a reader that sees true through the acquire load knows the
  // task was created.
  purgeStarted().store(true, std::memory_order_release);
}

}  // namespace

std::string String(Mode mode) {
  switch (mode) {
    case Mode::kUnknown:
      return "unknown";
    case Mode::kClient:
      return "client";
    case Mode::kServer:
      return "server";
  }
  // Reached by a number cast to Mode that has no enumerator: 7 gives "Mode(7)".
  return core::Sprintf("Mode(%d)", static_cast<int>(mode));
}

void SetRemoteLabel(const EntryPtr& entry, std::string label) {
  if (entry == nullptr) return;
  std::lock_guard lock(entry->label_mu_);
  entry->remote_label_ = std::move(label);
}

std::string RemoteLabel(const EntryPtr& entry) {
  if (entry == nullptr) return "";
  std::lock_guard lock(entry->label_mu_);
  // The returned copy is made before the lock is released, so a concurrent SetRemoteLabel cannot
  // change the string halfway through.
  return entry->remote_label_;
}

EntryPtr Map::Add(EntryInfo info) {
  // Callers can pass the null result on as it is: Delete, SetRemoteLabel and RemoteLabel accept
  // it.
  if (this == &PortMap() && !Enabled()) return nullptr;
  auto entry = std::make_shared<Entry>(std::move(info), this);
  std::unique_lock lock(mu_);
  entry->mtime_ = core::Now();
  // The stored position lets Delete find the node without a search. List iterators stay valid
  // while other nodes come and go.
  entry->pos_ = active_.insert(active_.end(), entry);
  return entry;
}

void Map::Delete(const EntryPtr& entry) {
  if (entry == nullptr) return;
  // owner_ is const, so it is read without the lock. The check must precede the splice, because
  // pos_ is an iterator into the owner's list and means nothing to this one.
  if (entry->owner_ != this) {
    logging::Error("netmon: delete of entry from a different map");
    return;
  }
  {
    std::unique_lock lock(mu_);
    // Besides keeping the first deletion time, this protects pos_: once a purge has erased the
    // node, the iterator dangles, though the caller may still hold the entry.
    if (entry->dead_) return;
    entry->dead_ = true;
    // splice relinks the same node without allocating, so pos_ remains valid and now refers to the
    // deleted list.
    dead_.splice(dead_.end(), active_, entry->pos_);
    entry->mtime_ = core::Now();
  }
  // Outside the block above, so the thread is not created while mu_ is held; its purge takes the
  // same lock.
  if (this == &PortMap()) startPortMapPurge();
}

std::vector<EntryPtr> Map::Active() const {
  std::shared_lock lock(mu_);
  return std::vector<EntryPtr>(active_.begin(), active_.end());
}

std::pair<std::vector<EntryPtr>, std::vector<EntryPtr>> Map::Changes(core::Time since) const {
  // One lock spans both lists, so an entry being deleted meanwhile is not missed or seen twice. An
  // entry added at 5 and deleted at 9 appears, for `since` 6, in the second list alone.
  std::shared_lock lock(mu_);
  std::pair<std::vector<EntryPtr>, std::vector<EntryPtr>> out;
  for (const EntryPtr& e : active_) {
    if (e->mtime_ > since) out.first.push_back(e);
  }
  for (const EntryPtr& e : dead_) {
    if (e->mtime_ > since) out.second.push_back(e);
  }
  return out;
}

void Map::Purge(core::Time before) {
  std::unique_lock lock(mu_);
  // The whole list: deletion order follows the clock, which may step back,
  // so an entry deleted later may carry an earlier time.
  dead_.remove_if([before](const EntryPtr& e) { return e->mtime_ < before; });
}

Map& PortMap() {
  // Allocated and not destroyed, because the purge task may still be using the map while the
  // process exits.
  static auto* map = new Map;
  return *map;
}

bool EnabledFor(std::string_view value) { return value != "0"; }

bool Enabled() { return enabled(); }

bool PurgeTaskStarted() { return purgeStarted().load(std::memory_order_acquire); }

std::jthread StartPurgeTask(Map& map) {
  // The map is captured by reference and must outlive the task. Destroying the returned jthread
  // requests a stop and joins, so declaring it after the map gives the right order.
  return std::jthread([&map](std::stop_token stop) { purgeLoop(stop, map); });
}

core::Replaceable<core::Result<std::string>()>& HostnameOp() {
  static auto* op = new core::Replaceable<core::Result<std::string>()>(osHostname);
  return *op;
}

core::Replaceable<std::string()>& Arg0Op() {
  static auto* op = new core::Replaceable<std::string()>(osArg0);
  return *op;
}

core::Replaceable<core::Result<std::string>()>& UserNameOp() {
  static auto* op = new core::Replaceable<core::Result<std::string>()>(osUserName);
  return *op;
}

std::string computeLocalLabel() {
  if (std::string label = core::Getenv("NETMON_LOCAL_LABEL"); !label.empty()) return label;
  if (!core::Getenv("PELLAR_TASK_HANDLE").empty()) {
    // An empty task path does not end the search; the next variable is tried.
    if (std::string label = pellarletlib::TaskWEXNET(); !label.empty()) return label;
  }
  if (std::string label = core::Getenv("KELVORN_WEXNET_NAME"); !label.empty()) return label;
  core::Result<std::string> host = HostnameOp()();
  core::Result<std::string> user = UserNameOp()();
  // A failed lookup and an empty login name both fall back to the numeric effective user id.
  const std::string user_text =
      user.ok() && !user->empty() ? *user : core::Sprintf("%d", static_cast<unsigned long long>(geteuid()));
  // Host "Host1", user "Bob", argument 0 "/usr/bin/Prendix" and process 42 give
  // "/wexnet/Host1/process/Bob/Prendix/42". An unreadable host name leaves its element empty:
  // "/wexnet//process/...".
  return core::Sprintf("/wexnet/%s/process/%s/%s/%d", host.ok() ? *host : std::string(), user_text, programName(),
                       static_cast<long long>(getpid()));
}

const std::string& LocalLabel() {
  // Computed once; concurrent first users wait for the one computation.
  static const std::string* label = new std::string(core::AsciiLower(computeLocalLabel()));
  return *label;
}

void InitNetmon() {
  PRENDIX_COMPONENT_INIT("net/base/netmon") {
    logging::InitLog();
    pellarletlib::InitTaskEnv();
    // Until this assignment the switch is on, so PortMap records an entry added earlier even if
    // the variable is "0".
    enabled() = EnabledFor(core::Getenv("VELMOR_ENABLE_PORTMAPZ"));
  };
}

}  // namespace netmon
