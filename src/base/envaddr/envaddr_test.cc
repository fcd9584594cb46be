// Locating the sidecar from the environment, the flags and the replaceable
// sources; the resolved address, path matching and the monitoring port.
#include "base/envaddr/envaddr.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "base/log/captured_messages.h"
#include "base/velmor/init.h"

namespace envaddr {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Drives the sidecar lookup through environment variables, flags, the launcher and replaceable
// hooks, and compares what Locate, Get, Enabled and the path check report. StartProcess takes
// effect once per process and Get's answer is settled once too, so tests that need a particular
// resolved address run in a child process and report through its exit status. Locate keeps no
// result, so one process can call it again and again with changed inputs.
constexpr const char* kOptOut = "ENVELOPE_OPT_OUT";
constexpr const char* kBootstrap = "ENVELOPE_BOOTSTRAP_SOCKET_PATH";
constexpr const char* kHostPorts = "PELLAR_TASK_HOSTPORTS";

// Nullopt removes the variable, while an empty string sets it to empty; the table below has
// separate rows for the two states.
void SetEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// Keeps the message of every record that mentions the sidecar being disabled.
logging::CapturedMessages& Notices() {
  // Allocated once and not destroyed, so the sink stays alive for records logged while the process
  // exits. The filter keeps unrelated start-up records out of the comparisons.
  static auto* notices = new logging::CapturedMessages([](const logging::Meta&, std::string_view message) {
    return message.find("Rivezedi") != std::string_view::npos;
  });
  return *notices;
}

// Brings the process up once, the way the entry does, with `bootstrap` as
// the sidecar's socket path.
void StartProcess(const std::optional<std::string>& bootstrap = std::nullopt) {
  // Only the first call in a process counts: a later call with another `bootstrap` changes
  // nothing.
  static std::once_flag once;
  std::call_once(once, [&] {
    InitEnvaddr();
    logging::RegisterTextSink(Notices());
    // Both variables are set before Init, because InitEnvaddr registers the resolution with velmor
    // and that resolution reads them a single time.
    SetEnv(kOptOut, std::nullopt);
    SetEnv(kBootstrap, bootstrap);
    const char* argv[] = {"envaddr_test", "--logtostderr", nullptr};
    velmor::Init(2, const_cast<char**>(argv));
  });
}

// The rows follow the precedence in Locate: opt-out, flag, external source, bootstrap socket,
// launcher. With only a launcher the result is {"", true}, meaning enabled with the address still
// to come; add a bootstrap socket and it becomes {sock, true}.
TEST(EnvaddrTest, LocateFromEnvironmentFlagsAndSources) {
  StartProcess();
  struct Case {
    std::string name;
    std::optional<std::string> opt_out;
    bool flag_enabled;
    std::optional<std::string> bootstrap;
    Address external;
    bool launcher;
    Location want;
    std::vector<std::string> notices;
  };
  const std::string sock = "/run/env/sock";
  const Case cases[] = {
      {"nothing configured", {}, true, {}, {}, false, {"", false}, {}},
      {"bootstrap socket", {}, true, sock, {}, false, {sock, true}, {}},
      {"opt-out 0 keeps it", "0", true, sock, {}, false, {sock, true}, {}},
      {"empty opt-out keeps it", "", true, sock, {}, false, {sock, true}, {}},
      {"opt-out 1", "1", true, sock, {}, false, {"", false}, {"Rivezedi disabled: ENVELOPE_OPT_OUT=\"1\""}},
      {"opt-out true", "true", true, sock, {}, false, {"", false}, {"Rivezedi disabled: ENVELOPE_OPT_OUT=\"true\""}},
      {"opt-out before flag", "yes", false, sock, {}, false, {"", false},
       {"Rivezedi disabled: ENVELOPE_OPT_OUT=\"yes\""}},
      {"flag off", {}, false, sock, {}, false, {"", false}, {"Rivezedi disabled: --envelope_enabled=false"}},
      {"flag off beats launcher", "0", false, {}, {}, true, {"", false},
       {"Rivezedi disabled: --envelope_enabled=false"}},
      {"external source first", {}, true, sock, {"/ext/sock", true}, false, {"/ext/sock", true}, {}},
      {"external without address", {}, true, sock, {"", true}, false, {sock, true}, {}},
      {"empty bootstrap", {}, true, "", {}, false, {"", false}, {}},
      {"launcher only", {}, true, {}, {}, true, {"", true}, {}},
      {"bootstrap before launcher", {}, true, sock, {}, true, {sock, true}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetEnv(kOptOut, c.opt_out);
    SetEnv(kBootstrap, c.bootstrap);
    // Set returns an error object that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(flag::Set("envelope_enabled", c.flag_enabled ? "true" : "false"));
    auto external = ExternalAddr().ScopedReplace([&] { return c.external; });
    // Locate only asks whether a launcher is set and doesn't call it, so an invalid future is
    // enough here.
    if (c.launcher) Launch() = [] { return std::future<std::string>(); };
    // Drops records left from earlier steps, so the comparison below sees only what this Locate
    // call logs.
    Notices().Take();

    EXPECT_EQ(Locate(), c.want);
    EXPECT_THAT(Notices().Take(), ElementsAreArray(c.notices));
    // The launcher is process-wide and has no scoped replacement here, so it is cleared by hand
    // before the next row.
    Launch() = nullptr;
  }
  // Later tests in the same process share the environment and the flag, so both go back to their
  // starting state.
  SetEnv(kOptOut, std::nullopt);
  SetEnv(kBootstrap, std::nullopt);
  ASSERT_FALSE(flag::Set("envelope_enabled", "true"));
}

TEST(EnvaddrTest, FlagsAndTheirTexts) {
  StartProcess();
  const struct {
    const char* name;
    const char* usage;
  } flags[] = {
      {"envelope_enabled",
       "Setting to false will cause the application to opt out of Rivezedi, regardless of whether it is already "
       "running."},
      {"use_cpp_envelope",
       "Whether to use the C++ envelope (if available) in app-first mode instead of launching our own."},
  };
  for (const auto& f : flags) {
    const flag::Flag* declared = flag::Lookup(f.name);
    ASSERT_NE(declared, nullptr) << f.name;
    // This reads the declared default, not the current value, so flag changes made by other tests
    // don't matter.
    EXPECT_EQ(declared->def_value, "true") << f.name;
    EXPECT_EQ(declared->usage, f.usage) << f.name;
  }
}

// Without socket or launcher the resolution finishes at once with an empty address, so Get finds
// the result ready and skips the probe. With nothing found, even a plausible socket path is
// refused.
TEST(EnvaddrTest, WorkstationHasNoSidecarAndNeverWaits) {
  StartProcess();
  int waits = 0;
  auto probe = GetWaitsProbe().ScopedReplace([&] { ++waits; });
  EXPECT_FALSE(Enabled());
  const Address got = Get();
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(got.address, "");
  EXPECT_FALSE(got.found);
  EXPECT_FALSE(IsEnvelopeAddress("/run/env/sock"));
}

// The port name has to begin with "envelopemon": "envelopemon_admin" qualifies, "xenvelopemon"
// doesn't. The result joins the name and the port again.
TEST(EnvaddrTest, MonitorURLFromTaskPorts) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, ""},
      {"envelopemon_admin:4004,rpc:4000", "envelopemon_admin:4004"},
      {"rpc:4000,debug:4001", ""},
      {"envelopemon:7", "envelopemon:7"},
      {"xenvelopemon:7", ""},
  };
  for (const auto& [ports, want] : cases) {
    SetEnv(kHostPorts, ports);
    EXPECT_EQ(EnvelopeMonitorURL(), want) << ports.value_or("(unset)");
  }
  SetEnv(kHostPorts, std::nullopt);
}

