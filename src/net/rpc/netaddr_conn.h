// A backend connection: the channel's link to one backend address. It owns at
// most one wire connection over its life, holds the calls in flight on it in
// a sharded map by call ID, and fails them all when it closes. A closed
// backend connection is never reused.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/replaceable.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/rpcstats/connstatus.h"
#include "net/rpc/rpcstats/rpcstats.h"

namespace intercept {
class Params;
}
namespace rpcpsp {
struct ClientData;
}

namespace rpc {

class Call;
class ConnectionFailureStatus;
class callRef;
class conn;
struct clientEvent;
struct message;
struct readRPCReq;

// The calls of one connection by ID, in 101 shards (ID mod 101) so that
// concurrent calls rarely share a lock; the count is kept apart so nobody
// visits the shards to count. An entry is the connection's reference to its
// call: the call's share (`Call::self`), never the call itself. Whoever
// reaches a call through the map does so under the entry's shard lock and
// through the share (`callRef::with`), so an entry its owner failed to
// remove reaches nothing once the call ended. Under a shard lock only the
// share's count and the call's event queue are taken; the call's end waits
// for such a use in progress and holds no shard lock meanwhile.
class activeMap {
 public:
  static constexpr size_t kShards = 101;

  // Registers `c` (alive: the caller is its owner) under `id` by its share.
  void add(uint64_t id, const Call* c);
  // Removes the ID only when it maps to `c`'s share.
  bool remove(uint64_t id, const Call* c);
  // The share registered under `id`, none when the ID has no call; it may
  // answer "ended" by the time it is used.
  std::shared_ptr<callRef> lookup(uint64_t id);
  // Pushes `ev` on the event queue of the call of `id`, under the shard's
  // lock, so that a call removed from the map (before it goes) never
  // receives it; false, with `ev` untouched, when the ID has no live call
  // with a queue. An entry whose call ended is dropped.
  bool deliver(uint64_t id, clientEvent& ev);
  // Takes every entry out, shard by shard, pushing `make()` on the event
  // queue of each live call that has one under its shard's lock, like
  // `deliver`: the map's reference to a call ends with its entry, so an
  // owner whose `remove` fails knows the push is over. Answers how many
  // entries it took, ended calls' included.
  size_t failAll(const std::function<clientEvent()>& make);
  int32_t count() const { return n.load(); }

  static size_t shardOf(uint64_t id) { return id % kShards; }

