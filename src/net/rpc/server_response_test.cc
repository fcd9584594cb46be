// Server responses written on one end of a socket pair and read back from the
// other with the test codec: the sequence of a streaming call's frames, the
// response extensions, the privacy context, an unencodable reply, a timed-out
// write, a missing connection, the stream response's warning, and what the
// duplicate-suppression cache keeps of each outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/log/captured_messages.h"
#include "base/log/verbosity.h"
#include "core/fake_clock.h"
#include "net/proto2/bridge/message_set.h"
#include "net/rpc/call.h"
#include "net/rpc/common/security-level-insufficient.pb.h"
#include "net/rpc/conn.h"
#include "net/rpc/dup_cache.h"
#include "net/rpc/frame_test_support.h"
#include "net/rpc/frame_writer.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctrace/rpctrace.h"
#include "net/rpc/server_identity.h"
#include "net/rpc/stream.pb.h"
#include "net/rpc/test_scoped_flag.h"
#include "net/rpc/test_scoped_hooks.h"
#include "net/rpc/wire_message.h"
#include "privacy/context/propagation/propagation.h"
#include "privacy/context/wrapper/wrapper.h"
#include "rillettest/echo.pb.h"
#include "testing/rillet/frame_codec.h"
#include "util/status/status.h"

namespace rpc {
namespace {

using frametest::wire;
using frametest::wirePair;

logging::CapturedMessages& responseWarnings() {
  static logging::CapturedMessages& records = logging::CaptureRecordsOf(logging::Severity::kWarning);
  return records;
}

logging::CapturedMessages& responseInfos() {
  static logging::CapturedMessages& records = logging::CaptureRecordsOf(logging::Severity::kInfo);
  return records;
}

// One response frame as the client would take it apart.
struct sentFrame {
  RPC_Response header;
  std::string payload;
  int64_t wireLen = 0;
};

sentFrame readResponseFrame(wire& w) {
  std::string bytes = w.read(preambleSize);
  bytes += w.read(frametest::le32(bytes) + frametest::le32(std::string_view(bytes).substr(4)));
  rillet::testSecurity sec;
  sentFrame out;
  core::Result<rillet::decodedFrame> f = rillet::decodeFrame(bytes, RPC_Response(), sec);
  if (!f.ok()) {
    ADD_FAILURE() << f.error().Message();
    return out;
  }
  EXPECT_TRUE(out.header.ParseFromString(f->header));
  out.payload = f->payload;
  out.wireLen = static_cast<int64_t>(bytes.size());
  return out;
}

std::unique_ptr<rillettest::EchoResponse> echoReply(const std::string& text) {
  auto reply = std::make_unique<rillettest::EchoResponse>();
  reply->set_text(text);
  return reply;
}

std::string encoded(const google::protobuf::MessageLite& m) { return m.SerializeAsString(); }

// A server call whose request arrived on `w`.
void receivedOn(Call& call, wire& w, uint64_t id) {
  call.conn = w.c.get();
  call.id = id;
  call.Start = core::Now();
}

// The events and summaries the call hooks see.
struct hookSeen {
  hookEvent event;
  int64_t payLen;
  bool pureControl;
};

class ServerResponseTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitRpc();
    propagation::InitPropagation();
    responseWarnings();
    responseInfos();
  }
  void SetUp() override {
    responseWarnings().Take();
    responseInfos().Take();
  }
  void TearDown() override { ASSERT_TRUE(logging::SetVerbosity("0").ok()); }

  // Records every hook run while the test lives.
  rpctest::ScopedHooks hooks_{{{"recorder", [this](hookEvent event, Call&, rpctrace::Payload& pay) {
                                  seen_.push_back({event, pay.PayLen, pay.PureControlMessage});
                                }}}};
  std::vector<hookSeen> seen_;
  core::FakeClock clock_;
};

// A dup-cache key of its own for each request of these tests.
dupKey responseKey(uint64_t id) {
  return dupKey{.id = id, .method = "/ServerResponseTest.Reply", .caller = {.ip = "192.0.2.7"}};
}

