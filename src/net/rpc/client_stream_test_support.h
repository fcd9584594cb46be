// For the client stream tests: a scripted fake peer that reads the client's
// frames in words and sends its own stream messages, a channel to it whose
// stream tasks run on threads the test holds, and a probe that holds the test
// until a stream operation waits.
#pragma once

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/fake_clock.h"
#include "core/replaceable.h"
#include "net/rpc/client.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctypes/stream.h"
#include "net/rpc/stream.h"
#include "net/rpc/stream.pb.h"
#include "net/rpc/stream_test_support.h"
#include "rillettest/echo.pb.h"
#include "rillettest/echo.rillet.h"
#include "testing/rillet/channel.h"
#include "testing/rillet/channel_builder.h"
#include "testing/rillet/fake_server.h"
#include "testing/rillet/tasks.h"

namespace rpc::clientstreamtest {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

inline rillettest::EchoRequest request(const std::string& text) {
  rillettest::EchoRequest m;
  m.set_text(text);
  return m;
}

inline StreamHeader streamHeader(const std::string& text) {
  StreamHeader h;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &h)) << text;
  return h;
}

// `desc` named "Limited" with the given unit and initial limits of both
// directions.
inline void setLimits(StreamDesc& desc, const char* unit, int64_t client, int64_t server) {
  streamtest::setLimits(desc, "Limited", unit, client, server);
}

// The text of the next message the application takes, or "error: " and the
// error.
inline std::string received(rpctypes::Stream& s) {
  rillettest::EchoResponse m;
  if (core::Error err = s.RecvProto(&m)) return "error: " + err.Message();
  return m.text();
}

inline std::string statusText(rpcstatus::Code code, std::string_view msg) {
  return rpcstatus::New(code, msg).Err().Message();
}

inline streamImpl& impl(rpctypes::Stream& s) { return dynamic_cast<streamImpl&>(s); }

// The peer's side of a connection inside a script: the client's frames in
// words, and the peer's own stream messages. The first stream message of a
// call names it; `id` is the last one read.
class peer {
 public:
  explicit peer(rillet::fakeSession& s) : s_(s) {}

  // The upgrade at wire version 4, without security.
  bool opening() { return s_.readRequest().ok() && !s_.sendUpgradeOK(4) && !s_.exchangeOptions(4); }

  // Reads the client's next frame: a stream message as its stream header's
  // text and, after " | ", the text it carries; another frame as its type's
  // name. False once the client went away.
  bool read() {
    core::Result<rillet::decodedFrame> f = s_.readFrame(RPC_Request());
    RPC_Request h;
    if (!f.ok() || !h.ParseFromString(f->header)) return false;
    std::lock_guard held(mu_);
    if (h.type() != RPC_Request::STREAM_MESSAGE) {
      lines_.push_back(RPC_Request::TYPE_Name(h.type()));
      return true;
    }
    id = h.id();
    if (h.has_method()) methods_.push_back(h.method());
    std::string line = h.stream_header().ShortDebugString();
    if (!f->payload.empty()) {
      rillettest::EchoRequest m;
      line += " | " + (m.ParseFromString(f->payload) ? m.text() : std::string("undecodable"));
    }
    lines_.push_back(std::move(line));
    byID_[h.id()].push_back(h.stream_header());
    return true;
  }
  bool read(int n) {
    for (int i = 0; i < n; ++i) {
      if (!read()) return false;
    }
    return true;
  }

  // A stream message on the call `to` (default: the last one read) with the
  // stream header in text form and, when given, a response carrying `text`.
  void send(const std::string& header, std::optional<std::string> text = std::nullopt, uint64_t to = 0) {
    RPC_Response r;
    r.set_type(RPC_Request::STREAM_MESSAGE);
    r.set_id(to != 0 ? to : id);
    *r.mutable_stream_header() = streamHeader(header);
    sendResponse(r, text);
  }
  // Any response on the call of `id`, with a response carrying `text`.
  void sendResponse(RPC_Response r, std::optional<std::string> text) {
    if (!r.has_id()) r.set_id(id);
    std::string payload;
    if (text.has_value()) {
      rillettest::EchoResponse m;
      m.set_text(*text);
      payload = m.SerializeAsString();
      r.set_original_payload_size(static_cast<int32_t>(payload.size()));
    }
    (void)s_.sendFrame(0, r, payload);
  }

  // Closes the connection.
  void hangUp() { s_.close(); }

