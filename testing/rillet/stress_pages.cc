// The RPC statistics pages viewed while a stress round runs, as a scrape
// of the debug pages would: the statistics page with its request-trace
// status table, the client and server channel tables, the status records
// listed, each client record's detail view, whose TCP statistics read the
// backend connection's socket, a server record's page and the count of the
// server calls running, and the request-trace page listing live and
// completed traces with their entries (a server stream's flow entry reads
// its stream's tokens). Their locks (the statistics manager's and its
// nodes', a record's, the connection's, the request traces' tables and
// a stream's) are then taken beside the core's own while addresses
// change, connections dial, drain and close and the call hooks record, so
// that the ThreadSanitizer job's lock-order check sees every edge a cycle
// through the pages would have.
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/help/handler_table.h"
#include "net/rpc/rpcstats/rpcstats.h"
#include "net/rpc/rpcz.h"
#include "stats/requestz/requestz.h"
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

// The request-trace listings: every view lists the live traces of the
// calls the servers received (few at a time: the calls under way, a server
// stream's flow entry among their entries), and every third one of the
// others in turn (the live ones sent, the completed ones of any latency),
// each trace with its entries.
constexpr std::string_view kLiveReceived = "fam=Recv.Echo&b=-1&exp=1";
constexpr std::array<std::string_view, 3> kTraceListings = {"fam=Sent.Echo&b=-1&exp=1", "fam=Recv.Echo&b=0&exp=1",
                                                            "fam=Sent.Echo&b=0&exp=1"};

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

// A view lists the live received traces and, in turn, one of: the
// statistics page; the channel lists, each client record's page, one server
// record's page and the count of the server calls running; another
// request-trace listing.
void stressRound::viewOnce() {
  const uint64_t timed = b_.timedBegin("a view of the RPC statistics pages", kViewBound);
  rpcstats::Manager& m = *rpc::statsMgr();
  steadyClock::time_point marked = steadyClock::now();
  auto spent = [&](const char* what) {
    const steadyClock::time_point now = steadyClock::now();
    viewSpent_[what] += now - marked;
    marked = now;
  };
  auto traces = [&](std::string_view listing) {
    help::Response page;
    requestz::Handler(page, pageRequest("/requestz", std::string(listing)));
    const bool live = listing.find("b=-1") != std::string_view::npos;
    if (page.body.find("<td class=\"elapsed\">") != std::string::npos) {
      found_->seen(std::string("the pages viewed: request traces listed, ") + (live ? "live" : "completed"));
    }
    if (page.body.find("[Stream Flow]") != std::string::npos) {
      found_->seen(std::string("the pages viewed: a stream's flow entry shown, ") + (live ? "live" : "completed"));
    }
  };
  traces(kLiveReceived);
  spent("request traces");
  help::Response page;
  switch (views_ % 3) {
    case 0:
      rpc::ServeRPCz(page, pageRequest("/rpcz"));
      spent("statistics page");
      break;
    case 1: {
      rpc::ServeServices(page, pageRequest("/rpcz/client"));
      page = {};
      rpc::ServeServices(page, pageRequest("/rpcz/server"));
      spent("channel lists");
      const std::vector<std::shared_ptr<rpcstats::ClientConnStatus>> records = m.clientConnStatuses();
      int withTCP = 0;
      for (const std::shared_ptr<rpcstats::ClientConnStatus>& record : records) {
        page = {};
        rpc::ServeServices(page, pageRequest("/rpcz/client", "channel=" + record->ID().String()));
        if (page.body.find("Kernel TCP Stats") != std::string::npos) ++withTCP;
      }
      spent("client records' pages");
      if (!records.empty()) {
        found_->seen(std::string("the pages viewed: ") + (withTCP > 0 ? "a detail view read TCP statistics"
                                                                       : "no detail view read TCP statistics"));
      }
      const std::vector<std::shared_ptr<rpcstats::ServerConnStatus>> servers = m.serverConnStatuses();
      if (!servers.empty()) {
        page = {};
        const auto& record = servers[static_cast<size_t>(views_ / 3) % servers.size()];
        rpc::ServeServices(page, pageRequest("/rpcz/server", "channel=" + record->ID().String()));
        found_->seen("the pages viewed: a server record's page");
      }
      (void)m.ServerActiveRequestCount();
      spent("server records' pages");
      break;
    }
    default:
      traces(kTraceListings[static_cast<size_t>(views_ / 3) % kTraceListings.size()]);
      spent("request traces");
      break;
  }
  b_.timedEnd(timed);
  ++views_;
  found_->seen("the pages viewed");
}

}  // namespace rillet::stresstest