std::shared_ptr<dupEntry> firstRequest(const dupKey& key) {
  auto started = dup().startRequest(core::Context::Background(), key);
  auto* h = std::get_if<dupCache::handle>(&started);
  if (h == nullptr) {
    ADD_FAILURE() << "key already in the cache";
    return nullptr;
  }
  return h->entry;
}

TEST_F(ServerResponseTest, StreamedResponsesThenFinalOnFreshConnection) {
  wire w = wirePair({.server = true});
  Call call = Call::ForServer(core::Context::Background());
  receivedOn(call, w, 0x51);
  call.streaming = true;
  int hookRuns = 0;
  call.preRespHook = [&](core::Duration since) {
    ++hookRuns;
    EXPECT_EQ(since, std::chrono::seconds(2));
    EXPECT_EQ(w.pending(), 0u);  // before the first response
  };

  clock_.Advance(std::chrono::seconds(2));
  call.PayValue = echoReply("one");
  ASSERT_FALSE(call.SendStreamResponse());
  call.PayValue = echoReply("two");
  ASSERT_FALSE(call.SendStreamResponse());
  EXPECT_EQ(hookRuns, 1);
  EXPECT_FALSE(call.preRespHook);
  EXPECT_EQ(call.seqno, 2);

  clock_.Advance(std::chrono::seconds(1));
  call.PayValue = echoReply("end");
  auto [msg, err] = call.sendResponse(nullptr, {}, std::chrono::seconds(3), true, nullptr);
  ASSERT_FALSE(err);
  ASSERT_NE(msg, nullptr);
  msgfree(msg);

  const std::vector<std::string> texts{"one", "two", "end"};
  int64_t total = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const sentFrame f = readResponseFrame(w);
    total += f.wireLen;
    const bool last = i == 2;
    EXPECT_EQ(f.header.id(), 0x51u);
    EXPECT_EQ(f.header.server_id(), serverID());
    EXPECT_EQ(f.header.has_protocol_version(), i == 0);
    if (i == 0) {
      EXPECT_EQ(f.header.protocol_version(), 2);
    }
    EXPECT_EQ(f.header.seqno(), i);
    EXPECT_EQ(f.header.has_final_response(), !last);
    EXPECT_EQ(f.header.final_response(), last);
    // Intermediate responses say the stream goes on; the final one carries
    // the call's status, none here.
    EXPECT_EQ(f.header.has_status(), !last);
    if (!last) {
      EXPECT_EQ(f.header.status(), 1);
    }
    EXPECT_FALSE(f.header.has_type());
    EXPECT_DOUBLE_EQ(f.header.server_start(), 1'700'000'000.0);
    EXPECT_DOUBLE_EQ(f.header.server_elapsed(), last ? 3.0 : 2.0);
    rillettest::EchoResponse reply;
    ASSERT_TRUE(reply.ParseFromString(f.payload));
    EXPECT_EQ(reply.text(), texts[i]);
  }
  EXPECT_EQ(w.pending(), 0u);
  EXPECT_EQ(call.numMessageSend, 3);
  EXPECT_EQ(call.RespLen, total);
  EXPECT_EQ(call.wireOutBytes, total);
  // Only the streamed responses run the hooks, with their summaries.
  ASSERT_EQ(seen_.size(), 2u);
  for (const hookSeen& s : seen_) {
    EXPECT_EQ(s.event, hookServerStreamReply);
    EXPECT_EQ(s.payLen, 5);  // "one", "two" as EchoResponse
    EXPECT_FALSE(s.pureControl);
  }
}

