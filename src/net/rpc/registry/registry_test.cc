// The registry, the descriptor records generated from a test schema, the
// security states, the handler stubs and the registration log hook.
#include "net/rpc/registry/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <google/protobuf/descriptor.pb.h>

#include "base/velmor/init.h"
#include "net/rpc/call.h"
#include "net/rpc/test_channel.h"
#include "rillettest/echo.rillet.h"
#include "rillettest/other.rillet.h"

namespace {

using rillettest::EchoRequest;
using rillettest::EchoResponse;

// Tests the registry against two echo services generated from a test schema, together with the
// security states, path parsing, the handler stubs and the registration log. The fixture registers
// both services in a fixed order before each of its tests; the registry and the generated
// descriptors are process-wide, so those tests share them and registration repeats. Cases that end
// the process or run Init execute in child processes, which report through their exit status and
// standard error.
void RegisterTestServices() {
  rillettest::RegisterEchoServiceDesc();
  rillettest::other::RegisterEchoServiceDesc();
}

// Registration runs again for each test of this fixture, so the tests rely on repeated
// registration being harmless.
class RegistryTest : public testing::Test {
 protected:
  void SetUp() override { RegisterTestServices(); }
};

TEST_F(RegistryTest, ShortAndFullNamesShareOneDescriptorAndLastShortNameWins) {
  EXPECT_EQ(rpc::LookupService("rillettest.Echo"), &rillettest::EchoServiceDesc);
  EXPECT_EQ(rpc::LookupService("rillettest.other.Echo"), &rillettest::other::EchoServiceDesc);
  // Both packages register the short name "Echo"; the later one holds it.
  EXPECT_EQ(rpc::LookupService("Echo"), &rillettest::other::EchoServiceDesc);
  EXPECT_EQ(rpc::LookupService("Missing"), nullptr);
  // The result is compared by address: it must point into the registered descriptor's own Methods,
  // not at a copy.
  EXPECT_EQ(rpc::LookupMethod("rillettest.Echo", "Tuned"), &rillettest::EchoServiceDesc.Methods[1]);
  // Method names are matched with their case.
  EXPECT_EQ(rpc::LookupMethod("rillettest.Echo", "tuned"), nullptr);
  // Registering again derives nothing again and keeps the entries.
  RegisterTestServices();
  // The full name still leads to the first package, although the other package registered the
  // shared short name after it.
  EXPECT_EQ(rpc::LookupService("rillettest.Echo"), &rillettest::EchoServiceDesc);
}

TEST_F(RegistryTest, DescriptorFieldsFollowTheMethodOptions) {
  const rpc::ServiceDesc& service = rillettest::EchoServiceDesc;
  EXPECT_EQ(service.Filename, "rillettest/echo.proto");
  EXPECT_EQ(service.FailureDetectionDelay, 1.5);
  // Optional settings are recorded as bits, so a reader can tell a delay that was given from a
  // field left alone. The other package's service gives no delay and has just the full-name bit.
  EXPECT_EQ(service.OptionalFields, rpc::SDFullName | rpc::SDFailureDetectionDelay);
  EXPECT_EQ(service.HandlerType, &typeid(rillettest::EchoServer));
  EXPECT_EQ(rillettest::other::EchoServiceDesc.OptionalFields, rpc::SDFullName);
  // These are assertions, not expectations, because the code below indexes Methods and Streams and
  // must not run past their ends.
  ASSERT_EQ(service.Methods.size(), 3u);
  ASSERT_EQ(service.Streams.size(), 1u);

  const struct {
    const char* name;
    // Each row starts from 0xF000 and adds a bit for each further option that the method sets.
    int32_t bits;
    const char* security;
    const char* server_required;
    // The stored state and the effective one can differ. Plain has no security-level bit: it
    // stores secStateDefault, yet secState() reports secIntegrity. Its server-required state, also
    // not given, becomes the strongest level instead.
    uint32_t security_state;
    uint32_t server_required_state;
    rpc::SecState effective;
    rpc::FailFastOption fail_fast;
    // The deadline in nanoseconds, and whether one was given: 2.5 seconds becomes {2500000000,
    // true}, and no deadline is {0, false}.
    std::pair<int64_t, bool> timeout;
    int64_t client_max_tokens;
  } kCases[] = {
      {"Plain", 0xF000, "", "", rpc::secStateDefault, rpc::secStrongPrivacyAndIntegrity, rpc::secIntegrity,
       rpc::failFastDefault, {0, false}, 16000000},
      {"Tuned",
       0xF000 | rpc::MDDeadline | rpc::MDFailFast | rpc::MDClientLogging | rpc::MDSecurityLevel |
           rpc::MDServerRequiredSecurityLevel | rpc::MDRequestFormat | rpc::MDSecurityLabel,
       "INTEGRITY", "NONE", rpc::secIntegrity, rpc::secNone, rpc::secIntegrity, rpc::failFastFalse,
       {2500000000, true}, 1000},
      {"Legacy", 0xF000 | rpc::MDStreamType, "", "", rpc::secStateDefault, rpc::secStrongPrivacyAndIntegrity,
       rpc::secIntegrity, rpc::failFastDefault, {0, false}, 16000000},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    // Rows are matched to methods by position, so the table must follow the order of the methods
    // in the descriptor.
    const rpc::MethodDesc& method = service.Methods[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(method.name(), c.name);
    EXPECT_EQ(method.PackageName, "rillettest");
    // Message types are identified by the address of the generated class's default instance, so
    // pointer equality is enough to tell them apart.
    EXPECT_EQ(method.ArgumentType, &EchoRequest::default_instance());
    EXPECT_EQ(method.ResultType, &EchoResponse::default_instance());
    EXPECT_EQ(method.OptionalFields, c.bits);
    EXPECT_EQ(method.SecurityLevel, c.security);
    EXPECT_EQ(method.ServerRequiredSecurityLevel, c.server_required);
    EXPECT_EQ(method.states.security(), c.security_state);
    EXPECT_EQ(method.states.server_required(), c.server_required_state);
    EXPECT_EQ(method.secState(), c.effective);
    EXPECT_EQ(method.failFast(), c.fail_fast);
    EXPECT_EQ(method.timeout(), c.timeout);
    EXPECT_EQ(method.LegacyClientInitialTokens, -1);
    EXPECT_EQ(method.LegacyServerInitialTokens, -1);
    EXPECT_EQ(method.ClientMaxTokens, c.client_max_tokens);
    EXPECT_EQ(method.ServerMaxTokens, 16000000);
    EXPECT_NE(method.Handler, nullptr);
  }
  EXPECT_EQ(service.Methods[1].RequestFormat, "ZSTD_COMPRESSED");
  // The label contains quotation marks, which have to survive being written into generated source
  // as a string literal.
  EXPECT_EQ(service.Methods[1].SecurityLabel, "label \"x\"");
  EXPECT_EQ(service.Methods[2].StreamType, &rillettest::Chunk::default_instance());

  const rpc::StreamDesc& talk = service.Streams[0];
  EXPECT_EQ(talk.name(), "Talk");
  EXPECT_EQ(talk.TokenUnit, "MESSAGE");
  EXPECT_EQ(talk.ClientMessageType, &EchoRequest::default_instance());
  EXPECT_EQ(talk.OptionalFields, rpc::StDClientInitialTokens | rpc::StDServerInitialTokens |
                                     rpc::StDClientMaxTokens | rpc::StDServerMaxTokens | rpc::StDTokenUnit |
                                     rpc::StDSecurityLevel | rpc::StDDeadline);
  EXPECT_EQ(talk.states.security(), rpc::secPrivacyAndIntegrity);
  EXPECT_EQ(talk.states.server_required(), rpc::secStrongPrivacyAndIntegrity);
  // Ten seconds in nanoseconds; the value no longer fits in 32 bits, hence the explicit int64_t.
  EXPECT_EQ(talk.timeout(), std::make_pair(int64_t{10000000000}, true));
}

// Level texts are matched exactly. Lower-case integrity is as unknown as BOGUS, and both end as
// secNone rather than as the default state.
TEST(SecurityStateTest, LevelTextsAndTheirStates) {
  const struct {
    const char* level;
    rpc::SecState state;
  } kCases[] = {
      {"", rpc::secStateDefault},
      {"NONE", rpc::secNone},
      {"INTEGRITY", rpc::secIntegrity},
      {"PRIVACY_AND_INTEGRITY", rpc::secPrivacyAndIntegrity},
      {"STRONG_PRIVACY_AND_INTEGRITY", rpc::secStrongPrivacyAndIntegrity},
      {"integrity", rpc::secNone},
      {"BOGUS", rpc::secNone},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(rpc::secStateFromLevel("M", c.level, std::source_location::current()), c.state) << c.level;
  }
  EXPECT_EQ(rpc::SecStateString(rpc::secPrivacyAndIntegrity), "PRIVACY_AND_INTEGRITY");
  EXPECT_EQ(rpc::SecStateString(rpc::secStateDefault), "");
  EXPECT_EQ(rpc::SecStateString(9), "");
}

TEST(SecurityStateTest, UnknownLevelIsLoggedAsError) {
  // Brings up the process log first, since Init() below reports the unknown level through it.
  rpc::InitRegistry();
  rpc::MethodDesc method;
  method.MethodName = "Lower";
  method.SecurityLevel = "integrity";
  method.Deadline = 2.5;
  // Capture starts right before Init(), so the text examined comes from that call and not from the
  // set-up.
  testing::internal::CaptureStderr();
  method.Init();
  const std::string logged = testing::internal::GetCapturedStderr();
  // The method name and the level are joined without a separator, so Lower and integrity appear as
  // one word.
  EXPECT_NE(logged.find("RPC: unknown security level at initialization: Lowerintegrity"), std::string::npos)
      << logged;
  EXPECT_EQ(method.states.security(), rpc::secNone);
  // No server-required level was set, so that state takes the strongest level, whatever happened
  // to the unknown one.
  EXPECT_EQ(method.states.server_required(), rpc::secStrongPrivacyAndIntegrity);
  // A deadline without its bit is computed but not given.
  EXPECT_EQ(method.timeout(), std::make_pair(int64_t{2500000000}, false));
}

TEST(SecurityStateTest, OverrideIsRefusedOnceWhileNotAllowed) {
  rpc::InitRegistry();
  rpc::MethodDesc method;
  method.MethodName = "O";
  method.SecurityLevel = "NONE";
  method.Init();
  testing::internal::CaptureStderr();
  // The flag is still 0, so the call is refused and logged, and it also uses up the one override
  // this level gets. Setting the flag afterwards does not bring the chance back.
  method.OverrideSecurityLevel("STRONG_PRIVACY_AND_INTEGRITY");
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("RPC: security level override was called but is not allowed"), std::string::npos)
      << logged;
  rpc::rpctypessecurityoverride::allowSecurityLevelOverride = 1;
  method.OverrideSecurityLevel("STRONG_PRIVACY_AND_INTEGRITY");  // the once is used up
  EXPECT_EQ(method.states.security(), rpc::secNone);
  // The server-required level has a once of its own, which the calls above did not spend, so this
  // override takes effect while the flag is 1.
  method.OverrideServerRequiredSecurityLevel("INTEGRITY");
  EXPECT_EQ(method.states.server_required(), rpc::secIntegrity);
  // The flag is a global, so it is put back for the tests that run later in this process.
  rpc::rpctypessecurityoverride::allowSecurityLevelOverride = 0;

  // Raise() is not governed by the override flag or its once. It returns true just when it changed
  // the state, so a lower or equal level gives false.
  EXPECT_TRUE(method.states.Raise(rpc::secPrivacyAndIntegrity));
  EXPECT_EQ(method.states.security(), rpc::secPrivacyAndIntegrity);
  EXPECT_FALSE(method.states.Raise(rpc::secIntegrity));  // never lowers
  EXPECT_FALSE(method.states.Raise(rpc::secPrivacyAndIntegrity));
  EXPECT_EQ(method.states.security(), rpc::secPrivacyAndIntegrity);
}

// A state of 0 counts as integrity: raising it to integrity changes nothing,
// to anything stronger raises it.
TEST(SecurityStatesTest, RaiseFromTheDefaultState) {
  const struct {
    uint32_t to;
    bool raised;
    // Raising to integrity must leave the stored value at secStateDefault, not rewrite it as
    // secIntegrity, even though the two count as equal.
    uint32_t after;
  } rows[] = {
      {rpc::secNone, false, rpc::secStateDefault},
      {rpc::secIntegrity, false, rpc::secStateDefault},
      {rpc::secPrivacyAndIntegrity, true, rpc::secPrivacyAndIntegrity},
      {rpc::secStrongPrivacyAndIntegrity, true, rpc::secStrongPrivacyAndIntegrity},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.to);
    // A new object for each row, so one row's raise cannot influence the next.
    rpc::SecurityStates states;
    EXPECT_EQ(states.Raise(row.to), row.raised);
    EXPECT_EQ(states.security(), row.after);
  }
}