  Lines lines() {
    std::lock_guard held(mu_);
    return lines_;
  }
  Lines methods() {
    std::lock_guard held(mu_);
    return methods_;
  }
  // The stream headers read on each call.
  std::map<uint64_t, std::vector<StreamHeader>> byID() {
    std::lock_guard held(mu_);
    return byID_;
  }

  uint64_t id = 0;

 private:
  rillet::fakeSession& s_;
  std::mutex mu_;
  Lines lines_, methods_;
  std::map<uint64_t, std::vector<StreamHeader>> byID_;
};

// Far beyond any wait a test means to end: only a hang reaches it.
inline constexpr std::chrono::seconds kHangBound{20};

// A stub on a channel to the scripted fake peer, dialled for real on the
// fake clock; the channel's reader runs on a thread of its own, and so do
// the two tasks of each stream opened (its sending task and its call's).
// Without the address, the channel has none until the test sets it.
class streamFixture {
 public:
  explicit streamFixture(bool withAddress = true) {
    InitRpc();
    balancer->setPick(server->address());
    rillet::channelOptions options;
    options.protocol = server->network();
    if (withAddress) options.addrs = {server->address()};
    options.balancer = balancer;
    built = rillet::buildChannel(std::move(options));
    updater = std::thread(tasks.take());
    if (withAddress) tasks.await();  // the dialer
    stub.ClientInit(built.cc, nullptr);
    stub.SetServiceName("Echo");
  }
  ~streamFixture() {
    // Ends every stream still open.
    (void)built.cc->Close();
    for (std::thread& t : streamTasks) {
      if (t.joinable()) t.join();
    }
    updater.join();
    if (reader.joinable()) reader.join();
    server->join();
  }

  // The peer runs `s` on the connection the channel dials now.
  void open(std::function<void(peer&)> s) {
    server->serve([s = std::move(s)](rillet::fakeSession& session) {
      peer p(session);
      if (!p.opening()) return;
      s(p);
      session.awaitClose();
    });
    tasks.runNext();  // the dialer, which starts the reader
    reader = std::thread(tasks.takeLast());
  }

  std::shared_ptr<rpctypes::Stream> stream(std::string_view method, const StreamDesc& desc,
                                           core::Context ctx = core::Context::Background(),
                                           std::vector<std::shared_ptr<CallOption>> opts = {}) {
    const size_t before = tasks.size();
    std::shared_ptr<rpctypes::Stream> s = stub.NewStream(ctx, method, desc, opts);
    if (tasks.size() == before + 2) {
      std::function<void()> call = tasks.takeLast();
      std::function<void()> sender = tasks.takeLast();
      streamTasks.emplace_back(counted(std::move(sender)));
      streamTasks.emplace_back(counted(std::move(call)));
    }
    return s;
  }

  // Whether every stream task started so far has ended within kHangBound.
  bool streamTasksEnded() {
    std::unique_lock held(endedMu_);
    return endedCv_.wait_for(held, kHangBound, [this] { return ended_ == streamTasks.size(); });
  }

  core::FakeClock clock;
  std::unique_ptr<rillet::fakeServer> server = rillet::fakeServer::tcp();
  std::shared_ptr<rillet::recordingBalancer> balancer = std::make_shared<rillet::recordingBalancer>();
  rillet::builtChannel built;
  // After the channel: dropped (with the tasks never run) before it goes.
  rillet::taskQueue tasks;
  std::thread updater, reader;
  std::vector<std::thread> streamTasks;
  Client stub;

 private:
  std::function<void()> counted(std::function<void()> task) {
    return [this, task = std::move(task)] {
      task();
      std::lock_guard held(endedMu_);
      ++ended_;
      endedCv_.notify_all();
    };
  }

  std::mutex endedMu_;
  std::condition_variable endedCv_;
  size_t ended_ = 0;  // under endedMu_: stream tasks ended
};

inline const StreamDesc& talk() { return rillettest::EchoServiceDesc.Streams[0]; }

// Latches once a stream operation on the thread that called self() is about
// to wait.
class waitsOnThread {
 public:
  void self() {
    std::lock_guard held(mu_);
    thread_ = std::this_thread::get_id();
  }
  void await() { waiting_.wait(); }

 private:
  std::mutex mu_;
  std::thread::id thread_;
  std::latch waiting_{1};
  std::atomic<bool> seen_{false};
  core::Replaceable<void()>::Scoped guard_{internal::streamWaitsProbe().ScopedReplace([this] {
    std::lock_guard held(mu_);
    if (std::this_thread::get_id() == thread_ && !seen_.exchange(true)) waiting_.count_down();
  })};
};

}  // namespace rpc::clientstreamtest
