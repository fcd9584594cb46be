// The client channel: one target, one backend connection per address its
// balancer may pick, the per-address bookkeeping that keeps the balancer's
// view in step with the connections, the channel's health and the count of
// calls that hold a pick.
//
// Lock order (docs/ARCHITECTURE.md, "Lock order in the RPC core"): a
// stream's first send, a call's, a stream's, a connection status record's, a
// backend connection's, the channel's `mu`, then the status manager's; a
// thread takes only locks later than those it holds. Under `mu` the registry
// may be called; a backend connection's, a call's or a record's lock never
// is taken.
#pragma once

#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/result.h"
#include "core/signal.h"
#include "net/base/health/health.h"
#include "net/base/netqos/netqos.h"
#include "net/rpc/socket.h"

class RPC_Request;
namespace intercept {
class Params;
struct Interceptor;
}
namespace logz {
class Trace;
}
namespace rpcstats {
class ClientConnStatus;
}
namespace security_narv_l2 {
class SecureWrapperCryptoOptions;
}
namespace server_authz {
class UnrestrictedClientPolicy;
}

namespace rpc {

class Call;
class CallOption;
class ClientConn;
class ConnectionFailureStatus;
class bdpEstimator;
class netAddrConn;
struct message;

// A channel target, as its user named it, and one backend address (the text
// the balancer returns and the dial function is given).
using rpcAddr = std::string;
using netAddr = std::string;

// Picks a backend address for each call. Called from any task, sometimes
// with the channel's lock held (Up, Down): it must be safe for concurrent
// use and must not call back into the channel. Close runs on the closing
// task without the lock and may wait with a bound. Lent to the channel,
// which lets it go once its close closed it (a Get or Put under way holds
// its own reference until it returns): what it captures it owns, and a user
// of the channel (its owner's handle, a stub bound outside the channel's
// tasks) is never one of those, or the channel would never see its last
// user go. A holder's reference (a stub bound through the channel's own
// pointer on one of its tasks, say in Up) it may keep: the close's letting
// go ends the cycle.
class Balancer {
 public:
  virtual ~Balancer() = default;
  virtual core::Error Close() = 0;
  virtual void Down(const netAddr& addr) = 0;
  virtual std::pair<std::string, core::Error> Get(Call* call) = 0;
  virtual std::string Name() = 0;
  virtual void Put(const netAddr& addr, Call* call) = 0;
  virtual void Up(const netAddr& addr) = 0;
};

class ConcurrencySafeBalancer : public Balancer {
 public:
  // A marker; never called.
  virtual void ConcurrencySafe() = 0;
};

// Offered by a balancer that takes lame-duck backends out apart from dead
// ones; the channel asks for it at each use.
class Lameducker {
 public:
  virtual ~Lameducker() = default;
  virtual void EnterLameduck(const netAddr& addr) = 0;
  virtual void ExitLameduck(const netAddr& addr) = 0;
};

struct AddrUpdate {
  std::vector<std::string> Addrs;
  core::Error Err;
};

// The source of backend address lists. Lent to the channel like a balancer:
// it owns what it captures, and never a user of the channel; it may keep a
// holder's stub, since the close lets it go once it closed it and the
// address updater ended. The updater reads its own reference of the watcher,
// never the channel's field.
class AddrWatcher {
 public:
  virtual ~AddrWatcher() = default;
  virtual core::Error Close() = 0;
  virtual std::shared_ptr<core::BoundedQueue<AddrUpdate>> Updates() = 0;
};

// Opens a backend socket of `network` to `addr` with the channel's QoS (the
// settings a dial needs are its arguments). Called on the channel's dialer
// tasks, which may still run after the owner closed the channel and let it
// go (Close does not wait for a dial in progress): what the function
// captures it owns, by value or by a counted reference, never borrowed from a
// frame the owner may leave, and never a user of the channel itself (the
// channel would never see its last user go, and would redial for ever), nor
// a holder's reference (the channel holds the function until it is freed).
using NetDialFunc =
    std::function<core::Result<std::unique_ptr<netSocket>>(std::string_view network, std::string_view addr,
                                                           netqos::Class qos)>;

// Per-address bookkeeping, guarded by the channel's `mu`.
struct netAddrInfo {
  std::shared_ptr<netAddrConn> nc;
  std::shared_ptr<rpcstats::ClientConnStatus> connStatus;
  std::shared_ptr<ConnectionFailureStatus> connectionFailureStatus;
  bool isConnectionFailureStatus = false;
  int64_t retries = 0;
  core::Time startTime{};
  bool mayRedial = false;
  bool addrUp = false;
  bool lameduck = false;
  bool balancerUp = false;
  bool enteredLameduck = false;
  // Set by retire, cleared when the address is named again (netAddrConn):
  // the address is no longer listed, and no pick or redial makes a
  // connection for it.
  bool retired = false;
};

// The picks of one attempt that may come to nothing (the balancer answered
// an address the channel does not list, or the connection picked drains)
// with no address retired meanwhile, before the attempt ends: a correct
// channel has none, and a misled balancer cannot make a call pick for ever.
inline constexpr int kMaxUnexplainedPicks = 4;

// A connection that lived at least this long after its dial was due is
// redialled at once.
inline constexpr core::Duration minConnectionAge = std::chrono::seconds(310);

// The first redial delay and its ceiling; the handshake timeout's base and
// ceiling.
inline constexpr core::Duration minRetryDelay = std::chrono::milliseconds(100);
inline constexpr core::Duration maxRetryDelay = std::chrono::seconds(20);
inline constexpr core::Duration minHandshakeTimeout = std::chrono::seconds(180);
inline constexpr core::Duration maxHandshakeTimeout = std::chrono::seconds(300);

// Made only by New, which answers the first of its users' references. Two
// counts keep a channel:
// - its users: the owner's handle, each stub bound to it outside the
//   channel's own tasks, each call made through such a stub and, through its
//   call, each stream handle. They are the answer of New and its copies
//   (std::shared_ptr<ClientConn>, sharing one count of their own). When the
//   last user goes without Close, the channel closes as Close would, on a
//   task of its own: the drop only starts the close, so it never waits for
//   the dropping thread, whatever that thread runs (a timer, a context
//   action, a call's path) or holds;
// - its holders: every user count's own reference, each task the channel
//   starts, a running Close (shared_from_this), and a stub bound or a call
//   made on one of the channel's own tasks. The last one frees the channel.
//   Tasks are not users: a reader, a dialer, the address updater or what
//   they start never keeps a channel nobody can use open.
// The owner closes the channel, then may drop its reference at once, from
// any thread, even inside an interceptor, a hook or a context action of one
// of its calls. A close never waits for the thread it runs on, nor for
// anything only that thread can do (docs/ARCHITECTURE.md, "Where a close
// runs").
class ClientConn : public std::enable_shared_from_this<ClientConn> {
  // Only New makes a channel (make_shared needs a public constructor).
  struct madeByNew {
    explicit madeByNew() = default;
  };