// Two tasks raising one state at once settle on the higher.
TEST(SecurityStatesTest, ConcurrentRaisesSettleOnTheHighest) {
  // The order in which the two threads run varies, so many rounds are needed to give both orders a
  // chance.
  for (int round = 0; round < 200; ++round) {
    rpc::SecurityStates states;
    // Both threads spin on this gate, so that their raises start as close together as possible
    // instead of one finishing while the other is still being created.
    std::atomic<bool> go{false};
    // A plain bool is enough: one thread writes it, and it is read here after join(), which orders
    // the two accesses.
    bool raised4 = false;
    std::thread a([&] {
      while (!go.load()) {
      }
      states.Raise(rpc::secPrivacyAndIntegrity);
    });
    std::thread b([&] {
      while (!go.load()) {
      }
      raised4 = states.Raise(rpc::secStrongPrivacyAndIntegrity);
    });
    go.store(true);
    a.join();
    b.join();
    // If the weaker raise could overwrite the stronger one, a round would end at
    // secPrivacyAndIntegrity and fail here.
    ASSERT_EQ(states.security(), rpc::secStrongPrivacyAndIntegrity);
    EXPECT_TRUE(raised4);  // whichever ran first, 4 is above it
  }
}

TEST(ParseMethodTest, SplitsServiceAndMethod) {
  // The path must begin with a slash. A second slash is the split point when there is one;
  // otherwise the first dot is, so /pkg.Svc.Get gives pkg and Svc.Get, not pkg.Svc and Get. A path
  // with neither separator, such as /abcd, is not split at all.
  const struct {
    const char* path;
    const char* service;
    const char* method;
  } kCases[] = {
      {"/a.b.Svc/Get", "a.b.Svc", "Get"}, {"/Svc.Get", "Svc", "Get"}, {"/pkg.Svc.Get", "pkg", "Svc.Get"},
      {"/a.b", "a", "b"},                 {"/ab", "", ""},           {"a.b.Svc/Get", "", ""},
      {"/abcd", "", ""},                  {"/xy/", "xy", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(rpc::ParseMethod(c.path), std::make_pair(std::string(c.service), std::string(c.method))) << c.path;
  }
}

TEST_F(RegistryTest, ProtoDescFindsTheRegisteredFile) {
  auto proto = rillettest::EchoServiceDesc.ProtoDesc();
  // Stops the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(proto.ok()) << proto.error().Message();
  EXPECT_EQ(proto->name(), "rillettest/echo.proto");
  EXPECT_EQ(proto->service(0).name(), "Echo");

  rpc::ServiceDesc missing;
  // The lookup goes by file name, but the error names the service, so both fields are set to tell
  // them apart.
  missing.Filename = "no/such.proto";
  missing.FullName = "no.Such";
  auto absent = missing.ProtoDesc();
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Message(), "rpc: could not find descriptor for no.Such");
}

