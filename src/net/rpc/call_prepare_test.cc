// Preparing client calls on test channels, on the fake clock: the timeout
// and the deadline timer, the security flags, fail-fast, the options and the
// authority operation, the descriptor checks, the request header and the
// original-authority forwarding. Nothing is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/captured_messages.h"
#include "base/log/log_init.h"
#include "base/log/verbosity.h"
#include "core/fake_clock.h"
#include "net/proto2/bridge/message_set.h"
#include "net/rpc/call.h"
#include "net/rpc/call_context.h"
#include "net/rpc/call_queues.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/intercept/securitystats.h"
#include "net/rpc/live_objects.h"
#include "net/rpc/registry/service_desc.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "rillettest/echo.pb.h"
#include "security/credentials/proto/end_user_credentials.pb.h"
#include "security/credentials/proto/original_authority.pb.h"
#include "testing/rillet/channel.h"
#include "util/status/status.h"

namespace rpc::preparetest {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

using Options = std::vector<std::shared_ptr<CallOption>>;

// An option that records its run in `log` and answers `err`.
class recordingOption final : public CallOption {
 public:
  // `log` is borrowed and must outlive the option. With the default `err` the option records its
  // run and lets the call go on.
  recordingOption(std::string name, std::vector<std::string>* log, core::Error err = {})
      : name_(std::move(name)), log_(log), err_(std::move(err)) {}
  // The logs that the tests compare hold no "after" entry, so an option finished during
  // preparation would show up as a mismatch.
  void after(Call*) override { log_->push_back("after " + name_); }
  // The entry is written before `err_` is returned, so an option that refuses the call still
  // appears in the log.
  core::Error before(Call*) override {
    log_->push_back("before " + name_);
    return err_;
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  core::Error err_;
};

// Capturing starts on the first call, and later calls return the same records. They are shared by
// the tests, so each check calls Take() just before the step it examines to drop older lines.
logging::CapturedMessages& infoRecords() {
  static logging::CapturedMessages& records = logging::CaptureRecordsOf(logging::Severity::kInfo);
  return records;
}

// Holds one channel and one method descriptor that the tests change in place between rows. Calls
// keep raw pointers to both, so a call must not outlive the fixture. `clock` is declared first and
// is therefore destroyed last, after the channel.
class CallPrepareTest : public testing::Test {
 protected:
  void SetUp() override {
    logging::InitLog();
    InitRpc();
    infoRecords().Take();
    cc = rillet::newTestChannel({});
    cc->security = "test-layer";
    md.MethodName = "M";
  }
  void TearDown() override {
    // Verbosity is raised by some tests and is not part of the fixture, so it is put back here for
    // the tests that follow.
    ASSERT_TRUE(logging::SetVerbosity("0").ok());
    // The profile is handed the channel's raw pointer, so this runs while `cc` still holds the
    // channel.
    clientConnProfile().Remove(cc.get());
  }

  // A client call of S.M on the channel, with the method descriptor.
  std::unique_ptr<Call> newCall(core::Context parent = core::Context::Background()) {
    auto call = std::unique_ptr<Call>(new Call(Call::ForClient(cc.get(), std::move(parent))));
    call->service = "S";
    call->methodName = "M";
    // The call points at the fixture's descriptor, so a test sets the fields of `md` before it
    // prepares the call.
    call->md = &md;
    return call;
  }

  // Returns the timeout that the tests then pass to initReq(), and the error. The null second
  // argument means no stream message prototype, which fits unary methods; DescriptorKinds calls
  // startUsing() itself to supply one.
  std::pair<core::Duration, core::Error> prepare(Call& call, const Options& opts = {}) {
    return call.startUsing(&request, nullptr, &reply, opts);
  }

