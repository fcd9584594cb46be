// The batched socket writer, alone with scripted socket writers and through
// the frame writer on socket pairs: empty frames, deadlines before and
// during the write, early return, write errors, many threads on one
// connection, and closes: one racing a write's new ticket, two at once, one
// from the writer task.
#include "net/rpc/batched_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context_done.h"
#include "core/signal.h"
#include "core/waiter_blocked.h"
#include "net/rpc/frame_test_support.h"
#include "net/rpc/frame_writer.h"
#include "net/rpc/holds.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/socket.h"
#include "testing/rillet/frame_codec.h"

namespace rpc {
namespace {

using frametest::wire;
using frametest::wirePair;

// A latch the test opens once.
class gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

RPC_Request header(uint64_t id) {
  RPC_Request r;
  r.set_type(RPC_Request::REQUEST);
  r.set_id(id);
  return r;
}

// Reads one whole frame from the peer end and decodes it.
rillet::decodedFrame readFrame(wire& w) { return frametest::readRequestFrame(w); }

class BatchedWriterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitRpc(); }
};

// Empty bytes succeed without a write; a write error reaches its own caller
// only, and the next ticket is still written.
TEST_F(BatchedWriterTest, EmptyBytesAndWriteErrors) {
  writerList list;
  std::mutex mu;
  std::vector<std::string> written;
  gate release;
  gate firstStarted;
  const socketWriter w = [&](std::span<const uint8_t> b) -> std::pair<size_t, core::Error> {
    const std::string text(reinterpret_cast<const char*>(b.data()), b.size());
    if (text == "first") {
      firstStarted.open();
      release.wait();
      return {0, core::New("broken pipe")};
    }
    std::lock_guard lock(mu);
    written.push_back(text);
    return {b.size(), {}};
  };
  EXPECT_FALSE(list.Write(core::Context::Background(), w, {}, nullptr));
  EXPECT_EQ(list.ticketsForTest(), 0u);

  core::Error firstErr, secondErr;
  // The first caller waits for its write before the second one queues:
  // otherwise the second probe could see the first caller block.
  std::optional<core::WaiterBlocked> blocked(std::in_place);
  std::thread first([&] { firstErr = list.Write(core::Context::Background(), w, bytesOf("first"), nullptr); });
  firstStarted.wait();
  blocked->Await();
  blocked.emplace();
  std::thread second([&] { secondErr = list.Write(core::Context::Background(), w, bytesOf("second"), nullptr); });
  blocked->Await();
  blocked.reset();
  release.open();
  first.join();
  second.join();
  EXPECT_EQ(firstErr.Message(), "broken pipe");
  EXPECT_FALSE(secondErr);
  EXPECT_EQ(written, std::vector<std::string>{"second"});
  // Both tickets went back to the free list and are reused.
  EXPECT_FALSE(list.Write(core::Context::Background(), w, bytesOf("third"), nullptr));
  EXPECT_EQ(list.ticketsForTest(), 2u);
}