// A server whose Plain method can succeed or fail on demand: the request text fail returns an
// error before the response is touched. Only Plain counts its calls.
class FakeEcho : public rillettest::EchoServer {
 public:
  core::Error Plain(const core::Context&, const EchoRequest& request, EchoResponse* response) override {
    ++calls;
    if (request.text() == "fail") return core::New("echo failed");
    response->set_text("echo " + request.text());
    return {};
  }
  core::Error Tuned(const core::Context&, const EchoRequest&, EchoResponse*) override { return {}; }
  core::Error Legacy(const core::Context&, const EchoRequest&, EchoResponse*) override { return {}; }
  int calls = 0;
};

// A service implementation that is not an EchoServer, used to make the stub's server check fail.
class OtherServer : public rpc::ServiceImplementation {};

TEST_F(RegistryTest, HandlerCallsTheImplementationAndStoresTheResponse) {
  FakeEcho server;
  rpc::Call call = rpc::Call::ForServer(core::Context::Background());
  EchoRequest request;
  request.set_text("hi");
  rpc::MethodHandler handler = rillettest::EchoServiceDesc.Methods[0].Handler;
  ASSERT_TRUE(handler(&server, &call, &request).ok());
  // An assertion, since the next line dereferences the stored response.
  ASSERT_NE(call.PayValue, nullptr);
  // The static cast relies on Plain's result type being EchoResponse.
  EXPECT_EQ(static_cast<EchoResponse&>(*call.PayValue).text(), "echo hi");

  rpc::Call failing = rpc::Call::ForServer(core::Context::Background());
  request.set_text("fail");
  core::Error err = handler(&server, &failing, &request);
  EXPECT_EQ(err.Message(), "echo failed");
  // When the implementation returns an error, the stub passes it on and stores no response in the
  // call.
  EXPECT_EQ(failing.PayValue, nullptr);
  // Both calls reached the implementation, so the error came from the server's own method and not
  // from a check in the stub.
  EXPECT_EQ(server.calls, 2);
}

