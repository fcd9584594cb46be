// For the stream tests: the stream object, the command list in words, and a
// probe that holds the test until a stream operation waits.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/format.h"
#include "net/rpc/stream.h"
#include "util/status/status.h"

namespace rpc::streamtest {

// The stream objects the tests make directly, with the test acting as the
// sending task.
using testStream = streamImpl;

// Each command on the list, oldest first: "empty", "send N" (payload bytes),
// "close", "close+N", "abort <status message>", "quota N of M", "threshold N".
inline std::vector<std::string> commands(streamImpl& s) {
  std::lock_guard lock(s.mu);
  std::vector<std::string> out;
  for (const streamCmd& cmd : s.send) {
    if (const auto* q = std::get_if<addRecvQuotaCmd>(&cmd)) {
      out.push_back(core::Sprintf("quota %d of %d", q->newTokens, q->peerInitialTokens));
    } else if (const auto* t = std::get_if<setRecvQuotaUpdateThresholdCmd>(&cmd)) {
      out.push_back(core::Sprintf("threshold %d", t->n));
    } else if (const auto* m = std::get_if<sendCmd>(&cmd)) {
      out.push_back(core::Sprintf("send %d", m->msg->pay.size));
    } else if (const auto* c = std::get_if<std::shared_ptr<closeSendCmd>>(&cmd)) {
      out.push_back((*c)->msg == nullptr ? std::string("close") : core::Sprintf("close+%d", (*c)->msg->pay.size));
    } else if (const auto* a = std::get_if<abortCmd>(&cmd)) {
      out.push_back("abort " + a->st->msg());
    } else {
      out.push_back("empty");
    }
  }
  return out;
}

// Counts the waits of stream operations while it lives. The probe runs with
// the stream's lock held, so once Await(n) returns and the test takes the
// lock, the n-th waiter is waiting.
class streamWaits {
 public:
  streamWaits()
      : guard_(internal::streamWaitsProbe().ScopedReplace([this] {
          std::lock_guard lock(mu_);
          ++waits_;
          cv_.notify_all();
        })) {}
  void Await(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waits_ >= n; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waits_ = 0;
  core::Replaceable<void()>::Scoped guard_;
};

// "SPACE code message" of the stream's abort status; "none" before an abort.
inline std::string abortedWith(streamImpl& s) {
  std::lock_guard lock(s.mu);
  if (s.abortStatus == nullptr) return "none";
  return core::Sprintf("%s %d %s", s.abortStatus->SpaceName(), s.abortStatus->code(), s.abortStatus->msg());
}

// What the receive path does for a grant from the peer.
inline void grantTokens(streamImpl& s, int64_t n) {
  std::lock_guard lock(s.mu);
  s.tokens += n;
  s.tokenCond.notify_all();
}

}  // namespace rpc::streamtest
