/*
 * Sets up channels and backend connections by filling in their fields directly, and keeps what a
 * channel tells its balancer and its trace. Both recorders append strings under their own mutex
 * and hand them over as a batch, so a test may read while other threads still record. A channel
 * comes first, then its connections are put into its address map, which is read and changed under
 * the channel's lock.
 */
#include "testing/rillet/channel.h"

#include <utility>

#include "core/clock.h"
#include "core/format.h"
#include "net/rpc/conn.h"
#include "net/rpc/live_objects.h"

namespace rillet {

core::Error recordingBalancer::Close() {
  record("Close");
  return {};
}

std::pair<std::string, core::Error> recordingBalancer::Get(rpc::Call*) {
  // Recorded before the lock is taken: record locks mu_ itself, and a std::mutex cannot be locked
  // twice by one thread.
  record("Get");
  std::lock_guard lock(mu_);
  return {pick_, getErr_};
}

std::vector<std::string> recordingBalancer::take() {
  std::lock_guard lock(mu_);
  // Leaves an empty list behind, so each event is returned by one take only.
  return std::exchange(events_, {});
}

void recordingBalancer::setPick(std::string pick, core::Error err) {
  std::lock_guard lock(mu_);
  pick_ = std::move(pick);
  getErr_ = std::move(err);
}

void recordingBalancer::record(std::string event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
}

void recordingTrace::ErrorfArgs(const std::source_location&, std::string_view format,
                                std::span<const core::FormatArg> args) {
  std::lock_guard lock(mu_);
  // Formatted at once, since the span does not own the arguments it refers to.
  lines_.push_back("ERROR: " + core::FormatArgs(format, args));
}

void recordingTrace::PrintfArgs(const std::source_location&, std::string_view format,
                                std::span<const core::FormatArg> args) {
  std::lock_guard lock(mu_);
  lines_.push_back(core::FormatArgs(format, args));
}

std::vector<std::string> recordingTrace::take() {
  std::lock_guard lock(mu_);
  return std::exchange(lines_, {});
}

namespace {

// The test's handle: a user of the channel that closes it when the test lets
// it go, on the test's thread, as an owner following the channel's contract
// does. A last drop alone would only start the close, on a task that may run
// on into the next test and reach what this one lent from its frame (a
// trace, a replaced operation).
struct closingHandle {
  explicit closingHandle(std::shared_ptr<rpc::ClientConn> cc) : user(std::move(cc)) {}
  closingHandle(const closingHandle&) = delete;
  closingHandle& operator=(const closingHandle&) = delete;
  // Runs before `user` is destroyed, so the channel is still held while it closes. The close's
  // error is dropped.
  ~closingHandle() { (void)user->Close(); }

  std::shared_ptr<rpc::ClientConn> user;
};

}  // namespace

std::shared_ptr<rpc::ClientConn> newTestChannel(channelFields fields) {
  auto handle = std::make_shared<closingHandle>(rpc::ClientConn::New());
  rpc::ClientConn* cc = handle->user.get();
  cc->addr = std::move(fields.target);
  cc->protocol = std::move(fields.protocol);
  cc->ignoreLameduck = fields.ignoreLameduck;
  cc->balancer = fields.balancer != nullptr ? std::move(fields.balancer) : std::make_shared<recordingBalancer>();
  cc->trace = fields.trace;
  rpc::clientConnProfile().Add(cc);
  // Shares ownership of the handle but points at the channel: the last copy to go destroys the
  // handle, which closes the channel and then lets go of it.
  return std::shared_ptr<rpc::ClientConn>(std::move(handle), cc);
}

std::shared_ptr<rpc::netAddrConn> attachBackend(rpc::ClientConn& cc, const std::string& addr,
                                                std::shared_ptr<rpc::conn> wire) {
  auto nc = std::make_shared<rpc::netAddrConn>();
  nc->cc = &cc;
  nc->addr = addr;
  nc->protocol = cc.protocol;
  nc->security = cc.security;
  nc->serverAuthorizationPolicy = cc.serverAuthorizationPolicy;
  nc->secureWrapperCryptoOptions = cc.secureWrapperCryptoOptions;
  nc->conn = std::move(wire);
  // Reads nc->conn, not `wire`, which the move above has emptied.
  nc->dialed = nc->conn != nullptr;
  rpc::netAddrConnProfile().Add(nc.get());
  std::lock_guard lock(cc.mu);
  // A new address gets a null entry here, filled on the next line. Attaching the same address
  // again keeps its info, counts one more retry and replaces `nc`. The map itself must already
  // exist.
  std::shared_ptr<rpc::netAddrInfo>& info = (*cc.infos)[addr];
  if (info == nullptr) info = std::make_shared<rpc::netAddrInfo>();
  ++info->retries;
  info->nc = nc;
  info->mayRedial = true;
  info->startTime = core::Now();
  return nc;
}

std::shared_ptr<rpc::netAddrInfo> infoOf(rpc::ClientConn& cc, const std::string& addr) {
  std::lock_guard lock(cc.mu);
  if (cc.infos == nullptr) return nullptr;
  auto it = cc.infos->find(addr);
  // The caller shares the info beyond the lock, so fields read from it later are not covered by
  // that lock.
  return it == cc.infos->end() ? nullptr : it->second;
}

}  // namespace rillet