  core::FakeClock clock;
  std::shared_ptr<ClientConn> cc;
  MethodDesc md;
  rillettest::EchoRequest request;
  rillettest::EchoResponse reply;
};

// Gives code and message in one string, such as "2 caller refused", or "none" while the call has
// no status.
std::string statusText(const Call& call) {
  if (call.status == nullptr) return "none";
  return core::Sprintf("%d %s", call.status->code(), call.status->msg());
}

TEST_F(CallPrepareTest, TimeoutAndDeadlineTimer) {
  struct Row {
    const char* name;
    std::optional<core::Duration> parentDeadline;  // from now
    core::Duration channelTimeout;
    std::optional<double> descDeadline;  // seconds, marked valid
    core::Duration want;
    // The deadline in seconds expected in the request header; none means the field must be absent,
    // not zero.
    std::optional<double> header;
  };
  // The parent's deadline comes first, then the channel's timeout, then the descriptor's deadline:
  // with 30 s, 5 s and 2 s the result is 30 s, not the smallest. A parent deadline already reached
  // gives 1 ns (1e-9 s in the header), because a timeout of 0 means there is no limit, as the last
  // two rows show.
  const Row kRows[] = {
      {"parent deadline passed", -seconds(3), seconds(5), std::nullopt, nanoseconds(1), 1e-9},
      {"parent deadline now", seconds(0), seconds(0), std::nullopt, nanoseconds(1), 1e-9},
      {"parent deadline wins, also when later", seconds(30), seconds(5), 2.0, seconds(30), 30.0},
      {"channel timeout", std::nullopt, seconds(5), 2.0, seconds(5), 5.0},
      {"descriptor deadline", std::nullopt, seconds(0), 2.5, std::chrono::milliseconds(2500), 2.5},
      {"descriptor deadline 0", std::nullopt, seconds(0), 0.0, seconds(0), std::nullopt},
      {"nothing", std::nullopt, seconds(0), std::nullopt, seconds(0), std::nullopt},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    cc->timeout = row.channelTimeout;
    // The marker bit tells a descriptor deadline of 0 from one that was never set. Both end up
    // without a timeout.
    md.OptionalFields = row.descDeadline ? MDDeadline : 0;
    md.Deadline = row.descDeadline.value_or(0);
    core::Context parent = core::Context::Background();
    // Does nothing, so that the row can call cancelParent() whether or not it made a parent with a
    // deadline.
    core::CancelFunc cancelParent = [] {};
    if (row.parentDeadline) {
      // Earlier rows have advanced the clock, so the deadline is worked out from its present
      // reading rather than from a fixed time.
      std::tie(parent, cancelParent) = core::WithDeadline(parent, clock.Get() + *row.parentDeadline);
    }
    std::unique_ptr<Call> call = newCall(parent);
    auto [timeout, err] = prepare(*call);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(timeout, row.want);
    EXPECT_EQ(call->Start, clock.Get());
    // The header is built from the timeout that preparation returned, so initReq() comes after
    // prepare(). An error converts to true, hence ASSERT_FALSE for success.
    ASSERT_FALSE(call->initReq(timeout));
    EXPECT_EQ(call->req->has_deadline(), row.header.has_value());
    if (row.header) {
      EXPECT_DOUBLE_EQ(call->req->deadline(), *row.header);
    }

    // With no timeout there must be no timer, no completion signal and no context deadline, so
    // there is nothing to wait for in this row.
    if (timeout == core::Duration(0)) {
      EXPECT_EQ(call->deadlineTimer, nullptr);
      EXPECT_FALSE(call->deadlineDone.has_value());
      EXPECT_EQ(call->ctx->Deadline(), std::nullopt);
      cancelParent();
      continue;
    }
    // The call's deadline is the earlier of the parent's and the timeout's.
    core::Time want = call->Start + timeout;
    // This matters for a parent that has already expired: at 3 s ago it is earlier than Start + 1
    // ns, so the context reports the time 3 s ago although the timer runs for 1 ns. For the 30 s
    // parent both times are equal.
    if (row.parentDeadline && clock.Get() + *row.parentDeadline < want) want = clock.Get() + *row.parentDeadline;
    EXPECT_EQ(call->ctx->Deadline(), want);

    ASSERT_TRUE(call->deadlineDone.has_value());
    // Stops 1 ns short to show that the timer does not fire early; where the timeout is 1 ns this
    // advances by 0. The next advance lands exactly on the timeout.
    clock.Advance(timeout - nanoseconds(1));
    EXPECT_FALSE(call->deadlineDone->Closed());
    EXPECT_EQ(call->cancelStatus.load(), nullptr);
    clock.Advance(nanoseconds(1));
    EXPECT_TRUE(call->deadlineDone->Closed());
    std::shared_ptr<const ::status::Status> cancelled = call->cancelStatus.load();
    ASSERT_NE(cancelled, nullptr);
    EXPECT_TRUE(rpcstatus::IsCode(cancelled->Err(), rpcstatus::DeadlineExceeded));
    // Expiry must queue exactly one event. The count is asserted first because pop() waits on an
    // empty queue and would hang the test instead of failing it.
    ASSERT_EQ(call->eventQueue->unreadForTest(), 1u);
    EXPECT_EQ(call->eventQueue->pop().kind, evCancel);
    cancelParent();
  }
}

TEST_F(CallPrepareTest, SecurityFlags) {
  struct Row {
    const char* name;
    const char* level;
    bool secureChannel;
    bool forceEncrypt;
    bool wantSigned, wantEncrypted;
    int32_t wantLevel;
  };
  // A secure channel signs every call here, at level 1, and encryption raises that to 2. On an
  // insecure channel neither the descriptor's level nor forced encryption has an effect: the call
  // is unsigned, unencrypted and at level 0, and preparing it still succeeds.
  const Row kRows[] = {
      {"default level, secure channel", "", true, false, true, false, 1},
      {"none, secure channel", "NONE", true, false, true, false, 1},
      {"privacy, secure channel", "PRIVACY_AND_INTEGRITY", true, false, true, true, 2},
      {"strong privacy, secure channel", "STRONG_PRIVACY_AND_INTEGRITY", true, false, true, true, 2},
      {"forced encryption", "NONE", true, true, true, true, 2},
      {"privacy, insecure channel", "PRIVACY_AND_INTEGRITY", false, false, false, false, 0},
      {"forced encryption, insecure channel", "", false, true, false, false, 0},
  };
  ASSERT_TRUE(logging::SetVerbosity("2").ok());
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // Each row initialises its own descriptor after setting the level. It is declared before the
    // call, so it is destroyed after the call that points at it.
    MethodDesc desc;
    desc.MethodName = "M";
    desc.SecurityLevel = row.level;
    desc.Init();
    cc->security = row.secureChannel ? "test-layer" : "";
    std::unique_ptr<Call> call = newCall();
    call->md = &desc;
    call->forceEncrypt = row.forceEncrypt;
    // The set has no extensions in it. Its mere presence is enough for initReq() to write the
    // header field or to refuse the call.
    call->EncryptedReqExt = std::make_shared<proto2::bridge::MessageSet>();
    infoRecords().Take();
    ASSERT_FALSE(prepare(*call).second);
    EXPECT_EQ(call->signed_, row.wantSigned);
    EXPECT_EQ(call->encrypted, row.wantEncrypted);
    EXPECT_EQ(call->wireSecurityLevel, row.wantLevel);
    EXPECT_EQ(call->SecurityLevel(), row.wantLevel);
    EXPECT_FALSE(call->privacyBoosted);
    const std::vector<std::string> lines = infoRecords().Take();
    const bool logged = std::find(lines.begin(), lines.end(), "using insecure channel for M") != lines.end();
    // Checked both ways: the line must appear for an insecure channel and must be absent for a
    // secure one.
    EXPECT_EQ(logged, !row.secureChannel);
    // Encrypted extensions need a signed call.
    core::Error err = call->initReq(core::Duration(0));
    if (row.secureChannel) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_TRUE(call->req->has_encrypted_extensions());
      EXPECT_EQ(call->req->encrypted_extensions(), "");
    } else {
      // The refusal comes from initReq() and not from preparation, which passed above. It settles
      // the call's status and leaves no request behind.
      EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::ClientError));
      EXPECT_EQ(statusText(*call), "2 cannot use encrypted extensions on insecure channel");
      EXPECT_EQ(call->req, nullptr);
    }
  }
}