 public:
  // A new channel and its first user reference.
  static std::shared_ptr<ClientConn> New();

  explicit ClientConn(madeByNew) {}
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // One more user reference, for a user that reaches the channel through a
  // pointer another lent it (Call::ForClient, a stub bound through the
  // channel's own pointer outside its tasks); none once the last user went.
  std::shared_ptr<ClientConn> user() const { return users_.lock(); }
  // True when `ref` is a user reference of this channel, not a holder's.
  bool isUser(const std::shared_ptr<ClientConn>& ref) const {
    return !ref.owner_before(users_) && !users_.owner_before(ref);
  }
  // True on a task of this channel (its reader, dialers, address updater,
  // close, a stream's tasks).
  bool onOwnTask() const;

  const rpcAddr& Addr() const { return addr; }
  const std::string& NextProtocol() const { return nextProtocol; }
  const std::string& Security() const { return security; }
  health::Watcher& HealthWatcher() { return *h; }
  // "rpc.ClientConn(target)".
  std::string String() const;

  // Stores `key` as the outbound-ACL exemption key.
  void ExemptFromOutboundACL(std::any key);
  // True exactly when the stored key is of the exemption key's own type; its
  // value is not looked at.
  bool IsExempt();

  // Takes `mu`; false (and `mu` released, no broadcast) once closing.
  bool lock();
  // Releases `mu`, then broadcasts `cv`.
  void unlock();

