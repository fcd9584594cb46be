// For the stream tests: the stream object, the command list in words, a
// probe that holds the test until a stream operation waits, descriptors with
// token limits, and many streams driven at once.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/format.h"
#include "net/rpc/registry/service_desc.h"
#include "net/rpc/rpctypes/stream.h"
#include "net/rpc/stream.h"
#include "rillettest/echo.pb.h"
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

// `desc` named `name`, with the unit and the initial limits of both
// directions, each growing to at most 16 MB.
inline void setLimits(StreamDesc& desc, const char* name, const char* unit, int64_t client, int64_t server) {
  desc.StreamName = name;
  desc.TokenUnit = unit;
  desc.ClientInitialTokens = client;
  desc.ServerInitialTokens = server;
  desc.ClientMaxTokens = 16000000;
  desc.ServerMaxTokens = 16000000;
  desc.OptionalFields =
      StDClientInitialTokens | StDServerInitialTokens | StDClientMaxTokens | StDServerMaxTokens | StDTokenUnit;
}

// What one client stream of sendAndReceiveAll saw: the texts it received,
// then "error: " and the error that ended its receiving; and the error of
// its sending.
struct streamRun {
  std::vector<std::string> received;
  core::Error sendErr;
};

// For every stream at once (all started together on a latch), a thread that
// sends `messages` requests "<stream>-<message>" and half-closes, and one
// that takes responses until an error.
inline std::vector<streamRun> sendAndReceiveAll(const std::vector<std::shared_ptr<rpctypes::Stream>>& streams,
                                                int messages) {
  const int n = static_cast<int>(streams.size());
  std::vector<streamRun> runs(streams.size());
  std::latch start(2 * n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      core::Error& err = runs[i].sendErr;
      for (int m = 0; m < messages && !err; ++m) {
        rillettest::EchoRequest req;
        req.set_text(core::Sprintf("%d-%d", i, m));
        err = streams[i]->SendProto(req);
      }
      if (!err) err = streams[i]->CloseSend();
    });
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (;;) {
        rillettest::EchoResponse resp;
        if (core::Error err = streams[i]->RecvProto(&resp)) {
          runs[i].received.push_back("error: " + err.Message());
          return;
        }
        runs[i].received.push_back(resp.text());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return runs;
}

// Every stream sent without error and received its own `messages` back in
// order, then EOF.
inline void expectEchoed(const std::vector<streamRun>& runs, int messages) {
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(runs[i].sendErr);
    std::vector<std::string> want;
    for (int m = 0; m < messages; ++m) want.push_back(core::Sprintf("%d-%d", i, m));
    want.push_back("error: EOF");
    EXPECT_EQ(runs[i].received, want);
  }
}

}  // namespace rpc::streamtest