using RegistryDeathTest = RegistryTest;

TEST_F(RegistryDeathTest, HandlerRejectsWrongRequestOrServer) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  rpc::MethodHandler handler = rillettest::EchoServiceDesc.Methods[0].Handler;
  // Each row breaks one thing and leaves the other valid, so the text shows which of the stub's
  // two checks stopped it.
  const struct {
    const char* what;
    bool wrong_request;
    // Used as an index into the servers array below, so the numbers must match its order.
    int server;  // 0 none, 1 the fake, 2 another service's implementation
    // Regular expressions, so the literal stars are escaped. The held server's type is matched
    // loosely because its printed name depends on the compiler.
    const char* text;
  } kCases[] = {
      {"request of another type", true, 1,
       "interface conversion: google.protobuf.Message is \\*rillettest.EchoResponse, not "
       "\\*rillettest.EchoRequest"},
      {"no server", false, 0, "interface conversion: interface is nil, not rillettest.EchoServer"},
      {"server of another service", false, 2, "interface conversion: .* is not rillettest.EchoServer"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto run = [&] {
      FakeEcho fake;
      OtherServer other;
      rpc::ServiceImplementation* servers[] = {nullptr, &fake, &other};
      rpc::Call call = rpc::Call::ForServer(core::Context::Background());
      EchoRequest request;
      EchoResponse wrong;
      google::protobuf::Message* msg = &request;
      if (c.wrong_request) msg = &wrong;
      handler(servers[c.server], &call, msg);
      // Reached only if the handler returns. Both exit codes used here differ from the expected 2,
      // so a stub that let the bad call through fails the test either way.
      std::_Exit(fake.calls == 0 ? 0 : 1);
    };
    EXPECT_EXIT(run(),
        testing::ExitedWithCode(2), c.text);
  }
}