// Which responses carry the call's response extensions: each row sends one
// response with the extensions set, then the same response again, which
// finds them gone when the first took them.
TEST_F(ServerResponseTest, ResponseExtensionsGoOnceWithTheFirstQualifyingResponse) {
  const struct {
    const char* name;
    bool withHeader, endOfData, final, abortedStreamFlag;
    bool wantSent;
  } rows[] = {
      {"intermediate response", false, false, false, false, false},
      {"final response", false, false, true, false, true},
      {"stream message", true, false, false, false, false},
      {"stream end of data", true, true, false, false, true},
      {"stream final", true, false, true, false, false},
      {"stream final, connection sends on aborted streams", true, false, true, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    wire w = wirePair({.server = true});
    w.c->sendResponseExtensionsOnAbortedStream = row.abortedStreamFlag;
    Call call = Call::ForServer(core::Context::Background());
    receivedOn(call, w, 7);
    call.RespExt = std::make_unique<proto2::bridge::MessageSet>();
    call.RespExt->MutableExtension(NeedsBetterSecurityLevel::message_set_extension)
        ->set_needed_security_level(NeedsBetterSecurityLevel::INTEGRITY);
    const std::string extBytes = call.RespExt->SerializeAsString();
    StreamHeader h;
    h.set_end_of_data(row.endOfData);
    h.set_pure_control_message(true);
    seen_.clear();
    for (const bool again : {false, true}) {
      SCOPED_TRACE(again ? "second" : "first");
      auto [msg, err] = call.sendResponse(nullptr, {}, {}, row.final, row.withHeader ? &h : nullptr);
      ASSERT_FALSE(err);
      msgfree(msg);
      const sentFrame f = readResponseFrame(w);
      EXPECT_EQ(f.header.has_response_extensions(), row.wantSent && !again);
      if (row.wantSent && !again) {
        EXPECT_EQ(f.header.response_extensions().SerializeAsString(), extBytes);
      }
      EXPECT_EQ(f.header.has_stream_header(), row.withHeader);
      EXPECT_EQ(f.header.type(), row.withHeader ? RPC_Request::STREAM_MESSAGE : 0);
      if (row.withHeader) {
        EXPECT_EQ(f.header.stream_header().end_of_data(), row.endOfData);
      }
    }
    EXPECT_EQ(call.RespExt == nullptr, row.wantSent);
    // Non-final responses run the hooks, with the stream header's control
    // mark in the summary.
    ASSERT_EQ(seen_.size(), row.final ? 0u : 2u);
    for (const hookSeen& s : seen_) EXPECT_EQ(s.pureControl, row.withHeader);
  }
}

// The privacy context goes back with a final response only while backward
// propagation is on, and in the stream header only while its bidirectional
// switch is on too.
TEST_F(ServerResponseTest, PrivacyContextFollowsTheBackwardPropagationSwitches) {
  const struct {
    const char* name;
    const char* propagation;
    const char* backward;
    const char* bidi;
    bool withHeader, endOfData, final;
    bool wantInHeader, wantInStream;
  } rows[] = {
      {"final, backward on", "true", "true", "false", false, false, true, true, false},
      {"final, backward off", "true", "false", "true", false, false, true, false, false},
      {"final, propagation off", "false", "true", "true", false, false, true, false, false},
      {"intermediate, backward on", "true", "true", "true", false, false, false, false, false},
      {"stream end of data, bidi on", "true", "true", "true", true, true, false, false, true},
      {"stream final, bidi on", "true", "true", "true", true, false, true, false, true},
      {"stream message, bidi on", "true", "true", "true", true, false, false, false, false},
      {"stream end of data, bidi off", "true", "true", "false", true, true, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rpctest::ScopedFlag propagation("ddt_rpc_propagation", row.propagation);
    rpctest::ScopedFlag backward("ddt_go_backward_propagation", row.backward);
    rpctest::ScopedFlag bidi("ddt_rpc_stream_backward_propagation", row.bidi);
    const wrapper::Holder holder = wrapper::New();
    privacy::context::PrivacyContext held;
    held.mutable_ddt()->mutable_source()->Add(2);
    wrapper::Put(holder.get(), &held);

    wire w = wirePair({.server = true});
    Call call = Call::ForServer(wrapper::WithHolder(core::Context::Background(), holder));
    receivedOn(call, w, 9);
    StreamHeader h;
    h.set_end_of_data(row.endOfData);
    auto [msg, err] = call.sendResponse(nullptr, {}, {}, row.final, row.withHeader ? &h : nullptr);
    ASSERT_FALSE(err);
    msgfree(msg);
    const sentFrame f = readResponseFrame(w);
    EXPECT_EQ(f.header.has_privacy_context(), row.wantInHeader);
    EXPECT_EQ(f.header.stream_header().has_privacy_context(), row.wantInStream);
    const privacy::context::PrivacyContext& sent =
        row.wantInStream ? f.header.stream_header().privacy_context() : f.header.privacy_context();
    if (row.wantInHeader || row.wantInStream) {
      EXPECT_EQ(sent.ddt().source_size(), 1);
    }
  }
}

// A reply that cannot be encoded goes out as a frame without payload whose
// error fields hold only the encoding failure.
TEST_F(ServerResponseTest, UnencodableReplySendsTheEncodingFailure) {
  ASSERT_TRUE(logging::SetVerbosity("2").ok());
  wire w = wirePair({.server = true});
  Call call = Call::ForServer(core::Context::Background());
  receivedOn(call, w, 11);
  call.status = std::make_shared<const ::status::Status>(::status::New(5, "earlier"));
  call.PayValue = std::make_unique<RPC_SecurityHeader>();  // session_id is required
  auto [msg, err] = call.sendResponse(nullptr, {}, {}, true, nullptr);
  msgfree(msg);
  EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::ServerError));
  EXPECT_EQ(err.Message(), "RPC::SERVER_ERROR: proto: cannot marshal RPC_SecurityHeader: missing required fields: session_id");

  const sentFrame f = readResponseFrame(w);
  EXPECT_TRUE(f.payload.empty());
  EXPECT_EQ(f.header.error_code(), rpcstatus::ServerError);
  EXPECT_EQ(f.header.error_detail(), rpcstatus::Default(err, rpcstatus::ServerError)->msg());
  EXPECT_FALSE(f.header.has_error_space());
  EXPECT_FALSE(f.header.has_canonical_code());
  EXPECT_FALSE(f.header.has_app_code());
  EXPECT_EQ(f.header.id(), 11u);
  EXPECT_EQ(w.pending(), 0u);
  // The call's own status is left as it was.
  EXPECT_EQ(call.status->msg(), "earlier");
}