// A deadline or a context already done: nothing is queued or written.
TEST_F(BatchedWriterTest, DeadlineAlreadyFired) {
  core::Signal fired;
  fired.Close();
  auto [cancelled, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  const struct {
    const char* name;
    const core::Signal* deadline;
    core::Context ctx;
  } kCases[] = {{"deadline", &fired, core::Context::Background()}, {"context", nullptr, cancelled}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    wire w = wirePair();
    RPC_Request hdr = header(1);
    messagePtr m = msgalloc(0);
    writeRPCReq req{.msg = m.get(), .hdr = &hdr, .payBytes = "data", .deadlineDone = c.deadline};
    writeRPCResp resp = writeRPC(w.c.get(), c.ctx, req);
    EXPECT_TRUE(resp.timeout);
    EXPECT_TRUE(resp.completeTimeout);
    EXPECT_FALSE(resp.st);
    EXPECT_EQ(resp.n, 0);
    EXPECT_FALSE(m->buf.present());
    EXPECT_EQ(w.c->writerList.ticketsForTest(), 0u);
    EXPECT_EQ(w.pending(), 0u);
  }
}

// A deadline while the frame is being written: the caller stops waiting,
// the frame is still written whole; a frame queued behind it whose deadline
// fires is never written.
TEST_F(BatchedWriterTest, DeadlineDuringTheWrite) {
  wire w = wirePair({}, 4096);
  const std::string big(4 << 20, 'B');
  RPC_Request h1 = header(1), h2 = header(2), h3 = header(3);
  messagePtr m1 = msgalloc(0), m2 = msgalloc(0), m3 = msgalloc(0);
  core::Signal d1, d2;
  writeRPCReq r1{.msg = m1.get(), .hdr = &h1, .payBytes = big, .deadlineDone = &d1};
  writeRPCReq r2{.msg = m2.get(), .hdr = &h2, .payBytes = "queued", .deadlineDone = &d2};
  writeRPCReq r3{.msg = m3.get(), .hdr = &h3, .payBytes = "after"};
  writeRPCResp resp1, resp2;

  std::optional<core::WaiterBlocked> blocked(std::in_place);
  std::thread t1([&] { resp1 = writeRPC(w.c.get(), core::Context::Background(), r1); });
  blocked->Await();
  w.awaitBytes();  // the writer task is in the socket write
  blocked.emplace();
  std::thread t2([&] { resp2 = writeRPC(w.c.get(), core::Context::Background(), r2); });
  blocked->Await();
  blocked.reset();
  d2.Close();
  t2.join();
  d1.Close();
  t1.join();

  EXPECT_TRUE(resp1.timeout);
  EXPECT_FALSE(resp1.completeTimeout);
  EXPECT_FALSE(resp1.st);
  EXPECT_FALSE(m1->buf.present());  // given up, never pooled
  msgfree(m1);
  EXPECT_TRUE(resp2.timeout);
  EXPECT_TRUE(resp2.completeTimeout);

  const rillet::decodedFrame f1 = readFrame(w);
  EXPECT_EQ(f1.payload, big);
  writeRPCResp resp3 = writeRPC(w.c.get(), core::Context::Background(), r3);
  EXPECT_FALSE(resp3.st);
  const rillet::decodedFrame f3 = readFrame(w);
  EXPECT_EQ(f3.payload, "after");
  EXPECT_EQ(w.pending(), 0u);
}

// Early return hands back the frame length at once, though the peer reads
// nothing yet; the message may be released before the write ends.
TEST_F(BatchedWriterTest, EarlyReturn) {
  wire w = wirePair({}, 4096);
  const std::string big(2 << 20, 'E');
  RPC_Request hdr = header(4);
  messagePtr m = msgalloc(0);
  writeRPCReq req{.msg = m.get(), .hdr = &hdr, .payBytes = big, .earlyReturn = true};
  writeRPCResp resp = writeRPC(w.c.get(), core::Context::Background(), req);
  EXPECT_FALSE(resp.st);
  EXPECT_EQ(resp.n, m->hd.WireLen);
  msgfree(m);
  const rillet::decodedFrame f = readFrame(w);
  EXPECT_EQ(f.frameLen, static_cast<size_t>(resp.n));
  EXPECT_EQ(f.payload, big);
}

// A socket write error is Unreachable.
TEST_F(BatchedWriterTest, SocketErrorIsUnreachable) {
  wire w = wirePair();
  w.peer->Close();
  RPC_Request hdr = header(5);
  messagePtr m = msgalloc(0);
  writeRPCReq req{.msg = m.get(), .hdr = &hdr, .payBytes = "lost"};
  writeRPCResp resp = writeRPC(w.c.get(), core::Context::Background(), req);
  EXPECT_TRUE(rpcstatus::IsCode(resp.st, rpcstatus::Unreachable)) << resp.st.Message();
  EXPECT_FALSE(resp.timeout);
  EXPECT_FALSE(m->buf.present());
}

// Eight threads, started together, 150 frames each, on one connection: every
// frame arrives whole, each thread's in its own order, one socket write at a
// time, also when callers finding the list idle write their frames
// themselves. The gate, not the count, makes the writers meet (1000 frames a
// thread took 67 s on a loaded machine).
TEST_F(BatchedWriterTest, ConcurrentWritersOnOneConnection) {
  constexpr int kThreads = 8, kFrames = 150;
  for (const bool ownStart : {false, true}) {
    SCOPED_TRACE(ownStart ? "callers write first" : "writer task only");
    wire w = wirePair();
    std::atomic<int> writing{0}, most{0};
    connReadWriteWatcher* rw = w.c->rw.get();
    auto counting = [&](auto write) {
      return [&, write](std::span<const uint8_t> b) {
        const int now = ++writing;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        auto result = write(b);
        --writing;
        return result;
      };
    };
    const socketWriter counted = counting([rw](std::span<const uint8_t> b) { return rw->Write(b); });
    const socketWriter countedNow = counting([rw](std::span<const uint8_t> b) { return rw->TryWrite(b); });
    std::map<uint64_t, int> next;  // thread -> next sequence number
    int frames = 0;
    std::thread reader([&] {
      for (int i = 0; i < kThreads * kFrames; ++i) {
        const rillet::decodedFrame f = readFrame(w);
        RPC_Request got;
        if (!got.ParseFromString(f.header)) break;
        const uint64_t thread = got.id() >> 32;
        EXPECT_EQ(static_cast<int>(got.id() & 0xFFFFFFFF), next[thread]) << thread;
        EXPECT_EQ(f.payload, std::to_string(got.id()));
        next[thread] = static_cast<int>(got.id() & 0xFFFFFFFF) + 1;
        ++frames;
      }
    });
    gate start;
    std::vector<std::thread> writers;
    for (uint64_t t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        start.wait();
        for (uint64_t i = 0; i < kFrames; ++i) {
          RPC_Request hdr = header(t << 32 | i);
          const std::string payload = std::to_string(t << 32 | i);
          messagePtr m = msgalloc(0);
          writeRPCReq req{.msg = m.get(), .hdr = &hdr, .payBytes = payload};
          packedFrame p = packRPC(*w.c, core::Context::Background(), req, 0, true);
          ASSERT_FALSE(p.err);
          ASSERT_FALSE(w.c->writerList.Write(core::Context::Background(), counted, p.frame, nullptr, &m->buf,
                                             ownStart ? &countedNow : nullptr));
          msgfree(m);
        }
      });
    }
    start.open();
    for (std::thread& t : writers) t.join();
    reader.join();
    EXPECT_EQ(frames, kThreads * kFrames);
    EXPECT_EQ(most.load(), 1);
    for (uint64_t t = 0; t < kThreads; ++t) {
      EXPECT_EQ(next[t], kFrames);
    }
  }
}

