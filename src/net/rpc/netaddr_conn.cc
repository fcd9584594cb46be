#include "net/rpc/netaddr_conn.h"

#include <thread>
#include <utility>

#include "base/log/log.h"
#include "monitoring/logz/logz.h"
#include "net/rpc/call.h"
#include "net/rpc/call_queues.h"
#include "net/rpc/conn.h"
#include "net/rpc/exec_trace.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/goaway.pb.h"
#include "net/rpc/holds.h"
#include "net/rpc/live_objects.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/tcp_info.h"
#include "util/status/classify.h"
#include "util/status/status.h"

namespace rpc {
namespace {

std::string_view eventKindName(clientEventKind kind) {
  switch (kind) {
    case evMessage:
      return "evMessage";
    case evError:
      return "evError";
    case evRetry:
      return "evRetry";
    case evCancel:
      return "evCancel";
    case evShutdown:
      return "evShutdown";
  }
  return "unknown";
}

// Hands `ev` to `c`, with an execution-trace entry in the call's context.
void pushEvent(Call& c, clientEvent ev) {
  execTraceLog()(Call::Context(&c), "eventQueue.push", eventKindName(ev.kind));
  c.eventQueue->push(std::move(ev));
}

}  // namespace

void activeMap::add(uint64_t id, const Call* c) {
  shard& s = shards[shardOf(id)];
  bool added = false;
  {
    std::lock_guard held(s.mu);
    if (s.calls == nullptr) s.calls = std::make_unique<std::map<uint64_t, std::shared_ptr<callRef>>>();
    added = s.calls->insert_or_assign(id, c->self).second;
  }
  if (added) n.fetch_add(1);
}

bool activeMap::remove(uint64_t id, const Call* c) {
  shard& s = shards[shardOf(id)];
  {
    std::lock_guard held(s.mu);
    if (s.calls == nullptr) return false;
    auto it = s.calls->find(id);
    if (it == s.calls->end() || it->second != c->self) return false;
    s.calls->erase(it);
  }
  n.fetch_sub(1);
  return true;
}

std::shared_ptr<callRef> activeMap::lookup(uint64_t id) {
  shard& s = shards[shardOf(id)];
  std::lock_guard held(s.mu);
  if (s.calls == nullptr) return nullptr;
  auto it = s.calls->find(id);
  return it == s.calls->end() ? nullptr : it->second;
}

bool activeMap::deliver(uint64_t id, clientEvent& ev) {
  shard& s = shards[shardOf(id)];
  bool pushed = false;
  {
    std::lock_guard held(s.mu);
    if (s.calls == nullptr) return false;
    auto it = s.calls->find(id);
    if (it == s.calls->end()) return false;
    // The share keeps the call alive for the push, or answers that it ended.
    const bool live = it->second->with([&](Call& c) {
      if (c.eventQueue == nullptr) return;
      pushEvent(c, std::move(ev));
      pushed = true;
    });
    if (live) return pushed;
    s.calls->erase(it);
  }
  n.fetch_sub(1);
  return false;
}

size_t activeMap::failAll(const std::function<clientEvent()>& make) {
  size_t taken = 0;
  for (shard& s : shards) {
    std::lock_guard held(s.mu);
    if (s.calls == nullptr) continue;
    for (const auto& [id, ref] : *s.calls) {
      // Through the share: an entry whose call ended reaches nothing.
      (void)ref->with([&](Call& c) {
        if (c.eventQueue != nullptr) pushEvent(c, make());
      });
    }
    taken += s.calls->size();
    s.calls->clear();
  }
  n.fetch_sub(static_cast<int32_t>(taken));
  return taken;
}

core::Replaceable<void(std::function<void()> fn)>& startTask() {
  static auto* op = new core::Replaceable<void(std::function<void()>)>(
      [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); });
  return *op;
}

bool netAddrConn::lock() {
  mu.lock();
  if (closing) {
    mu.unlock();
    return false;
  }
  return true;
}

void netAddrConn::unlock() {
  const bool startClose = draining && active.count() == 0 && !drained;
  if (startClose) drained = true;
  mu.unlock();
  if (startClose) {
    // The close goes back to the channel, so the channel waits for it before
    // it is destroyed.
    std::shared_ptr<netAddrConn> self = shared_from_this();
    if (cc != nullptr) {
      cc->startTaskUnlocked([self] { self->close(self->retiredStatus()); });
    } else {
      startTask()([self] { self->close(self->retiredStatus()); });
    }
  }
}

