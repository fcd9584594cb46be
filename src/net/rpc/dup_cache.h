// Duplicate suppression on the server side: the responses to requests that
// ask for it are kept in a size-bounded cache, so that a repeated request
// is answered from the first one's response instead of being handled again.
// The server's request path starts an entry (or finds the first one's) with
// startRequest; its response path files the response with dupFinishRequest.
//
// Entries are keyed by request ID, full method name and caller, so that a
// client reusing another client's ID never sees that client's response.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/context.h"
#include "core/error.h"
#include "core/signal.h"

namespace rpc {

class conn;

// Bound of the cache's total size, and what each entry costs beyond its
// payload.
inline constexpr int64_t maxCacheSize = 1048576;
inline constexpr int64_t minEntrySize = 80;

// Who sent a request: the authenticated peer when the connection's security
// layer names one, else the remote IP address without its port. A retry on
// a new connection from the same caller has the same caller.
struct dupCaller {
  bool authenticated = false;
  std::string user = {};  // authenticated only
  std::string path = {};  // authenticated only
  std::string ip = {};    // unauthenticated only

  auto operator<=>(const dupCaller&) const = default;
};

// The caller of the requests arriving on `c`.
dupCaller callerOf(conn& c);

struct dupKey {
  uint64_t id = 0;
  std::string method;
  dupCaller caller;

  auto operator<=>(const dupKey&) const = default;
};

struct dupEntry {
  dupKey key;
  uint64_t id = 0;
  std::shared_ptr<dupEntry> newer;  // the next newer entry of the age list
  // Closed when the response is known; cleared once the entry is kept.
  std::optional<core::Signal> wait = core::Signal();
  int64_t size = 0;
  core::Error Error;
  int32_t AppCode = 0;  // not written by the finish step
  std::string Pay;
  bool Done = false;
  bool canReuse = false;
};

// True when a response with status `st` may answer duplicates: success or
// an application error. Errors of the RPC space and of other spaces are not
// kept.
bool reusable(const core::Error& st);

class dupCache {
 public:
  explicit dupCache(int64_t maxSize = maxCacheSize) : maxSize_(maxSize) {}
  dupCache(const dupCache&) = delete;
  dupCache& operator=(const dupCache&) = delete;

  // The first request of `key`: handle it and file its response with
  // dupFinishRequest(entry).
  struct handle {
    std::shared_ptr<dupEntry> entry;
  };
  // A duplicate's answer: the first response's status and payload.
  struct answer {
    core::Error Error;
    std::string Pay;
  };
  // Starts the request of `key`. Without an entry for it, makes the
  // in-flight entry and answers a handle. A duplicate waits until the
  // entry's response is known (bounded by `ctx`: its error when it ends
  // first) and answers from it when it may be reused; otherwise the
  // duplicate is handled anew, as the first request of its key.
  std::variant<handle, answer, core::Error> startRequest(const core::Context& ctx, const dupKey& key);

  // Files the response of the in-flight entry `e` (see dupFinishRequest).
  void finishRequest(dupEntry& e, const core::Error& st, std::string pay);

  int64_t size();
  // Whether an entry of `key` exists, in flight or kept.
  bool contains(const dupKey& key);

 private:
  void removeLocked(const dupEntry& e);

  std::mutex mu_;
  int64_t size_ = 0;  // under mu_, as are the fields below
  const int64_t maxSize_;
  std::map<dupKey, std::shared_ptr<dupEntry>> byId_;
  std::shared_ptr<dupEntry> oldest_;
  std::shared_ptr<dupEntry> newest_;
};

// The process-wide cache, empty at start.
dupCache& dup();

// Files the response (status `st`, payload `pay`) of the in-flight entry
// `e` of `cache`: a response that may be reused is kept, evicting the
// oldest entries beyond the bound, possibly `e` itself; any other response
// drops the entry. Either way the entry's waiters are released. Run by the
// server's response path after the response was sent.
void dupFinishRequest(dupEntry& e, const core::Error& st, std::string pay, dupCache& cache = dup());

}  // namespace rpc