  // The address updater's "add": lists `addr` (named again after its
  // retirement, it is listed anew) and answers its backend connection,
  // created with its dialer (after the redial delay) when the address has
  // none; false once closing.
  std::pair<std::shared_ptr<rpc::netAddrConn>, bool> netAddrConn(const netAddr& addr);
  // The same for a pick or a redial, only for a listed address: one that has
  // an info (the updater, or a test, named it) not retired since. For any
  // other address it makes nothing and answers none (true, a null
  // connection): a pick made just before the updater retired the address
  // never brings it back. False once closing.
  std::pair<std::shared_ptr<rpc::netAddrConn>, bool> listedNetAddrConn(const netAddr& addr);
  // The address updater's "remove": `addr` is no longer listed, its
  // connection (if any) leaves through `draining` with no redial, closes once
  // its calls end, and a redial already asked for makes nothing. Its redial
  // backoff starts over: named again, it is dialled at once. An address the
  // balancer holds as lame duck leaves it through ExitLameduck and Down, so
  // that the balancer never keeps an address the channel no longer lists.
  // Once the address has no connection left (forgetRetired) the channel
  // keeps nothing of it.
  void retire(const netAddr& addr);
  // Takes out `addr`'s info and its connection status record when the
  // address is retired and neither a current nor a draining connection of it
  // is left: a channel whose backends come and go under new addresses keeps
  // only the listed and the draining ones. The caller holds `mu`.
  void forgetRetired(const netAddr& addr);
  // A new backend connection whose dialer waits `delay`, then dials with the
  // handshake timeout `timeout`, and its new connection status record (the
  // connection its counter); the caller holds `mu` (the dialer starts once
  // it is released).
  std::shared_ptr<rpc::netAddrConn> newNetAddrConn(const netAddr& addr, core::Duration delay, core::Duration timeout);

  // The state changes; the caller holds `mu` for setHealth, balance and
  // disconnect.
  void setHealth();
  void balance(const netAddr& addr, netAddrInfo& info);
  void up(rpc::netAddrConn* nc);
  void duck(rpc::netAddrConn* nc, bool lame);
  // With `mayRedial`, the replacement is created by a task that starts once
  // the caller releases `mu` through unlock (listedNetAddrConn: none when the
  // address was retired meanwhile).
  void disconnect(netAddrInfo& info, bool mayRedial);

  // Waits, with `mu` held, until a pick may be made; the call may be null.
  core::Error wait(Call* call, std::unique_lock<std::mutex>& held);
  // A balancer pick, counted in `active` until `put`, and marked on the
  // call (`Call::pickHeld`). A pick whose Get was under way when the close
  // began is given back and answered statusClosing. Once the balancer has
  // closed (only a pick the closing call itself held can come back then)
  // `put` only counts.
  std::pair<netAddr, core::Error> get(Call* call);
  void put(const netAddr& addr, Call* call);
  // Gives a pick back; wakes a waiting Close when it was the last.
  void decActive();
  // Attaches `call` to a backend connection: a balancer pick (counted until
  // given back) and the connection of the picked address (listedNetAddrConn:
  // a pick of an address that is not listed is given back and made again:
  // as often as addresses were retired while the balancer's Get ran, and a
  // few times more at most before the call ends with a client error, which
  // only a balancer that answers addresses the channel never listed earns),
  // with the proxy
  // header in the request's extensions when the header is asked for and the
  // channel's protocol is a TCP one. A closing channel gives the pick back and
  // answers statusClosing. A call that already has a backend connection is an
  // internal fault (FATAL record). Takes the channel's lock before the
  // call's, never both.
  core::Error pickBackend(Call* call);
  // Gives up the call's pick without failing its backend connection: takes
  // the call off it and gives the pick back. Nothing for a call without one.
  // The caller does not hold the call's lock.
  void stopRPC(Call* call);
  // After an attempt failed with `st`: makes it the call's status (an RPC
  // status by code and message, any other status unchanged, an error without
  // status a client error with its text), takes the call off its backend
  // connection and gives the pick back. An UnknownError or Unreachable status
  // closes that connection with the call's status, on a task of its own, when
  // it is still its address's connection and the channel is not closing.
  // Releases the call's lock before it takes the channel's.
  void handleCallError(Call* call, const core::Error& st);
  // Tells the backend `call` was sent to that it is cancelled: removes the
  // call from its backend connection, queues the cancel frame `req` (built in
  // `msg`) when the call was still registered there and the connection is
  // open, and gives the pick back. Nothing for a call without backend
  // connection. Run by the call's wait loop only.
  void sendCancel(Call* call, message* msg, RPC_Request& req);

  // Starts a prepared call, once: opens its span as a child of the caller's,
  // takes the span's ID as the call's and puts it, the tracing and stats
  // facts and the scheduling hash into the request header, runs the hooks of
  // the start event and marks the call started. The call's lock is not held
  // by the caller.
  void startRPC(Call* call);

