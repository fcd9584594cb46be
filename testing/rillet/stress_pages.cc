// The RPC statistics pages viewed while a stress round runs, as a scrape
// of the debug pages would: the statistics page with its request-trace
// status table, the client and server channel tables, the status records
// listed, and each client record's detail view, whose TCP statistics read
// the backend connection's socket. Their locks (the statistics manager's, a
// record's, the connection's) are then taken beside the core's own while
// addresses change, connections dial, drain and close, so that the
// ThreadSanitizer job's lock-order check sees every edge a cycle through the
// pages would have.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/help/handler_table.h"
#include "net/rpc/rpcstats/rpcstats.h"
#include "net/rpc/rpcz.h"
#include "testing/rillet/stress_board.h"
#include "testing/rillet/stress_round.h"

namespace rillet::stresstest {
namespace {

// One view of the pages returns within this, or the watchdog reports it: a
// view waits only for locks that no holder keeps for long.
constexpr std::chrono::milliseconds kViewBound{5000};

help::Request pageRequest(std::string url, std::string query = {}) {
  help::Request req;
  req.url = std::move(url);
  req.query = std::move(query);
  return req;
}

}  // namespace

// Views the pages every `pause` until the round's end (endViews).
void stressRound::viewPages(std::chrono::microseconds pause) {
  if (rpc::statsMgr() == nullptr) return;
  std::unique_lock held(viewMu_);
  while (!viewsEnd_) {
    held.unlock();
    viewOnce();
    held.lock();
    viewCv_.wait_for(held, pause, [this] { return viewsEnd_; });
  }
}

void stressRound::endViews() {
  {
    std::lock_guard held(viewMu_);
    viewsEnd_ = true;
  }
  viewCv_.notify_all();
  if (viewer_.joinable()) viewer_.join();
}

void stressRound::viewOnce() {
  const uint64_t timed = b_.timedBegin("a view of the RPC statistics pages", kViewBound);
  rpcstats::Manager& m = *rpc::statsMgr();
  help::Response page;
  rpc::ServeRPCz(page, pageRequest("/rpcz"));
  page = {};
  rpc::ServeServices(page, pageRequest("/rpcz/client"));
  page = {};
  rpc::ServeServices(page, pageRequest("/rpcz/server"));
  const std::vector<std::shared_ptr<rpcstats::ClientConnStatus>> records = m.clientConnStatuses();
  int withTCP = 0;
  for (const std::shared_ptr<rpcstats::ClientConnStatus>& record : records) {
    page = {};
    rpc::ServeServices(page, pageRequest("/rpcz/client", "channel=" + record->ID().String()));
    if (page.body.find("Kernel TCP Stats") != std::string::npos) ++withTCP;
  }
  b_.timedEnd(timed);
  found_->seen("the pages viewed");
  if (!records.empty()) {
    found_->seen(std::string("the pages viewed: ") + (withTCP > 0 ? "a detail view read TCP statistics"
                                                                   : "no detail view read TCP statistics"));
  }
}

}  // namespace rillet::stresstest