TEST_F(CallPrepareTest, FailFast) {
  struct Row {
    FailFastOption user;
    bool descSet, descFailFast;
    bool want;
  };
  // The user's choice beats the descriptor: failFastFalse over a descriptor that says true gives
  // false. failFastDefault falls back to the descriptor's value, and to false when the descriptor
  // sets none.
  const Row kRows[] = {
      {failFastFalse, true, true, false},     {failFastTrue, false, false, true},
      {failFastDefault, true, true, true},    {failFastDefault, true, false, false},
      {failFastDefault, false, false, false},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(core::Sprintf("user %d, descriptor %t/%t", int(row.user), row.descSet, row.descFailFast));
    md.OptionalFields = row.descSet ? MDFailFast : 0;
    md.FailFast = row.descFailFast;
    std::unique_ptr<Call> call = newCall();
    call->userFailFast = row.user;
    ASSERT_FALSE(prepare(*call).second);
    EXPECT_EQ(call->failFast, row.want);
  }
}

TEST_F(CallPrepareTest, OptionsRunInOrderAndTheFirstFailureEndsTheCall) {
  std::vector<std::string> log;
  {
    cc->defaultCallOpts = {std::make_shared<recordingOption>("default", &log)};
    std::unique_ptr<Call> call = newCall();
    call->ReqExt = std::make_unique<proto2::bridge::MessageSet>();
    call->authority = [&](const core::Context&, const proto2::bridge::MessageSet* ext,
                          const proto2::bridge::MessageSet*) {
      // Compares addresses, so the entry shows that the operation received the call's own
      // extension set and not a copy.
      log.push_back(ext == call->ReqExt.get() ? "authority with the call's extensions" : "authority");
      return core::Error();
    };
    auto [timeout, err] = prepare(*call, {std::make_shared<recordingOption>("caller", &log)});
    ASSERT_FALSE(err) << err.Message();
    // The channel's default options run before the caller's, and the authority operation runs
    // after both.
    EXPECT_EQ(log, (std::vector<std::string>{"before default", "before caller", "authority with the call's extensions"}));
    EXPECT_TRUE(call->used);
    EXPECT_NE(call->eventQueue, nullptr);
  }
  struct Row {
    const char* name;
    bool defaultFails, callerFails, authorityFails;
    std::vector<std::string> ran;
    const char* want;
  };
  // In the first row all three would fail, yet only the first one runs and its message becomes the
  // status. Each later row lets one more step pass, so the log grows by one entry.
  const Row kRows[] = {
      {"channel default", true, true, true, {"before default"}, "2 default refused"},
      {"caller's", false, true, true, {"before default", "before caller"}, "2 caller refused"},
      {"authority", false, false, true, {"before default", "before caller", "authority"}, "2 authority refused"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // The options and the lambda write to this one log, so it is emptied for each row.
    log.clear();
    cc->defaultCallOpts = {std::make_shared<recordingOption>(
        "default", &log, row.defaultFails ? core::New("default refused") : core::Error())};
    std::unique_ptr<Call> call = newCall();
    call->authority = [&](const core::Context&, const proto2::bridge::MessageSet*,
                          const proto2::bridge::MessageSet*) {
      log.push_back("authority");
      return row.authorityFails ? core::New("authority refused") : core::Error();
    };
    auto [timeout, err] = prepare(
        *call, {std::make_shared<recordingOption>("caller", &log,
                                                  row.callerFails ? core::New("caller refused") : core::Error())});
    // A failed preparation reports a timeout of 0 along with the error.
    EXPECT_EQ(timeout, core::Duration(0));
    EXPECT_EQ(log, row.ran);
    EXPECT_EQ(statusText(*call), row.want);
    EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::ClientError));
    // The call's lock was not taken: nothing else was settled.
    EXPECT_FALSE(call->used);
    EXPECT_EQ(call->eventQueue, nullptr);
  }
  // The channel's options point at the local `log`, so they are dropped before it goes out of
  // scope.
  cc->defaultCallOpts.clear();
}