core::Error netAddrConn::retiredStatus() const {
  return cc != nullptr && cc->closing.load() ? statusClosing() : statusRetired();
}

core::Error netAddrConn::rLock() {
  mu.lock_shared();
  if (closing) {
    core::Error status = st ? st : retiredStatus();
    mu.unlock_shared();
    return status;
  }
  return {};
}

void netAddrConn::rUnlock() {
  const bool wasDraining = draining;
  const bool wasDrained = drained;
  mu.unlock_shared();
  if (wasDraining && !wasDrained && active.count() == 0) {
    if (lock()) unlock();
  }
}

bool netAddrConn::removeCall(Call* call) {
  const bool removed = active.remove(call->id, call);
  if (!rLock()) rUnlock();
  return removed;
}

void netAddrConn::drain() {
  if (const logging::Verbose v = logging::V(2)) v.Infof("%v: draining", *this);
  if (!lock()) return;
  draining = true;
  unlock();
  if (connStatus != nullptr) connStatus->SetDraining(true);
}

bool netAddrConn::duck(bool lame) {
  if (const logging::Verbose v = logging::V(2)) v.Infof("%v: lame duck = %t", *this, lame);
  if (!lock()) return false;
  const bool old = lameduck;
  lameduck = lame;
  unlock();
  if (connStatus != nullptr) connStatus->SetLameduck(lame);
  return old != lame;
}

void netAddrConn::close(core::Error status) {
  holdPoint()("backend connection's close begins");
  // The channel's disconnect may drop the last other reference.
  std::shared_ptr<netAddrConn> self = weak_from_this().lock();
  if (!lock()) return;
  closing = true;
  sleep_.second();
  const std::shared_ptr<rpc::conn> dialed = std::exchange(dialing, nullptr);
  if (conn != nullptr) {
    std::optional<::status::Status> checker = conn->healthChecker.Status();
    conn->close();
    // A closing channel's calls end with its closing status, whatever the
    // health check found.
    if (checker.has_value() && !(cc != nullptr && cc->closing.load())) status = checker->Err();
    conn = nullptr;
  }
  st = status;
  const bool mayRedial = draining ? false : rpcstatus::IsLocalizedError(status);
  unlock();
  // Outside the lock: the socket's close waits for a use in progress, and the
  // dial then fails and closes the rest.
  if (dialed != nullptr) (void)dialed->rw->Close();
  if (const logging::Verbose v = logging::V(2)) {
    v.Infof("%v: closing with status: %v, mayRedial = %v", *this, status, mayRedial);
  }
  if (cc != nullptr && cc->lock()) {
    if (cc->trace != nullptr) cc->trace->Printf("nc=%p %v: closing with status: %v", this, addr, status);
    if (cc->infos != nullptr) {
      auto it = cc->infos->find(addr);
      if (it != cc->infos->end() && it->second->nc.get() == this) cc->disconnect(*it->second, mayRedial);
    }
    if (cc->draining != nullptr) {
      cc->draining->erase(this);
      cc->forgetRetired(addr);
    }
    cc->unlock();
  }
  // Each call is failed under its entry's lock, after the channel let the
  // address go: a call its owner removed first is never reached, and a call
  // failed here is one its owner's removal will not find.
  holdPoint()("backend connection fails its calls");
  std::optional<::status::Status> asStatus = ::status::FromError(status).first;
  active.failAll([&] {
    clientEvent ev;
    ev.kind = evError;
    ev.err = status;
    ev.nc = this;
    ev.status = asStatus;
    return ev;
  });
  if (connStatus != nullptr) {
    connStatus->SetSockConnected(false);
    connStatus->SetActiveCounter(nullptr);
  }
  netAddrConnProfile().Remove(this);
}

std::string netAddrConn::String() const {
  if (cc == nullptr || addr == cc->addr) return "rpc.netAddrConn(" + addr + ")";
  return "rpc.netAddrConn(" + addr + ", " + cc->addr + ")";
}

std::string String(const netAddrConn* nc) { return nc == nullptr ? "<nil rpc.netAddrConn>" : nc->String(); }

std::optional<rpcstats::TCPInfo> netAddrConn::Listen() {
  // Called by the pages under the record's lock, which comes before this
  // connection's.
  holdPoint()("backend connection reads its TCP statistics");
  std::shared_lock held(mu);
  if (conn == nullptr || conn->fd == nullptr) return std::nullopt;
  const std::string& network = conn->fd->network();
  if (network.rfind("tcp", 0) != 0) return std::nullopt;
  return readTCPInfo(*conn->fd);
}

}  // namespace rpc