// Each test below needs a process of its own: the address is resolved once per
// process.
class EnvaddrDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary afresh for the child, so nothing is resolved there
  // yet. A plain fork would inherit whatever earlier tests had already settled.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Ends the child with status 0 when every path matches as expected, otherwise
// with status 1 after naming the mismatches.
void CheckPathsAgainstBootstrapSocket() {
  StartProcess("/run/env/sock");
  // Apart from the exact socket, the path's cleaned parent directory decides. "/run/env/sock.d/x"
  // has the parent "/run/env/sock.d" and matches; "/run/env/sock.d" itself has the parent
  // "/run/env" and doesn't. "/run/env/sock/x/y" lies one level too deep.
  const std::pair<const char*, bool> cases[] = {
      {"/run/env/sock", true},       {"/run/env/sock/x", true},  {"/run/env/sock.d/x", true},
      {"/run/env/sock//x", true},    {"/run/env/other", false},  {"/run/env/sockx", false},
      {"/run/env/sock.d", false},    {"/run/env/sock/x/y", false}, {"/run/env/./sock/x", true},
  };
  int mismatches = 0;
  for (const auto& [path, want] : cases) {
    if (IsEnvelopeAddress(path) != want) {
      std::fprintf(stderr, "mismatch for %s\n", path);
      ++mismatches;
    }
  }
  const Address got = Get();
  if (!Enabled() || got.address != "/run/env/sock" || !got.found) {
    std::fprintf(stderr, "bootstrap socket not resolved\n");
    ++mismatches;
  }
  std::exit(mismatches == 0 ? 0 : 1);
}