TEST_F(CallPrepareTest, DescriptorKinds) {
  MethodDesc streamingMethod;
  streamingMethod.MethodName = "M";
  // The marker bit alone makes this a streaming method; no stream type is given.
  streamingMethod.OptionalFields = MDStreamType;
  StreamDesc stream;
  stream.StreamName = "M";
  struct Row {
    const char* name;
    const MethodDesc* md;
    const StreamDesc* sd;
    bool withInter;
    const char* wantStatus;
    bool wantMultiple, wantStreaming;
  };
  // A streaming method and a prototype must come together; either one without the other is
  // refused. A StreamDesc needs no prototype: it allows several responses but does not set
  // `streaming`, which goes with the message queue of the legacy stream.
  const Row kRows[] = {
      {"streaming method without prototype", &streamingMethod, nullptr, false,
       "2 method /S.M requires streaming", false, false},
      {"unary method with prototype", &md, nullptr, true, "2 method /S.M cannot stream", false, false},
      {"streaming method", &streamingMethod, nullptr, true, "none", true, true},
      {"unary method", &md, nullptr, false, "none", false, false},
      {"stream", nullptr, &stream, false, "none", true, false},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Call> call = newCall();
    // Replaces the descriptor that newCall() set, so that the stream row runs with `sd` alone.
    call->md = row.md;
    call->sd = row.sd;
    std::unique_ptr<google::protobuf::Message> inter;
    if (row.withInter) inter = std::make_unique<rillettest::EchoResponse>();
    auto [timeout, err] = call->startUsing(&request, std::move(inter), &reply, {});
    EXPECT_EQ(statusText(*call), row.wantStatus);
    EXPECT_EQ(std::string(row.wantStatus) == "none", !err);
    EXPECT_EQ(call->multipleResponses, row.wantMultiple);
    EXPECT_EQ(call->streaming, row.wantStreaming);
    // Also covers the refused unary method: it was given a prototype, but the call must not keep
    // it.
    EXPECT_EQ(call->inter != nullptr, row.wantStreaming);
    EXPECT_EQ(call->streamQueue != nullptr, row.wantStreaming);
    if (err) continue;
    EXPECT_EQ(call->args, &request);
    EXPECT_EQ(call->reply, &reply);
    ASSERT_FALSE(call->initReq(timeout));
    EXPECT_EQ(call->req->streaming(), row.wantStreaming);
    // The field is written only when true, so for a unary method or a StreamDesc it is absent
    // rather than false.
    EXPECT_EQ(call->req->has_streaming(), row.wantStreaming);
  }
}

