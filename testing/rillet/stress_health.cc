// A connection a stress round keeps until its health checker sent a check:
// a channel of its own to a server that announces the shortest failure
// detection delay, one call answered on it, then nothing written, so that
// the checker's timer action sends a check about a second later (under the
// timer service's run lock, taking the checker's state and the connection's
// writer list); the channel's close then stops the checker under its state.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/signal.h"
#include "core/temp_dir.h"
#include "net/rpc/client.h"
#include "net/rpc/rpcstats/rpcstats.h"
#include "net/rpc/rpcz.h"
#include "rillettest/echo.pb.h"
#include "rillettest/echo.rillet.h"
#include "testing/rillet/channel_builder.h"
#include "testing/rillet/loopback_server.h"
#include "testing/rillet/loopback_test_support.h"
#include "testing/rillet/stress_board.h"
#include "testing/rillet/stress_channel.h"
#include "testing/rillet/stress_round.h"

namespace rillet::stresstest {
namespace {

using namespace std::chrono_literals;

// The shortest delay a server may announce: the check is due half of it
// after the connection's last write (its time kept in whole seconds), and
// the connection counts as lost once nothing was read for all of it.
constexpr double kKeptFailureDelaySeconds = 2;
// The round waits this long at most after the call's answer for the check
// to reach the server.
constexpr auto kKeptBound = 2500ms;
constexpr auto kKeptPoll = 5ms;
// The whole of it, dial and close included, for the watchdog.
constexpr std::chrono::milliseconds kKeptWatch{12000};

// How many health checks the server at `addr` counted on its connections'
// status records.
uint64_t checksAt(const std::string& addr) {
  uint64_t n = 0;
  for (const rpcstats::serverConnStatusSnapshot& s : rpc::statsMgr()->snapshotServerConnStatuses().Snaps) {
    if (s.Laddr == addr) n += s.RequestStats[1].Count;  // HEALTH_CHECK
  }
  return n;
}

}  // namespace

void stressRound::keepConnection() {
  const uint64_t timed = b_.timedBegin("the kept connection (dial, its check, its close)", kKeptWatch);
  core::TempDir dir("channel_stress_kept");
  const core::Signal gate;
  auto box = std::make_unique<serverBox>(
      dir, gate, std::make_shared<serverLog>(), 0,
      loopbackOptions{.failureDetectionDelay = kKeptFailureDelaySeconds, .statusRecords = true});
  const std::string addr = box->server->address();
  builtChannel built = buildChannel({.protocol = "tcp", .addrs = {addr}});
  const std::weak_ptr<rpc::ClientConn> channel = built.cc;
  {
    rpc::Client stub;
    stub.ClientInit(built.cc, &rillettest::EchoServiceDesc);
    const auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
    EchoResponse resp;
    const core::Error err = echoPlain(stub, ctx, requestText(behaviour::echo, nextId(), 0), resp);
    cancel();
    found_->seen(std::string("the kept connection's call: ") + (err ? "failed" : "answered"));
  }
  // Nothing is written from here on: the checker's check goes out. The
  // run's last round does not wait for it past the run's time.
  steadyClock::time_point until = steadyClock::now() + kKeptBound;
  if (stepsUntil_.has_value()) until = std::min(until, *stepsUntil_);
  bool checked = false;
  while (!(checked = checksAt(addr) > 0) && steadyClock::now() < until) std::this_thread::sleep_for(kKeptPoll);
  found_->seen(checked ? "the kept connection's health check reached its server"
                       : "the kept connection saw no health check within its wait");
  (void)built.cc->Close();
  (void)built.watcher->Close();
  built = {};
  tasks_.awaitFreed(channel);
  box.reset();
  b_.timedEnd(timed);
}

}  // namespace rillet::stresstest