 private:
  struct shard {
    std::mutex mu;
    std::unique_ptr<std::map<uint64_t, std::shared_ptr<callRef>>> calls;  // under mu; made on the first add
  };
  std::atomic<int32_t> n{0};  // the entries of all shards
  std::array<shard, kShards> shards;
};

// Starts a task running `fn`; tests replace it to run tasks where they
// choose.
core::Replaceable<void(std::function<void()> fn)>& startTask();

class netAddrConn;

// Dials a backend connection's address and sets up its wire connection: the
// wire connection, or the status the dial failed with. Tests replace it.
core::Replaceable<std::pair<std::shared_ptr<conn>, core::Error>(netAddrConn& nc)>& dialOp();

class netAddrConn final : public rpcstats::ActiveCounter,
                          public rpcstats::TCPListener,
                          public std::enable_shared_from_this<netAddrConn> {
 public:
  netAddrConn() = default;
  netAddrConn(const netAddrConn&) = delete;
  netAddrConn& operator=(const netAddrConn&) = delete;

  // Exclusive use: false (nothing held) once closing.
  bool lock();
  // Starts the close that ends draining (once, when no call is left), then
  // releases the lock.
  void unlock();
  // Shared use: the status the connection closed with (lock not held) once
  // closing. Every close records its status under the lock it marks the
  // connection closing under, so only a close given no status leaves none:
  // that connection went out of use for no failure of its own, and answers
  // as a retired one does (retiredStatus).
  core::Error rLock();
  void rUnlock();

  // Sends one attempt of a started call on this connection: runs the send
  // interceptors, registers the call under its ID, settles the attempt's
  // security level and peer facts, asks the outbound access list (not for
  // "unix"), and writes the request frame. The status that fails the
  // attempt, or none; a write that timed out is none (the call ends through
  // its deadline). The call stays registered only when its frame went out,
  // or partly out before the write timed out; every other return leaves it
  // unregistered. A connection that drains takes no call: the check and the
  // registration are one step under the connection's lock, so a drain that
  // found no call and decided to close never meets a call registered after
  // it; the attempt then answers refusedWhileDraining() with nothing
  // written (the channel's closing status once the channel closes). With
  // `hooked` (may be null) set, the send interceptors already ran for this
  // attempt on a connection that then refused it, and are not run again;
  // it is set once they ran here. The call's lock is not held by the caller.
  core::Error sendRPC(Call* call, const intercept::Params& ip, bool* hooked = nullptr);
  // The status of an attempt a draining connection refused, or one that
  // found the connection closed by its drain: nothing went out and the call
  // is not registered, so ClientConn::sendRPC gives the pick back and picks
  // again. It reads as statusRetired; only its identity tells it apart.
  static const core::Error& refusedWhileDraining();

  // Removes `call` when its ID maps to it; the last call of a draining
  // connection starts its close. True when the call was removed.
  bool removeCall(Call* call);
  // No new calls; closes when the last call ends, with retiredStatus.
  void drain();
  // The status a drained connection closes with: the channel's closing
  // status once the channel closes (its close drains every connection), else
  // statusRetired, so that an open channel never answers its closing status
  // for a connection its address update retired.
  core::Error retiredStatus() const;
  // Stores the server's lame-duck announcement; true when it changed.
  bool duck(bool lame);
  // Closes the connection with `status` (the health checker's time-out
  // status, when it declared one, replaces it), fails every call in flight
  // with it and lets the channel disconnect the address. Only the first
  // close does anything; it also ends the dialer's sleep.
  void close(core::Error status);

  // Opens the socket to `addr`, upgrades it, runs the security layer's
  // client handshake and exchanges channel options, all within the handshake
  // timeout; the ready wire connection, or none and an RPC-space status (the
  // connection closed).
  std::pair<std::shared_ptr<rpc::conn>, core::Error> dial();

  // The server's first options frame on c, from wire version 5 on: a frame
  // of another type, unsigned options on a secured connection or a read
  // failure give ServerError; a connection failure status also goes to the
  // channel. Bounded by the dial's socket deadline only.
  core::Error awaitServerOptions(rpc::conn& c);
  // Applies a server options payload to c and to this backend connection
  // (lame duck, then the channel's view of it; the remote label). Options
  // that do not parse are dropped without a status; sensitive options in a
  // frame that was not encrypted on a secured connection are refused.
  core::Error handleServerOptions(rpc::conn& c, std::string_view payload, bool encrypted);

  // The dialer task: waits `delay` (less when the connection closes
  // meanwhile), dials unless the connection is closing or draining by then,
  // installs the wire connection, reports the address up and starts the
  // health checker and the reader.
  void dialer();

  // The reader task of the ready wire connection `wire`, its only reader:
  // reads frame after frame, decoding only the header; responses and stream
  // messages go, still packed, to their call's event queue; control frames
  // are handled here. Ends at the first read or frame error, or an accepted
  // connection failure status, having closed this connection.
  void reader(std::shared_ptr<rpc::conn> wire);
  // Completes a frame the reader handed over, for `call` (may be null): the
  // unpacked, verified payload, or an error. The test points' read-failure
  // switch fails it for a call to "Test"/"EchoSchedulingHash", the message
  // returned untouched.
  std::pair<std::unique_ptr<message>, core::Error> finishReadRPC(rpc::conn& wire, readRPCReq& req, Call* call);

  // "rpc.netAddrConn(addr)" or "rpc.netAddrConn(addr, target)".
  std::string String() const;
  int64_t ActiveCount() override { return active.count(); }
  // The kernel's TCP statistics of the wire connection's socket; absent
  // without a wire connection or for a socket that is not TCP.
  std::optional<rpcstats::TCPInfo> Listen() override;

  // The record, in order.
  ClientConn* cc = nullptr;
  std::shared_ptr<rpcstats::ClientConnStatus> connStatus;
  std::string protocol;
  netAddr addr;
  core::Duration delay{0};
  core::Duration timeout{0};
  std::string security;
  std::shared_ptr<const server_authz::UnrestrictedClientPolicy> serverAuthorizationPolicy;
  std::shared_ptr<const security_narv_l2::SecureWrapperCryptoOptions> secureWrapperCryptoOptions;
  std::shared_ptr<rpcpsp::ClientData> pspClientData;
  // Set by the reader once, after it stored connectionFailureStatus: a reader
  // of the status checks the flag first.
  std::atomic<bool> isConnectionFailureStatus{false};
  std::shared_ptr<ConnectionFailureStatus> connectionFailureStatus;
  activeMap active;
  std::shared_mutex mu;
  bool draining = false;  // under mu, as are the fields below
  bool drained = false;
  bool closing = false;
  bool dialed = false;
  bool lameduck = false;
  std::shared_ptr<rpc::conn> conn;
  // The wire connection a dial is setting up, from its socket's opening until
  // the dial returns: the close shuts its socket, so that a dial waiting for
  // its peer (the upgrade answer, the handshake, the options) ends at once
  // rather than at its deadline.
  std::shared_ptr<rpc::conn> dialing;
  bool privacyBoosted = false;
  core::Error st;

 private:
  // Registers `call` under its ID, unless the connection is closing or
  // draining, under the shared hold of `mu` (which a drain's decision to
  // close excludes); the refusal's status otherwise.
  core::Error addCall(Call* call);
  // The status of an attempt that found the connection closing with `st`
  // or draining, nothing written: refusedWhileDraining() for a drain of an
  // open channel, else as the close ends the calls it reaches.
  core::Error refusal(const Call& call, const core::Error& st);

  // Ended by close, so that a dialer sleeping before its redial stops.
  const std::pair<core::Context, core::CancelFunc> sleep_ = core::WithCancel(core::Context::Background());
};

// "<nil rpc.netAddrConn>" for null.
std::string String(const netAddrConn* nc);

}  // namespace rpc