  // Sends one attempt of a started call: picks its backend connection
  // (pickBackend, whose failure is answered unchanged), counts the message
  // and sends on that connection (netAddrConn::sendRPC). A connection that
  // drains refuses the call before anything goes out (its address was
  // retired after the pick): the pick is given back and made again, as for
  // a pick of an unlisted address. The send interceptors run once for the
  // attempt: a refusal that came after they ran does not run them (nor wait
  // a delay they proposed) again on the next pick, which then sends on the
  // interceptors' word given for the refused connection. Runs for the first
  // attempt and for every resend; the call's lock is not held by the caller.
  core::Error sendRPC(Call* call, const intercept::Params& ip);

  // Records a connection failure status of an address; an address without
  // info is ignored.
  void setConnectionFailureStatus(const netAddr& addr, bool set,
                                  std::shared_ptr<ConnectionFailureStatus> status);

  // Closes the watcher, every backend connection and the balancer, after the
  // address updater has stopped and every pick has been put back, and lets the
  // watcher and the balancer go; the balancer's error. Called on the timer task
  // (a timer's action) or in a signal's actions (a context's action, on its
  // canceller or the timer task), it begins the close there (the channel is
  // closing from then on) and returns none at once: the close completes on a
  // task of its own, and the calls end with the closing status as they next
  // act. Run by the address updater, it does not wait for the updater's end. It
  // never waits for a call's last act: a call still returning holds the channel
  // itself. Run on a call's own path (an interceptor, a hook, a balancer, a
  // call option) it does not wait for the pick that call holds, which only the
  // waiting thread could give back: that pick comes back after the balancer
  // closed. The picks held on this thread are counted anew at each wake-up, so
  // a pick of its call that another task gave back meanwhile leaves only the
  // others' to wait for: the balancer never closes while a Get runs. A second
  // Close returns none at once.
  core::Error Close();

  // Bandwidth-delay-product estimation on every wire connection, current and
  // later, up to `maxEstimate`.
  void EnableBdpEstimator(uint64_t maxEstimate);
  // The estimator of the first backend connection whose wire connection has
  // estimation on; null when none has.
  rpc::bdpEstimator* TestOnlyGetBdpEstimator();

  // Starts `fn` as a task of the channel, which holds the channel until it
  // ends. The caller holds `mu`; the task starts once unlock releases it.
  void startTaskLocked(std::function<void()> fn);
  // Starts `fn` at once as a task of the channel; the caller does not hold
  // `mu`.
  void startTaskUnlocked(std::function<void()> fn);
  // Starts `fn` as the channel's address updater: a task of the channel,
  // with `addrUpdaterRunning` set until it returns (then cleared under `mu`,
  // with a broadcast). The caller holds `mu`; the task starts once unlock
  // releases it.
  void startAddrUpdaterLocked(std::function<void()> fn);
  // True on this channel's address updater.
  bool onUpdaterTask() const;

  // The balancer, for a use outside `mu` (the dialer's channel options): the
  // copy keeps it alive while the caller uses it. None once the close let it
  // go. Takes `mu`.
  std::shared_ptr<ConcurrencySafeBalancer> balancerRef();