// A caller finding the list idle writes through its own writer first; the
// writer task writes only what that left, and the caller has the result of
// whichever write finished its frame.
TEST_F(BatchedWriterTest, IdleListCallerWritesItsOwnStart) {
  const struct {
    const char* name;
    size_t taken;             // bytes the caller's own write takes
    const char* ownError;     // the error that stopped it, if any
    const char* taskWrites;   // what the writer task is asked to write
    const char* err;          // the caller's result
  } kCases[] = {
      {"all at once", 5, nullptr, "", ""},
      {"part of it", 2, nullptr, "ame", ""},
      {"none of it", 0, nullptr, "frame", ""},
      {"failed", 1, "broken pipe", "", "broken pipe"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    writerList list;
    std::mutex mu;
    std::string byTask;
    const socketWriter task = [&](std::span<const uint8_t> b) -> std::pair<size_t, core::Error> {
      std::lock_guard lock(mu);
      byTask.append(reinterpret_cast<const char*>(b.data()), b.size());
      return {b.size(), {}};
    };
    const socketWriter own = [&](std::span<const uint8_t> b) -> std::pair<size_t, core::Error> {
      return {std::min(c.taken, b.size()), c.ownError != nullptr ? core::New(c.ownError) : core::Error()};
    };
    for (int round = 0; round < 2; ++round) {  // the list is idle again after each frame
      const core::Error err = list.Write(core::Context::Background(), task, bytesOf("frame"), nullptr, nullptr, &own);
      EXPECT_EQ(err ? err.Message() : "", c.err);
      std::lock_guard lock(mu);
      EXPECT_EQ(byTask, c.taskWrites);
      byTask.clear();
    }
    EXPECT_EQ(list.ticketsForTest(), 1u);
  }
}

// Frames queued while a caller writes its own: they go out after it, by the
// writer task, and the caller's frame is not written again. A deadline while
// the writer task writes the rest of a frame its caller began: the caller
// stops waiting and the rest still goes out, from the storage it left.
TEST_F(BatchedWriterTest, ConcurrentOwnStartWithQueuedFramesAndDeadline) {
  writerList list;
  std::mutex mu;
  std::vector<std::string> byTask;
  gate ownEntered, ownRelease, taskEntered, taskRelease;
  const socketWriter task = [&](std::span<const uint8_t> b) -> std::pair<size_t, core::Error> {
    if (b.size() == 2) {  // the rest of "last", read after its caller left
      taskEntered.open();
      taskRelease.wait();
    }
    const std::string text(reinterpret_cast<const char*>(b.data()), b.size());
    std::lock_guard lock(mu);
    byTask.push_back(text);
    return {b.size(), {}};
  };
  const socketWriter own = [&](std::span<const uint8_t> b) -> std::pair<size_t, core::Error> {
    if (b.size() == 5) {  // "first": held until the second frame is queued
      ownEntered.open();
      ownRelease.wait();
      return {b.size(), {}};
    }
    return {2, {}};  // "last": the writer task gets "st"
  };

  core::Error firstErr, secondErr;
  std::thread first(
      [&] { firstErr = list.Write(core::Context::Background(), task, bytesOf("first"), nullptr, nullptr, &own); });
  ownEntered.wait();
  std::optional<core::WaiterBlocked> blocked(std::in_place);
  std::thread second([&] { secondErr = list.Write(core::Context::Background(), task, bytesOf("second"), nullptr); });
  blocked->Await();
  blocked.reset();
  ownRelease.open();
  first.join();
  second.join();
  EXPECT_FALSE(firstErr);
  EXPECT_FALSE(secondErr);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(byTask, std::vector<std::string>{"second"});
    byTask.clear();
  }

  buffer storage = buffer::make(4, 4);
  std::memcpy(storage.data(), "last", 4);
  core::Signal deadline;
  core::Error lastErr;
  std::thread last([&] {
    lastErr = list.Write(core::Context::Background(), task, storage.bytes(), &deadline, &storage, &own);
  });
  taskEntered.wait();
  deadline.Close();
  last.join();
  EXPECT_EQ(lastErr, errTimeoutWhileWriting());
  EXPECT_FALSE(storage.present());  // the list holds it until the write ends
  taskRelease.open();
  list.close();
  EXPECT_EQ(byTask, std::vector<std::string>{"st"});
}