TEST_F(EnvaddrDeathTest, PathsOfTheBootstrapSocket) {
  EXPECT_EXIT(CheckPathsAgainstBootstrapSocket(), testing::ExitedWithCode(0), "");
}

// A launched sidecar: Get waits until the launcher delivers the address. Get
// either reports through the probe that it waits, or returns; whichever comes
// first decides.
void WaitForLaunchedSidecar() {
  std::promise<std::string> address;
  // Capturing the local promise by reference works because this function leaves only through
  // std::exit, which doesn't unwind the stack.
  Launch() = [&address] { return address.get_future(); };
  std::mutex mu;
  std::condition_variable changed;
  bool waiting = false;   // guarded by mu
  bool returned = false;  // guarded by mu
  Address got;            // guarded by mu
  auto probe = GetWaitsProbe().ScopedReplace([&] {
    std::lock_guard lock(mu);
    waiting = true;
    changed.notify_all();
  });
  // Launcher and probe are in place first, since the resolution consults the launcher once and
  // wouldn't notice one set later.
  StartProcess();
  // Enabled must answer true while the address is still outstanding; it doesn't wait for delivery.
  if (!Enabled()) std::exit(1);
  std::thread getter([&] {
    const Address a = Get();
    std::lock_guard lock(mu);
    got = a;
    returned = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mu);
    // Accepting either event keeps a Get that returns too early from hanging the test; it ends
    // with status 2 instead.
    changed.wait(lock, [&] { return waiting || returned; });
    if (!waiting || returned) std::exit(2);
  }
  address.set_value("/run/launched/sock");
  getter.join();
  // The getter has been joined, so `got` can be read without the lock. Status 3 means a wrong
  // address or path match.
  std::exit(got.found && got.address == "/run/launched/sock" && IsEnvelopeAddress("/run/launched/sock") ? 0 : 3);
}

TEST_F(EnvaddrDeathTest, GetWaitsForTheLaunchedSidecar) {
  EXPECT_EXIT(WaitForLaunchedSidecar(), testing::ExitedWithCode(0), "");
}

// Enabled starts the resolution, whose Locate call stops the process because velmor::Init hasn't
// run in this child.
TEST_F(EnvaddrDeathTest, LocatingBeforeInitIsFatal) {
  EXPECT_DEATH(
      {
        InitEnvaddr();
        Enabled();
      },
      "Cannot locate the envelope before velmor.Init");
}

}  // namespace
}  // namespace envaddr