  // The record, in order.
  std::unique_ptr<health::Health> h = std::make_unique<health::Health>();
  std::string protocol;
  rpcAddr addr;
  std::string security;
  std::string nextProtocol;
  std::shared_ptr<const server_authz::UnrestrictedClientPolicy> serverAuthorizationPolicy;
  std::shared_ptr<const security_narv_l2::SecureWrapperCryptoOptions> secureWrapperCryptoOptions;
  // Set by the owner before the channel is shared; the close closes it, then
  // lets it go under `mu` once the address updater ended.
  std::shared_ptr<AddrWatcher> watcher;
  std::mutex mu;
  std::condition_variable cv;  // on mu
  std::atomic<bool> closing{false};
  bool addrUpdaterRunning = false;
  // Set by the owner before the channel is shared; the close lets it go
  // (under `mu`, once `balancerClosed` is set and no Put reaches it). Read
  // under `mu` (balance; a Get's own copy, taken as its pick is counted;
  // balancerRef), or by a Put that counted itself in `putsRunning` and then
  // found `balancerClosed` unset, which the close waits for.
  std::shared_ptr<ConcurrencySafeBalancer> balancer;
  int64_t nup = 0;
  int64_t balancerUp = 0;
  std::atomic<int64_t> active{0};
  // Counts the retirements of addresses, each taken under `mu`: a pick that
  // lands on an address the channel no longer lists, or on a connection that
  // drains, while this count moved was overtaken by an address change, not
  // misled by its balancer, and is made again without a limit.
  std::atomic<uint64_t> retirements{0};
  std::unique_ptr<std::map<netAddr, std::shared_ptr<netAddrInfo>>> infos =
      std::make_unique<std::map<netAddr, std::shared_ptr<netAddrInfo>>>();
  // The connections retire took out of their address's info, each under its
  // own key until its close erases it or the channel's close closes it: one
  // address named again and retired again may have several draining.
  std::unique_ptr<std::map<const rpc::netAddrConn*, std::shared_ptr<rpc::netAddrConn>>> draining =
      std::make_unique<std::map<const rpc::netAddrConn*, std::shared_ptr<rpc::netAddrConn>>>();
  // The channel's event log, shared: a close that runs on a task of its own
  // (the last user's, or one begun on the timer task) may finish it after
  // the owner let the channel go. Read and cleared under `mu`.
  std::shared_ptr<logz::Trace> trace;
  netqos::Class qos;
  core::Duration requestedFDD{0};
  core::Duration timeout{0};
  // Before the caller's. Like the interceptor, each is lent: it owns what it
  // captures, and no reference of the channel.
  std::vector<std::shared_ptr<CallOption>> defaultCallOpts;
  bool alwaysSendCreds = false;
  bool ignoreLameduck = false;
  // The dial (none: netDial). The channel holds what its owner lends it (this
  // function and what it captures, the interceptor, the default call
  // options) until it is freed, the balancer and the watcher until its close
  // let them go, and a replaced process-wide operation (dialOp, startTask)
  // is called by its tasks until they end: each must own what it captures,
  // and none may hold a user of the channel (NetDialFunc); those kept until
  // the channel is freed hold no reference of it at all, not even a
  // holder's.
  NetDialFunc dialFunc;
  std::any outboundACLKey;
  bool allowPSP = false;
  // Lent: its functions own what they capture, and no reference of the
  // channel (held until the channel is freed, a holder's would keep it).
  std::shared_ptr<intercept::Interceptor> interceptor;
  bool disableBidistreamRetry = false;
  uint64_t maxBdpEstimate = 0;

  // Closed when Close begins: it ends the resend delays of the channel's
  // calls, a call that has not sent yet and a legacy stream's delivery.
  const core::Signal closeBegun;
  // Set (under `mu`) just before the balancer's Close, which waits for the
  // Puts under way (`putsRunning`).
  std::atomic<bool> balancerClosed{false};
  std::atomic<int64_t> putsRunning{0};

 private:
  // `fn` as a task that holds the channel.
  std::function<void()> channelTask(std::function<void()> fn);
  // Starts the tasks asked for under `mu`; `mu` is not held.
  static void startPending(std::vector<std::function<void()>> tasks);
  // The picks held by calls whose path the current thread is on (Close run
  // from an interceptor, a hook, a balancer or a call option of one of them).
  int64_t picksHeldOnThisThread() const;
  // The balancer Puts the current thread is inside (a Close run from one).
  int64_t putsRunningOnThisThread() const;

  // netAddrConn (`list`) and listedNetAddrConn.
  std::pair<std::shared_ptr<rpc::netAddrConn>, bool> connOf(const netAddr& addr, bool list);

  // The count every user reference shares; its end is the last user's.
  struct userCount;
  // Starts the close of a channel whose last user went without closing it.
  static void closeForLastUser(std::shared_ptr<ClientConn> channel);
  // Starts the close on a task of the channel, which holds it.
  static void startCloseTask(ClientConn& cc);
  // Close's steps, on the calling thread: beginClose (false when a close
  // already began: the channel is marked closing and `closeBegun` closed),
  // then finishClose (the rest), which the caller holds the channel for.
  core::Error closeNow();
  bool beginClose();
  core::Error finishClose();

  // Set once by New, before the channel is shared.
  std::weak_ptr<ClientConn> users_;
  // The held `mu` of lock(), released by unlock().
  std::unique_lock<std::mutex> held_;
  std::vector<std::function<void()>> pending_;  // under mu
};

// Close of a channel that may be absent: the Unreachable error "cc not
// connected before closing" for null.
core::Error Close(ClientConn* cc);

// "<nil rpc.ClientConn>" for null.
std::string String(const ClientConn* cc);

}  // namespace rpc
