// Channels for tests: a channel with chosen fields, backend connections
// attached to it without dialing, a balancer that records what the channel
// tells it (with and without lame-duck support) and an event log that keeps
// its lines.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "monitoring/logz/logz.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/netaddr_conn.h"

namespace rillet {

// Records "Up a", "Down a", "Get", "Put a" and "Close"; Get answers `pick`
// and `getErr`.
class recordingBalancer : public rpc::ConcurrencySafeBalancer {
 public:
  core::Error Close() override;
  void ConcurrencySafe() override {}
  void Down(const rpc::netAddr& addr) override { record("Down " + addr); }
  std::pair<std::string, core::Error> Get(rpc::Call* call) override;
  std::string Name() override { return "recording"; }
  void Put(const rpc::netAddr& addr, rpc::Call*) override { record("Put " + addr); }
  void Up(const rpc::netAddr& addr) override { record("Up " + addr); }

  // The events since the last call.
  std::vector<std::string> take();
  void setPick(std::string pick, core::Error err = {});

 protected:
  void record(std::string event);

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
  std::string pick_;
  core::Error getErr_;
};

// Also records "EnterLameduck a" and "ExitLameduck a".
class recordingLameduckBalancer final : public recordingBalancer, public rpc::Lameducker {
 public:
  void EnterLameduck(const rpc::netAddr& addr) override { record("EnterLameduck " + addr); }
  void ExitLameduck(const rpc::netAddr& addr) override { record("ExitLameduck " + addr); }
};

// Keeps every line, formatted; error lines start with "ERROR: ".
class recordingTrace final : public logz::Trace {
 public:
  void Finish() override {}
  void ErrorfArgs(const std::source_location&, std::string_view format,
                  std::span<const core::FormatArg> args) override;
  void PrintfArgs(const std::source_location&, std::string_view format,
                  std::span<const core::FormatArg> args) override;
  std::vector<std::string> take();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct channelFields {
  std::string target = "backend.test:80";
  std::string protocol = "tcp";
  bool ignoreLameduck = false;
  std::shared_ptr<rpc::ConcurrencySafeBalancer> balancer;  // none: a recordingBalancer
  std::shared_ptr<logz::Trace> trace = {};
};

// A channel with `fields` and no address yet; it is in the channel registry
// until its owner removes it. The handle closes the channel on the thread
// that lets its last copy go (on the timer task, that only starts the close).
std::shared_ptr<rpc::ClientConn> newTestChannel(channelFields fields);

// The backend connection of `addr` as the channel's creation would make it,
// without a dialer: the address's info (made when missing) points at it with
// `mayRedial` set, `startTime` now and one more retry; it is in the backend
// connection registry. `wire` (may be null) becomes its wire connection.
std::shared_ptr<rpc::netAddrConn> attachBackend(rpc::ClientConn& cc, const std::string& addr,
                                                std::shared_ptr<rpc::conn> wire = nullptr);

// The info of `addr`, null when the channel has none; read under the
// channel's lock.
std::shared_ptr<rpc::netAddrInfo> infoOf(rpc::ClientConn& cc, const std::string& addr);

}  // namespace rillet