TEST_F(CallPrepareTest, RequestHeader) {
  md.DuplicateSuppression = true;
  std::unique_ptr<Call> call = newCall();
  call->ReqExt = std::make_unique<proto2::bridge::MessageSet>();
  auto [timeout, err] = prepare(*call);
  ASSERT_FALSE(err);
  // Passes a timeout of its own instead of the one prepare() returned, which shows that the
  // header's deadline comes from the argument: 90 s + 250,000,000 ns = 90.25 s.
  ASSERT_FALSE(call->initReq(seconds(90) + nanoseconds(250'000'000)));
  const RPC_Request& req = *call->req;
  EXPECT_EQ(req.method(), "/S.M");
  EXPECT_TRUE(req.suppress_dups());
  EXPECT_FALSE(req.has_streaming());
  EXPECT_DOUBLE_EQ(req.deadline(), 90.25);
  EXPECT_FALSE(req.has_encrypted_extensions());
  // The header carries the call's own extensions, not a copy.
  ASSERT_TRUE(req.has_request_extensions());
  EXPECT_EQ(&req.request_extensions(), call->ReqExt.get());
  // Resetting the call takes them out of the header and leaves them to the
  // call.
  call->clear();
  // `ReqExt` owns the set, and a protobuf message deletes its sub-messages, so a set left in the
  // header would have two owners. The rest of the header, such as the method name, survives the
  // reset.
  EXPECT_FALSE(call->req->has_request_extensions());
  ASSERT_NE(call->ReqExt, nullptr);
  EXPECT_EQ(call->req->method(), "/S.M");

  // Without extensions or a method descriptor's flags.
  md.DuplicateSuppression = false;
  std::unique_ptr<Call> plain = newCall();
  ASSERT_FALSE(prepare(*plain).second);
  ASSERT_FALSE(plain->initReq(core::Duration(0)));
  EXPECT_FALSE(plain->req->has_request_extensions());
  // Tests for presence, not value: a flag that is off must not be written to the header at all.
  EXPECT_FALSE(plain->req->has_suppress_dups());
  EXPECT_FALSE(plain->req->has_deadline());
}