// A write that times out is logged, answers no status and counts nothing.
TEST_F(ServerResponseTest, TimedOutWriteIsLoggedAndNotCounted) {
  ASSERT_TRUE(logging::SetVerbosity("2").ok());
  wire w = wirePair({.server = true});
  Call call = Call::ForServer(core::Context::Background());
  receivedOn(call, w, 12);
  call.streaming = true;
  call.deadlineDone = core::Signal();
  call.deadlineDone->Close();  // the call's deadline has passed
  call.PayValue = echoReply("late");
  auto [msg, err] = call.sendResponse(nullptr, {}, {}, false, nullptr);
  msgfree(msg);
  EXPECT_FALSE(err);
  const std::string line = w.c->String() + ": sendResponse.writeRPC timed out: completeTimeout=true, res.st=<nil>";
  const std::vector<std::string> infos = responseInfos().Take();
  EXPECT_NE(std::find(infos.begin(), infos.end(), line), infos.end()) << testing::PrintToString(infos);
  EXPECT_EQ(call.RespLen, 0);
  EXPECT_EQ(call.wireOutBytes, 0);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(w.pending(), 0u);
}

// A call without a connection fails at once and writes nothing.
TEST_F(ServerResponseTest, MissingConnectionIsAServerError) {
  Call call = Call::ForServer(core::Context::Background());
  call.PayValue = echoReply("x");
  auto [msg, err] = call.sendResponse(nullptr, {}, {}, true, nullptr);
  EXPECT_EQ(msg, nullptr);
  EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::ServerError));
  EXPECT_EQ(err.Message(),
            rpcstatus::New(rpcstatus::ServerError, "RPC Call structure needs initialization").Err().Message());
  ASSERT_NE(call.status, nullptr);
  EXPECT_EQ(call.status->code(), rpcstatus::ServerError);
  EXPECT_TRUE(seen_.empty());
}