TEST(CallDeathTest, ContextOfNoCallIsFatal) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The fatal record goes through the process log, which this brings up.
  rpc::InitRegistry();
  EXPECT_DEATH(rpc::Call::Context(nullptr),
               "cannot get context from a nil \\*rpc.Call; this indicates API misuse");
}

TEST(CallTest, ServerCallPrefersTheUserContext) {
  core::Context own = core::Context::Background();
  rpc::Call client = rpc::Call::ForClient(rpc::kTestChannel, own);
  client.InternalSetContext(core::WithCancel(own).first);
  rpc::Call server = rpc::Call::ForServer(own);
  auto [user, cancel] = core::WithCancel(own);
  server.InternalSetContext(user);
  // Cancelled after it was handed over, so the server call must see the cancellation through the
  // context it holds. The call's own context is never cancelled, so an error below can come only
  // from the user's.
  cancel();
  EXPECT_FALSE(rpc::Call::Context(&client).Err());
  EXPECT_TRUE(rpc::Call::Context(&server).Err());
}

// The child process of the log tests: registers, runs Init with `verbosity`
// and registers once more after Init, with the process log on standard error.
void RegisterAroundInit(const char* verbosity) {
  RegisterTestServices();
  // Named strings, because argv needs writable character pointers that stay valid throughout Init.
  std::string program = "registry_test", level = verbosity, to_stderr = "--logtostderr";
  // The closing null is not counted in the 3 passed to Init.
  char* argv[] = {program.data(), level.data(), to_stderr.data(), nullptr};
  velmor::Init(3, argv);
  // The registry keeps the address of this local after the function returns, so the callers end
  // the child with _Exit and do not look the name up again.
  rpc::ServiceDesc late;
  late.Filename = "late.proto";
  late.ServiceName = "after-init";
  rpc::RegisterServiceDesc("after-init", &late);
}

