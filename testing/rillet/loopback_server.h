// A server for tests made of the RPC core's own server-side parts: it
// listens on 127.0.0.1 port 0 or on a Unix-domain socket, turns each
// accepted socket into a server-side wire connection in a `serverConn`,
// answers the upgrade (and runs the test security layer's handshake when the
// client asks for security), exchanges channel options (responses keep to
// the client's payload format ceiling) and then reads the connection's
// frames on a thread of its own:
//   - REQUEST: a server call, its method looked up in the registry, the
//     request hook, the handler of the implementation registered for the
//     service on a thread of the session's handler pool (or the
//     duplicate-suppression cache's answer), the final response and the
//     response hook;
//   - CANCEL_REQUEST: cancels the call with that ID;
//   - HEALTH_CHECK_REQUEST and BDP_PING: answered; HEALTH_CHECK: nothing;
//   - STREAM_MESSAGE: handed to the stream handler a test installs.
// With `statusRecords` each connection also has a server status record in
// the RPC statistics, as a server's connections do: its frames counted by
// kind, its count of calls running, removed once its reader ended.
// Nothing here waits on time: a test steps a handler with its own gates.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/timer.h"
#include "net/rpc/call.h"
#include "net/rpc/conn.h"
#include "net/rpc/dup_cache.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcstats/connstatus.h"
#include "net/rpc/wire_message.h"
#include "testing/rillet/handler_pool.h"

namespace rillet {

// A connection that has not finished its upgrade and options exchange this
// long after it was accepted is closed (on the replaceable clock): a peer
// that never upgrades holds no thread.
inline constexpr core::Duration kUpgradeBound = std::chrono::seconds(30);

struct loopbackOptions {
  // The wire protocol version answered: the client's, at most this one.
  int32_t version = 9;
  // The security protocol the server speaks with the test security layer;
  // a client asking for another one fails its handshake. Empty: none.
  std::string securityProtocol = "testsec";
  // Announced in the server's channel options when set (seconds).
  std::optional<double> failureDetectionDelay = {};
  // The payload format ceiling announced and kept to in responses; none:
  // the process's highest.
  std::optional<int32_t> maxPayloadFormat = {};
  // Announce lame duck in the first server options.
  bool lameduck = false;
  // A server status record per connection (rpc::statsMgr()), as above.
  bool statusRecords = false;
};

class loopbackServer;

// One accepted connection: the core's server connection and its reader.
// When the reader ends, the calls still running are canceled and the
// handler threads end with them. The server holds it by `shared_ptr` until
// its reader is over; a task that may outlive that (a stream's) holds a share
// of it too.
class loopbackSession : public std::enable_shared_from_this<loopbackSession> {
 public:
  loopbackSession(loopbackServer& server, int fd, std::string network);
  ~loopbackSession();
  loopbackSession(const loopbackSession&) = delete;
  loopbackSession& operator=(const loopbackSession&) = delete;

  rpc::serverConn& serverConn() { return sc_; }
  rpc::conn& conn() { return sc_.conn; }
  // The client's channel options (after the exchange).
  RPC_ClientChannelOptions clientOptions();
  // The upgrade request as read, byte for byte.
  std::string upgradeRequest();
  // Sends server options with the next sequence number, lame duck `on`.
  core::Error announceLameduck(bool on);
  // Closes the socket; the reader ends and cancels the calls still running.
  void close();
  // Waits until the reader and the handler threads have ended.
  void join();
  // True once the reader has ended.
  bool ended();
  // A call of the session begins or ends: its status record's count of
  // calls running (the stream side counts its calls too).
  void callBegins() { active_.n.fetch_add(1); }
  void callEnds() { active_.n.fetch_sub(1); }

 private:
  friend class loopbackServer;
  void run();
  core::Error upgrade();
  core::Error exchangeOptions();
  core::Error sendServerOptions(RPC_ServerChannelOptions opts);
  void readFrames();
  void handleRequest(RPC_Request hdr, rpc::messagePtr msg);
  void serveCall(rpc::Call* call, const rpc::MethodDesc* md, rpc::ServiceImplementation* impl,
                 rpc::messagePtr msg, std::optional<rpc::dupKey> dupKey);
  void finishCall(rpc::Call* call, rpc::dupEntry* entry, std::string_view payload);
  void cancel(uint64_t id);

  // Closes the socket of a connection still upgrading; cut once it is past.
  struct upgradeCloser {
    std::mutex mu;
    rpc::connReadWriteWatcher* rw = nullptr;  // under mu; null once upgraded
  };
  void upgradeDone();
  // The count of calls running, as the status record reads it: an atomic,
  // read under the record's lock.
  struct activeCalls final : rpcstats::ActiveCounter {
    int64_t ActiveCount() override { return n.load(); }
    std::atomic<int64_t> n{0};
  };
  void registerRecord();
  void removeRecord();