TEST_F(CallPrepareTest, ParentContextFacts) {
  EXPECT_FALSE(cc->alwaysSendCreds);
  std::unique_ptr<Call> call = newCall();
  EXPECT_FALSE(call->AlwaysSendCreds());
  cc->alwaysSendCreds = true;
  // The same call now answers differently, so the setting is read from the channel when asked and
  // is not fixed when the call is made. A server call, which is made without a channel, answers
  // false.
  EXPECT_TRUE(call->AlwaysSendCreds());
  EXPECT_FALSE(Call::ForServer(core::Context::Background()).AlwaysSendCreds());

  // The server call a handler serves, as its context shows it.
  EXPECT_EQ(call->incomingEndpointRPCInfo(), (std::pair<std::string, std::string>{}));
  Call server = Call::ForServer(core::Context::Background());
  server.req = std::make_unique<RPC_Request>();
  server.req->set_method("/In.Get");
  // The nested call learns about `server` through its parent context, and the method "/In.Get" is
  // split into "In" and "Get". `server` is declared first so that it outlives the call made from
  // its context.
  std::unique_ptr<Call> nested = newCall(Call::Context(&server));
  EXPECT_EQ(nested->incomingEndpointRPCInfo(), (std::pair<std::string, std::string>{"In", "Get"}));
}