// Registrations made before Init log from start-up hooks once the verbosity
// flags are parsed; one made after Init logs at once.
TEST(RegistrationLogDeathTest, HooksLogEachRegistrationAtVerbosityThree) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  auto run = [] {
    RegisterAroundInit("--v=3");
    std::_Exit(0);
  };
  // The pattern fixes the order: the hooks log in the order of registration, short name before
  // full name and the first package before the second, and the late registration comes last. It is
  // matched against the child's standard error, which is why the log is sent there.
  EXPECT_EXIT(run(), testing::ExitedWithCode(0),
              "RegisterServiceDesc\\(\"Echo\", \\{Filename:rillettest/echo.proto ServiceName:Echo .*"
              "RegisterServiceDesc\\(\"rillettest.Echo\", .*"
              "RegisterServiceDesc\\(\"Echo\", \\{Filename:rillettest/other.proto .*"
              "RegisterServiceDesc\\(\"after-init\", \\{Filename:late.proto");
}

TEST(RegistrationLogDeathTest, BelowVerbosityThreeNothingIsLogged) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  auto run = [] {
    // Standard error goes to a file the child reads back.
    std::FILE* captured = std::tmpfile();
    // Redirects the descriptor itself, so output that bypasses the stdio stream is captured too.
    dup2(fileno(captured), STDERR_FILENO);
    RegisterAroundInit("--v=2");
    std::fflush(stderr);
    // The duplicated descriptor shares its file offset with the original, so after the writes it
    // stands at the end and must go back to the start before reading.
    std::rewind(captured);
    std::string text;
    for (int ch; (ch = std::fgetc(captured)) != EOF;) text += static_cast<char>(ch);
    // The captured text never reaches the parent, so the verdict travels in the exit status: 0
    // when no registration record was found, 1 otherwise.
    std::_Exit(text.find("RegisterServiceDesc") == std::string::npos ? 0 : 1);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

}  // namespace