  loopbackServer& server_;
  rpc::serverConn sc_;
  std::shared_ptr<upgradeCloser> closer_ = std::make_shared<upgradeCloser>();
  core::Timer upgradeTimer_;
  std::mutex joinMu_;  // one joiner at a time: the server's reaper, a test
  std::thread reader_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;                    // under mu_
  std::atomic<bool> done_{false};         // the reader's last step is over
  std::string request_;                   // under mu_
  RPC_ClientChannelOptions clientOpts_;   // under mu_
  int64_t optionsSeq_ = 0;                // under sc_.conn.mu
  handlerPool handlers_;                  // runs serveCall
  activeCalls active_;
  // The status record (statusRecords), the reader's alone.
  std::shared_ptr<rpcstats::ServerConnStatus> record_;
};

class loopbackServer {
 public:
  // Listens on 127.0.0.1, port 0.
  static std::unique_ptr<loopbackServer> tcp(loopbackOptions options = {});
  // Listens on a Unix-domain socket at `path`, whose file it removes when it
  // ends.
  static std::unique_ptr<loopbackServer> unix(const std::string& path, loopbackOptions options = {});
  // Stops accepting, closes every connection and waits for every thread.
  ~loopbackServer();
  loopbackServer(const loopbackServer&) = delete;
  loopbackServer& operator=(const loopbackServer&) = delete;

  // "tcp" or "unix", and the address a client dials.
  const std::string& network() const { return network_; }
  const std::string& address() const { return address_; }
  const loopbackOptions& options() const { return options_; }

  // Serves the methods of the service registered as `service` (short or
  // full name, as requests name it) with `impl`, which outlives the server.
  void serve(const std::string& service, rpc::ServiceImplementation* impl);

  // Receives each STREAM_MESSAGE frame of a connection, its header and its
  // unpacked frame; without one such frames are dropped.
  using streamHandler = std::function<void(loopbackSession&, RPC_Request&, rpc::messagePtr)>;
  void setStreamHandler(streamHandler handler);

  // Waits until `n` connections were accepted; the n-th (from 1) after, or
  // null when it has ended and was let go.
  std::shared_ptr<loopbackSession> awaitSession(size_t n);
  size_t accepted();
  // The sessions held: open ones, and ended ones not let go yet.
  size_t sessionsHeld();
  // Waits until at most `n` sessions are held; false when `limit` passed
  // first.
  bool awaitSessionsHeld(size_t n, core::Duration limit);
  // Waits until the n-th session (from 1) has ended and was let go; it may
  // live on in a task that holds a share of it.
  void awaitLetGo(size_t n);
  // Announces lame duck (or its end) on every open connection.
  void announceLameduck(bool on);
  // Closes every open connection; the server goes on accepting.
  void closeConnections();

  // The calls whose handler ran, by method ("/Echo.Plain"), and those that
  // were answered from the duplicate-suppression cache.
  int64_t handled(const std::string& method);
  int64_t answeredFromCache();
  // Waits until `n` calls in all have sent their final response and run
  // the response hook.
  void awaitFinished(int64_t n);

 private:
  friend class loopbackSession;
  loopbackServer(int listener, std::string network, std::string address, loopbackOptions options);
  void acceptLoop();
  // Joins and lets go of the sessions whose reader is over.
  void reap();
  void sessionDone();
  rpc::ServiceImplementation* implementation(const std::string& service);
  streamHandler stream();
  void countHandled(const std::string& method);
  void countFinished();

  const int listener_;
  int wake_[2] = {-1, -1};  // a pipe that ends the accept loop
  int reap_[2] = {-1, -1};  // a pipe that wakes the accept loop to reap
  const std::string network_, address_;
  const loopbackOptions options_;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<loopbackSession>> sessions_;        // under mu_, held ones
  std::vector<std::weak_ptr<loopbackSession>> byOrder_;           // under mu_, every accepted one
  std::map<std::string, rpc::ServiceImplementation*> impls_;      // under mu_
  streamHandler stream_;                                          // under mu_
  std::map<std::string, int64_t> handled_;                        // under mu_
  int64_t finished_ = 0;                                          // under mu_
  std::atomic<int64_t> fromCache_{0};
};

// The server call behind a handler's context (null outside a server call).
rpc::Call* serverCallOf(const core::Context& ctx);

}  // namespace rillet