// A close while a write makes its ticket with the list's lock let go (the
// close finds no writer task and returns at once): the write fails closed
// and starts no writer task, so nothing is written after the close returned,
// whether or not its caller waits.
TEST_F(BatchedWriterTest, ConcurrentCloseWhileAWriteMakesItsTicket) {
  const struct {
    const char* name;
    bool waits;
  } kCases[] = {{"caller waits", true}, {"caller does not wait", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    writerList list;
    std::atomic<int> writes{0};
    const socketWriter w = [&](std::span<const uint8_t> b) -> std::pair<size_t, core::Error> {
      ++writes;
      return {b.size(), {}};
    };
    core::Signal parked, resume;
    auto hold = holdPoint().ScopedReplace([parked, resume](std::string_view point) {
      if (point != "writer list makes a ticket") return;
      parked.Close();
      resume.Wait();
    });
    core::Error err;
    std::thread writing([&] {
      if (c.waits) {
        err = list.Write(core::Context::Background(), w, bytesOf("late"), nullptr);
      } else {
        list.EnqueueWrite(w, bytesOf("late"));
      }
    });
    parked.Wait();
    list.close();
    resume.Close();
    writing.join();
    list.close();  // would join a writer task the write started
    EXPECT_EQ(writes.load(), 0);
    if (c.waits) {
      EXPECT_EQ(err, netSocket::ErrClosed()) << err.Message();
    }
    EXPECT_EQ(list.unawaited(), 0u);
    EXPECT_EQ(list.ticketsForTest(), 1u);
  }
}

// Two closes while the writer task is in a socket write: one joins the task,
// the other waits until it has (seen as a wait of a closing thread, within
// the bound); neither returns before the write ended.
TEST_F(BatchedWriterTest, ConcurrentClosesBothWaitForTheWriterTask) {
  constexpr std::chrono::seconds kBound{20};
  writerList list;
  gate entered, release;
  std::atomic<bool> written{false};
  const socketWriter w = [&](std::span<const uint8_t> b) -> std::pair<size_t, core::Error> {
    entered.open();
    release.wait();
    written = true;
    return {b.size(), {}};
  };
  list.EnqueueWrite(w, bytesOf("frame"));
  entered.wait();
  // Only the closing threads wait on signals meanwhile; the writer task is
  // held by the gate and the test's own wait is left out.
  const std::thread::id test = std::this_thread::get_id();
  core::Signal closerWaits, closerReturned;
  auto probe = core::SignalWaitsProbe().ScopedReplace([test, closerWaits] {
    if (std::this_thread::get_id() != test) closerWaits.Close();
  });
  std::atomic<int> early{0};
  auto closing = [&] {
    list.close();
    if (!written.load()) ++early;
    closerReturned.Close();
  };
  std::thread first(closing), second(closing);
  const std::array<core::Signal, 2> seen{closerWaits, closerReturned};
  const std::optional<size_t> which = core::WaitFirstFor(seen, kBound);
  EXPECT_EQ(which, std::optional<size_t>(0)) << "0: a close waits for the other's join, 1: a close returned";
  release.open();
  first.join();
  second.join();
  EXPECT_EQ(early.load(), 0);
  EXPECT_TRUE(written.load());
}

// A socket writer that closes the list (the writer task closing its own
// connection) is not made to wait for its own end; a later close joins it.
TEST_F(BatchedWriterTest, CloseFromTheWriterTaskDoesNotWaitForItself) {
  writerList list;
  const socketWriter w = [&](std::span<const uint8_t> b) -> std::pair<size_t, core::Error> {
    list.close();
    return {b.size(), {}};
  };
  EXPECT_FALSE(list.Write(core::Context::Background(), w, bytesOf("frame"), nullptr));
  EXPECT_EQ(list.Write(core::Context::Background(), w, bytesOf("later"), nullptr), netSocket::ErrClosed());
  list.close();
}

}  // namespace
}  // namespace rpc