// A streamed response that fails is returned; only a failure other than a
// closed connection is also logged.
TEST_F(ServerResponseTest, StreamResponseFailuresWarnUnlessTheConnectionClosed) {
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed connection" : "no connection");
    wire w = wirePair({.server = true});
    Call call = Call::ForServer(core::Context::Background());
    receivedOn(call, w, 13);
    call.streaming = true;
    call.PayValue = echoReply("x");
    if (closed) {
      w.c->close();
    } else {
      call.conn = nullptr;
    }
    const core::Error err = call.SendStreamResponse();
    ASSERT_TRUE(err);
    EXPECT_EQ(call.seqno, 1);
    const std::vector<std::string> warnings = responseWarnings().Take();
    if (closed) {
      EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::Unreachable)) << err.Message();
      EXPECT_TRUE(warnings.empty()) << testing::PrintToString(warnings);
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{"RPC stream Server response error: " + err.Message()});
    }
  }
}

// What a duplicate of the request gets once its response was sent: the
// reply the handler made when it was sent or only its delivery timed out;
// for a failed response nothing (the duplicate is handled anew).
TEST_F(ServerResponseTest, DuplicatesGetOnlyRepliesThatWereMade) {
  enum outcome { sent, timedOut, unencodable, noConnection };
  const struct {
    const char* name;
    outcome how;
    bool wantAnswered;
  } rows[] = {
      {"sent", sent, true},
      {"write timed out", timedOut, true},
      {"reply not encodable", unencodable, false},
      {"no connection", noConnection, false},
  };
  uint64_t id = 0x7000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const dupKey key = responseKey(++id);
    std::shared_ptr<dupEntry> entry = firstRequest(key);
    ASSERT_NE(entry, nullptr);

    wire w = wirePair({.server = true});
    Call call = Call::ForServer(core::Context::Background());
    receivedOn(call, w, id);
    std::unique_ptr<rillettest::EchoResponse> reply = echoReply("made once");
    const std::string replyBytes = encoded(*reply);
    call.PayValue = std::move(reply);
    if (row.how == timedOut) {
      call.deadlineDone = core::Signal();
      call.deadlineDone->Close();
    } else if (row.how == unencodable) {
      call.PayValue = std::make_unique<RPC_SecurityHeader>();
    } else if (row.how == noConnection) {
      call.conn = nullptr;
    }
    auto [msg, err] = call.sendResponse(entry.get(), {}, {}, true, nullptr);
    msgfree(msg);
    if (row.how == sent) {
      ASSERT_FALSE(err);
      EXPECT_EQ(readResponseFrame(w).payload, replyBytes);
    }

    auto again = dup().startRequest(core::Context::Background(), key);
    if (row.wantAnswered) {
      auto* answer = std::get_if<dupCache::answer>(&again);
      ASSERT_NE(answer, nullptr);
      EXPECT_FALSE(answer->Error);
      EXPECT_EQ(answer->Pay, replyBytes);
    } else {
      // Handled anew: the duplicate starts an entry of its own.
      auto* handle = std::get_if<dupCache::handle>(&again);
      ASSERT_NE(handle, nullptr);
      dupFinishRequest(*handle->entry, rpcstatus::New(rpcstatus::ServerError, "done").Err(), "");
    }
  }
}

// An entry already filed is left alone, and its response keeps no copy.
TEST_F(ServerResponseTest, FiledEntryIsNotFiledAgain) {
  const dupKey key = responseKey(0x7100);
  std::shared_ptr<dupEntry> entry = firstRequest(key);
  ASSERT_NE(entry, nullptr);
  dupFinishRequest(*entry, {}, "first");
  ASSERT_TRUE(entry->Done);

  wire w = wirePair({.server = true});
  Call call = Call::ForServer(core::Context::Background());
  receivedOn(call, w, 0x7100);
  call.PayValue = echoReply("second");
  auto [msg, err] = call.sendResponse(entry.get(), {}, {}, true, nullptr);
  ASSERT_FALSE(err);
  msgfree(msg);
  EXPECT_EQ(readResponseFrame(w).header.id(), 0x7100u);
  EXPECT_EQ(entry->Pay, "first");
}

}  // namespace
}  // namespace rpc
