// The stream sending task: numbering, the client's announcement of its flow
// control, grants riding on messages or batched into control messages, the
// end of data, the end of the stream on abort and the task's own end. The
// task writes through a recorder that may hold a write until the test lets
// it go; a server stream's messages are read back as responses from a socket
// pair.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log_init.h"
#include "core/context.h"
#include "core/format.h"
#include "net/rpc/call.h"
#include "net/rpc/conn.h"
#include "net/rpc/frame_test_support.h"
#include "net/rpc/frame_writer.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/registry/service_desc.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/stream.h"
#include "net/rpc/stream.pb.h"
#include "net/rpc/stream_test_support.h"
#include "net/rpc/test_channel.h"
#include "net/rpc/test_scoped_flag.h"
#include "rillettest/echo.pb.h"
#include "testing/rillet/frame_codec.h"
#include "util/status/classify.h"
#include "util/status/status.h"

namespace rpc {
namespace {

using streamtest::streamWaits;

// What the task wrote: each message's stream header in text form, with
// " +N" for a payload of N bytes. Holds the write of message number
// `holdAt` (none: -1) until released.
class recorder {
 public:
  explicit recorder(int64_t holdAt = -1) : holdAt_(holdAt) {}

  streamWriter writer() {
    return [this](const StreamHeader& h, messagePtr payload) {
      std::unique_lock lock(mu_);
      std::string line = h.ShortDebugString();
      if (payload != nullptr) line += core::Sprintf(" +%d", payload->pay.size);
      msgfree(payload);
      written_.push_back(line);
      granted_ += h.tokens();
      if (h.sequence() == holdAt_) {
        holding_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
      cv_.notify_all();
      return failAt_ == h.sequence() ? core::New("connection lost") : core::Error();
    };
  }
  void failAt(int64_t sequence) { failAt_ = sequence; }
  // Waits until the held write has begun.
  void awaitHolding() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  // The tokens the written headers granted the peer.
  int64_t granted() {
    std::lock_guard lock(mu_);
    return granted_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> written_;
  int64_t granted_ = 0;
  const int64_t holdAt_;
  int64_t failAt_ = -1;
  bool holding_ = false;
  bool released_ = false;
};

rillettest::Chunk chunk(size_t dataBytes) {
  rillettest::Chunk c;
  c.set_data(std::string(dataBytes, 'x'));
  return c;
}

// The peer's end of data, as the receive path records it.
void peerEndsData(streamImpl& s) {
  std::lock_guard lock(s.mu);
  s.recvClosed = true;
  if (s.sendClosed) s.sendCmd(emptyCmd{});
}

bool senderDone(streamImpl& s) {
  std::lock_guard lock(s.mu);
  return s.senderDone;
}

class StreamSenderTest : public testing::Test {
 protected:
  void SetUp() override {
    logging::InitLog();
    InitRpc();
  }

  // A stream of a descriptor with message tokens: `client` and `server` are
  // the initial limits of the two directions.
  std::shared_ptr<streamImpl> newStreamOf(Call& call, bool isServer, int64_t client, int64_t server) {
    streamtest::setLimits(desc_, "", "MESSAGE", client, server);
    return newStream(call, desc_, isServer);
  }

  StreamDesc desc_;
  Call client_ = Call::ForClient(kTestChannel, core::Context::Background());
  Call server_ = Call::ForServer(core::Context::Background());
};

TEST_F(StreamSenderTest, NumbersMessagesAndBatchesGrantsConcurrent) {
  struct Row {
    const char* name;
    bool isServer;
    std::vector<std::string> want;
  };
  const Row kRows[] = {
      {"client",
       false,
       {"sequence: 0 initial_client_tokens: 5 initial_server_tokens: 4 token_unit: MESSAGE "
        "automatic_client_tokens: false automatic_server_tokens: false +3",
        "sequence: 1 tokens: 1 +4", "sequence: 2 tokens: 3 pure_control_message: true",
        "sequence: 3 tokens: 1 pure_control_message: true",
        "sequence: 4 end_of_data: true pure_control_message: true"}},
      {"server",
       true,
       {"sequence: 0 +3", "sequence: 1 tokens: 1 +4", "sequence: 2 tokens: 3 pure_control_message: true",
        "sequence: 3 tokens: 1 pure_control_message: true",
        "sequence: 4 end_of_data: true pure_control_message: true"}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // The peer's limit is 4 messages on the client and 5 on the server: a
    // grant goes out on its own from 2 tokens on.
    std::shared_ptr<streamImpl> s = newStreamOf(row.isServer ? server_ : client_, row.isServer, 5, 4);
    {
      std::lock_guard lock(s->mu);
      s->quotaUpdateThreshold = 2;
    }
    recorder rec;
    std::thread task([&] { s->runSender(rec.writer()); });
    ASSERT_FALSE(s->SendProto(chunk(1)));
    s->AddRecvQuota(1);  // below the batch: rides on the next message
    ASSERT_FALSE(s->SendProto(chunk(2)));
    s->AddRecvQuota(1);
    s->AddRecvQuota(2);  // 3 together: a control message
    s->AddRecvQuota(1);
    s->SetRecvQuotaUpdateThreshold(1);  // the pending token goes out
    EXPECT_FALSE(s->CloseSend());
    EXPECT_FALSE(senderDone(*s)) << "the peer may still send";
    peerEndsData(*s);
    task.join();
    EXPECT_EQ(rec.written(), row.want);
    EXPECT_TRUE(senderDone(*s));
  }
}

// The peer sent two messages and this side took them before its own first
// message: the two tokens owed go out at the batch threshold. Where the first
// message's grant is overridden, they are kept off it and ride on the next
// message; otherwise a control message carries them at once. Either way the
// peer's window is whole again.
TEST_F(StreamSenderTest, GrantOwedAtTheFirstMessageIsSentAfterIt) {
  const std::string announced =
      "initial_client_tokens: 5 initial_server_tokens: 4 token_unit: MESSAGE automatic_client_tokens: false "
      "automatic_server_tokens: false";
  struct Row {
    const char* name;
    bool isServer;
    const char* noOverride;  // the flag keeping the first message's grant
    std::vector<std::string> want;
  };
  const Row kRows[] = {
      {"client, first message's grant overridden",
       false,
       "false",
       {"sequence: 0 " + announced + " +3", "sequence: 1 tokens: 2 +4",
        "sequence: 2 end_of_data: true pure_control_message: true"}},
      {"server, first message's grant overridden",
       true,
       "false",
       {"sequence: 0 +3", "sequence: 1 tokens: 2 +4", "sequence: 2 end_of_data: true pure_control_message: true"}},
      {"server, grant sent at once",
       true,
       "true",
       {"sequence: 0 tokens: 2 pure_control_message: true", "sequence: 1 +3", "sequence: 2 +4",
        "sequence: 3 end_of_data: true pure_control_message: true"}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    rpctest::ScopedFlag noOverride("rpc_stream_disable_override_first_msg_token", row.noOverride);
    Call call = row.isServer ? Call::ForServer(core::Context::Background())
                             : Call::ForClient(kTestChannel, core::Context::Background());
    std::shared_ptr<streamImpl> s = newStreamOf(call, row.isServer, 5, 4);
    const int64_t peerLimit = row.isServer ? 5 : 4;
    {
      std::lock_guard lock(s->mu);
      s->quotaUpdateThreshold = 2;
    }
    recorder rec;
    std::thread task([&] { s->runSender(rec.writer()); });
    s->AddRecvQuota(2);  // the peer's two messages, taken
    ASSERT_FALSE(s->SendProto(chunk(1)));
    ASSERT_FALSE(s->SendProto(chunk(2)));
    EXPECT_FALSE(s->CloseSend());
    peerEndsData(*s);
    task.join();
    EXPECT_EQ(rec.written(), row.want);
    EXPECT_EQ(peerLimit - 2 + rec.granted(), peerLimit) << "the peer's window";
  }
}

TEST_F(StreamSenderTest, AnnouncesTheClientsFlowControl) {
  const struct {
    const char* unit;
    int64_t client;
    int64_t server;
    const char* want;
  } kCases[] = {
      {"MESSAGE", -1, -1,
       "sequence: 0 initial_client_tokens: -1 initial_server_tokens: -1 token_unit: MESSAGE "
       "automatic_client_tokens: false automatic_server_tokens: false +3"},
      {"BYTEGRACE", -3, 100,
       "sequence: 0 initial_client_tokens: 65536 initial_server_tokens: 100 token_unit: BYTEGRACE "
       "automatic_client_tokens: true automatic_server_tokens: false +3"},
      {"BYTE", 10, -3,
       "sequence: 0 initial_client_tokens: 10 initial_server_tokens: 65536 token_unit: BYTE "
       "automatic_client_tokens: false automatic_server_tokens: true +3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.unit);
    Call call = Call::ForClient(kTestChannel, core::Context::Background());
    std::shared_ptr<streamImpl> s = newStreamOf(call, false, c.client, c.server);
    s->tokenUnit = tokenUnitFromDescription(c.unit);
    recorder rec;
    std::thread task([&] { s->runSender(rec.writer()); });
    ASSERT_FALSE(s->SendProto(chunk(1)));
    ASSERT_FALSE(s->CloseSend());
    peerEndsData(*s);
    task.join();
    ASSERT_EQ(rec.written().size(), 2u);
    EXPECT_EQ(rec.written()[0], c.want);
  }
}

// The first write is held while CloseSend waits behind it; then the stream is
// aborted. CloseSend answers the abort status, the peer gets the end of the
// stream with it instead of the end of data, and the task ends.
TEST_F(StreamSenderTest, AbortWhileCloseSendWaitsConcurrent) {
  std::shared_ptr<streamImpl> s = newStreamOf(client_, false, -1, -1);
  recorder rec(0);
  std::thread task([&] { s->runSender(rec.writer()); });
  ASSERT_FALSE(s->SendProto(chunk(1)));
  rec.awaitHolding();
  streamWaits waits;
  core::Error closed;
  std::thread closer([&] { closed = s->CloseSend(); });
  waits.Await(1);
  s->Abort(core::New("stop"));
  rec.release();
  closer.join();
  task.join();
  auto [st, ok] = ::status::FromError(closed);
  ASSERT_TRUE(st.has_value()) << closed.Message();
  EXPECT_EQ(st->msg(), "stream aborted: stop");
  EXPECT_EQ(rec.written(), (std::vector<std::string>{
                               "sequence: 0 initial_client_tokens: -1 initial_server_tokens: -1 "
                               "token_unit: MESSAGE automatic_client_tokens: false automatic_server_tokens: false +3",
                               "sequence: 1 end_of_stream: true pure_control_message: true status { code: 1 "
                               "space: \"ZERO_APP\" message: \"stream aborted: stop\" canonical_code: 2 }"}));
  EXPECT_TRUE(senderDone(*s));
}

// A failed write aborts the stream with the write's error; what is left is
// dropped and the task ends after the end of the stream.
TEST_F(StreamSenderTest, FailedWriteAbortsTheStream) {
  std::shared_ptr<streamImpl> s = newStreamOf(client_, false, -1, -1);
  recorder rec(0);
  rec.failAt(0);
  std::thread task([&] { s->runSender(rec.writer()); });
  ASSERT_FALSE(s->SendProto(chunk(1)));
  rec.awaitHolding();
  ASSERT_FALSE(s->SendProto(chunk(2))) << "queued behind the failing write";
  rec.release();
  task.join();
  EXPECT_EQ(streamtest::abortedWith(*s), "ZERO_APP 1 stream aborted: connection lost");
  ASSERT_EQ(rec.written().size(), 2u);
  EXPECT_NE(rec.written()[1].find("sequence: 1 end_of_stream: true"), std::string::npos) << rec.written()[1];
  EXPECT_EQ(s->CloseSend().Message(), "ZERO_APP::1: stream aborted: connection lost");
  EXPECT_TRUE(senderDone(*s));
}

// The response header of the next frame on the client's end of `w`, with the
// payload length as "+N" after the stream header's text.
std::string nextStreamResponse(frametest::wire& w) {
  std::string bytes = w.read(preambleSize);
  bytes += w.read(frametest::le32(bytes) + frametest::le32(std::string_view(bytes).substr(4)));
  rillet::testSecurity sec;
  core::Result<rillet::decodedFrame> f = rillet::decodeFrame(bytes, RPC_Response(), sec);
  if (!f.ok()) return "undecodable: " + f.error().Message();
  RPC_Response header;
  if (!header.ParseFromString(f->header)) return "unparsable header";
  std::string line = header.type() == RPC_Request::STREAM_MESSAGE ? "" : "not a stream message: ";
  line += header.stream_header().ShortDebugString();
  if (!f->payload.empty()) line += core::Sprintf(" +%d", f->payload.size());
  return line;
}

TEST_F(StreamSenderTest, ServerMessagesAreStreamResponses) {
  const struct {
    const char* name;
    bool abort;
    const char* last;
  } kCases[] = {
      {"close", false, "sequence: 2 end_of_data: true pure_control_message: true"},
      {"abort", true,
       "sequence: 2 end_of_stream: true pure_control_message: true status { code: 1 space: \"ZERO_APP\" "
       "message: \"stream aborted: stop\" canonical_code: 2 }"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    frametest::wire w = frametest::wirePair({.server = true});
    Call call = Call::ForServer(core::Context::Background());
    call.conn = w.c.get();
    call.id = 0x77;
    std::shared_ptr<streamImpl> s = newStreamOf(call, true, -1, -1);
    std::thread task([&] { s->runSender(serverStreamWriter(call)); });
    ASSERT_FALSE(s->SendProto(chunk(1)));
    ASSERT_FALSE(s->SendProto(chunk(2)));
    // Both are on the wire before the stream ends.
    EXPECT_EQ(nextStreamResponse(w), "sequence: 0 +3");
    EXPECT_EQ(nextStreamResponse(w), "sequence: 1 +4");
    if (c.abort) {
      s->Abort(core::New("stop"));
    } else {
      ASSERT_FALSE(s->CloseSend());
      peerEndsData(*s);
    }
    task.join();
    EXPECT_EQ(nextStreamResponse(w), c.last);
    EXPECT_EQ(w.pending(), 0u);
    EXPECT_TRUE(senderDone(*s));
  }
}

}  // namespace
}  // namespace rpc