TEST_F(CallPrepareTest, OriginalAuthorityForwarding) {
  using security::credentials::EndUserCredentialsProto;
  using security::credentials::OriginalAuthority;
  const char kPrefix[] = "OriginalAuthority autoforwarding: ";
  struct Row {
    const char* name;
    const char* mode;
    std::optional<int64_t> source;  // none: no security statistics
    bool secure;
    std::string lastRecord;
    bool forwarded;
  };
  // Without statistics the source counts as 0, which mode ENABLED does not forward. Source 2 is
  // refused as unsupported. Source 1 under ENABLED_V2 is forwarded, but only on a secure channel.
  const Row kRows[] = {
      {"no statistics", "ENABLED", std::nullopt, true,
       "source is 0, but not in ENABLED_V2 or ENABLED_KELDO mode, so not forwarding OriginalAuthority.", false},
      {"statistics' source", "ENABLED", 2, true, "should not forward (authority source not supported: CONTEXT).",
       false},
      {"insecure channel", "ENABLED_V2", 1, false, "cannot be forwarded (insecure channel).", false},
      {"forwarded", "ENABLED_V2", 1, true, "completed.", true},
  };
  Call server = Call::ForServer(core::Context::Background());
  server.req = std::make_unique<RPC_Request>();
  server.req->set_method("/In.Get");
  ASSERT_TRUE(logging::SetVerbosity("2").ok());
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // The flag is global and outlasts the row, so the test sets it to DISABLED at its end.
    ASSERT_FALSE(flag::Set("rpc_forward_original_authority_mode", row.mode));
    cc->security = row.secure ? "test-layer" : "";
    std::unique_ptr<Call> call = newCall(Call::Context(&server));
    if (row.source) {
      call->InternalSetSecurityStats(
          std::make_shared<securitystats::Stats>(securitystats::Stats{.Scope = 0, .Source = *row.source, .CredType = 0}));
    }
    infoRecords().Take();
    // Runs the options step by itself, without startUsing(), because forwarding is decided there.
    ASSERT_FALSE(call->initOptions({}));
    std::vector<std::string> lines = infoRecords().Take();
    std::erase_if(lines, [&](const std::string& l) { return !l.starts_with(kPrefix); });
    // Must stop the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kPrefix + row.lastRecord);
    // The call starts without encrypted extensions, so their presence alone shows that something
    // was forwarded. The lines below dereference the pointer, hence ASSERT.
    ASSERT_EQ(call->EncryptedReqExt != nullptr, row.forwarded);
    if (!row.forwarded) continue;
    const OriginalAuthority& oa = call->EncryptedReqExt->GetExtension(EndUserCredentialsProto::message_set_extension)
                                      .GetExtension(OriginalAuthority::end_user_creds_original_authority);
    // The outgoing endpoint is the call being prepared, S.M; the incoming one is the server call
    // whose context is the parent, In.Get.
    EXPECT_EQ(oa.outgoing_endpoint_info().service(), "S");
    EXPECT_EQ(oa.outgoing_endpoint_info().method(), "M");
    EXPECT_EQ(oa.incoming_endpoint_info().service(), "In");
    EXPECT_EQ(oa.incoming_endpoint_info().method(), "Get");
  }
  ASSERT_FALSE(flag::Set("rpc_forward_original_authority_mode", "DISABLED"));
}

using CallPrepareDeathTest = CallPrepareTest;

TEST_F(CallPrepareDeathTest, ACallIsPreparedOnce) {
  // In this style the child process runs the test again from its start up to the death statement,
  // so the setup before each EXPECT_DEATH must be repeatable.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  std::unique_ptr<Call> failed = newCall();
  failed->authority = [](const core::Context&, const proto2::bridge::MessageSet*, const proto2::bridge::MessageSet*) {
    return core::New("refused");
  };
  ASSERT_TRUE(prepare(*failed).second);
  // A failed attempt uses the call up just as a successful one does, although a refusal by the
  // authority operation leaves `used` false. The reuse check therefore cannot rest on `used`.
  EXPECT_DEATH(prepare(*failed), "rpc: do not reuse rpc.Calls; use a new Call each time: ");
  std::unique_ptr<Call> prepared = newCall();
  ASSERT_FALSE(prepare(*prepared).second);
  EXPECT_DEATH(prepare(*prepared), "rpc: do not reuse rpc.Calls; use a new Call each time: ");

  std::unique_ptr<Call> inUse = newCall();
  // Set by hand on a call that was never prepared, which leads to a different message from the one
  // for reuse.
  inUse->used = true;
  EXPECT_DEATH(prepare(*inUse), "rpc: Call structure already in use: ");
  std::unique_ptr<Call> noDescriptor = newCall();
  // newCall() sets only `md`, so clearing it leaves the call with neither kind of descriptor.
  noDescriptor->md = nullptr;
  EXPECT_DEATH(prepare(*noDescriptor), "rpc: call.md and call.sd are both nil");
}

}  // namespace
}  // namespace rpc::preparetest
