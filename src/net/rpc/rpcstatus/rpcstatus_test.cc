// The RPC space's code table, the legacy texts, the three spaces and their
// registration, and the queries over errors.
#include "net/rpc/rpcstatus/rpcstatus.h"

#include <gtest/gtest.h>

#include <string>

#include "core/format.h"
#include "util/status/classify.h"
#include "util/status/init.h"
#include "util/status/space.h"

namespace rpcstatus {
namespace {

// Checks the RPC code table against a second, hand-written copy, then the queries, the legacy
// mapping and the spaces built on it. Most tests are tables of cases whose name or text is printed
// on failure. The spaces are process-wide and compared by address, so the tests share them, and
// names requested from the unknown-space table stay there for later tests in the same process. The
// registration order can only be seen before the init has run, so its test works in a fresh
// process and stands outside the fixture.
class RpcStatusTest : public ::testing::Test {
 protected:
  // Called once for each test in the same process. A space registered twice ends the process, so
  // the init has to stand being repeated.
  void SetUp() override { InitRpcStatus(); }
};

TEST_F(RpcStatusTest, EveryCodeOfTheTable) {
  struct Row {
    Code code;
    std::string text;
    status::Code canonical;
    bool persistent;
    bool localized;
    Legacy legacy;
  };
  // Written with the named constants and not copied numbers, so that a constant and its row in the
  // table are checked against each other.
  const Row rows[] = {
      {OK, "OK", status::kUnknown, false, false, LegacyOK},
      {UnknownError, "ERROR", status::kUnknown, true, false, LegacyServerError},
      {ClientError, "CLIENT_ERROR", status::kInternal, true, false, LegacyClientError},
      {ServerError, "SERVER_ERROR", status::kInternal, false, true, LegacyServerError},
      {DeadlineExceeded, "DEADLINE_EXCEEDED", status::kDeadlineExceeded, true, false, LegacyDeadlineExceeded},
      {Unreachable, "UNREACHABLE", status::kUnavailable, false, true, LegacyUnreachable},
      {Canceled, "CANCELLED", status::kCancelled, true, false, LegacyCanceled},
      {StreamBroken, "STREAM_BROKEN", status::kUnavailable, false, true, LegacyStreamBroken},
      {RateACLLimited, "SERVER_ERROR (RateACLLimited)", status::kResourceExhausted, false, true, LegacyServerError},
      {RateACLRejected, "SERVER_ERROR (RateACLRejected)", status::kResourceExhausted, true, true, LegacyServerError},
      {EarlyRejected, "SERVER_ERROR (EarlyRejectedError)", status::kResourceExhausted, false, true,
       LegacyServerError},
      {DuplicateRequestClient, "CLIENT_ERROR (duplicate request)", status::kInvalidArgument, true, false,
       LegacyClientError},
      {IncompleteRequestClient, "CLIENT_ERROR (incomplete request)", status::kInvalidArgument, true, false,
       LegacyClientError},
      {NoSuchMethodClient, "CLIENT_ERROR (no such method)", status::kUnimplemented, true, true, LegacyClientError},
      {ServerDeadlineExceededDoNotUse, "SERVER_DEADLINE_EXCEEDED", status::kDeadlineExceeded, true, false,
       LegacyDeadlineExceeded},
      {InsufficientSecurityClient, "CLIENT_ERROR (insufficient security)", status::kPermissionDenied, true, true,
       LegacyClientError},
      {CredsPolicyRejected, "CREDS_POLICY_REJECTED_ERROR", status::kPermissionDenied, true, false, LegacyClientError},
      {FlowControlDenyRetryable, "FLOW_CONTROL_DENY_RETRYABLE", status::kUnavailable, false, true, LegacyClientError},
      {FlowControlDenyNonretryable, "FLOW_CONTROL_DENY_NONRETRYABLE", status::kFailedPrecondition, true, false,
       LegacyClientError},
      {DependencyBlockedClient, "CLIENT_ERROR (dependency blocked)", status::kPermissionDenied, true, false,
       LegacyClientError},
      {LabelACLRejected, "SERVER ERROR (LabelACLRejected)", status::kPermissionDenied, true, false,
       LegacyServerError},
      {RilletDelegationClient, "CLIENT ERROR (rillet delegation token is invalid)", status::kPermissionDenied, true,
       false, LegacyClientError},
      {PayloadOversizeClient, "CLIENT ERROR (payload size > INT_MAX)", status::kInvalidArgument, true, false,
       LegacyClientError},
      {PayloadOversizeServer, "SERVER ERROR (payload size > INT_MAX)", status::kInvalidArgument, true, false,
       LegacyServerError},
      {ResponsePayloadSizeLimitExceeded, "CLIENT ERROR (payload size > requested max limit)",
       status::kFailedPrecondition, true, false, LegacyClientError},
      {PerRPCAuthClient, "PER_RPC_AUTH_CLIENT_ERROR", status::kFailedPrecondition, true, false, LegacyClientError},
      {PerRPCAuthServer, "PER_RPC_AUTH_SERVER_ERROR", status::kFailedPrecondition, true, false, LegacyServerError},
      {RPCRestrictionsViolation, "RPC_RESTRICTIONS_VIOLATION", status::kPermissionDenied, true, false,
       LegacyServerError},
      {RPCAttemptsExhaustedForRetries, "RPC_ATTEMPTS_EXHAUSTED_FOR_RETRIES", status::kInternal, true, false,
       LegacyApplicationError},
  };
  // With the position check below, this makes sure that each code from 0 to 28 is covered exactly
  // once.
  ASSERT_EQ(std::size(rows), static_cast<size_t>(numStatusCodes));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.text);
    // Ties each constant to its position: StreamBroken is the eighth row and must be 7.
    EXPECT_EQ(row.code.value(), static_cast<status::Code>(i));
    const status::Status st = New(row.code, "m");
    EXPECT_EQ(row.code.String(), row.text);
    // One code through both kinds of verb: for code 5 the result is "UNREACHABLE|5".
    EXPECT_EQ(core::Sprintf("%v|%d", row.code, row.code), row.text + "|" + std::to_string(i));
    EXPECT_EQ(RPCSpace().CodeText(row.code), row.text);
    EXPECT_EQ(RPCSpace().CanonicalCode(st), row.canonical);
    // Asked through an error, as callers do, so the way from error to status to table row is
    // covered as well.
    EXPECT_EQ(IsPersistentError(st.Err()), row.persistent);
    EXPECT_EQ(IsLocalizedError(st.Err()), row.localized);
    // Only code 4 is a timeout. Code 14 has the same canonical code, DEADLINE_EXCEEDED, and must
    // still answer false.
    EXPECT_EQ(RPCSpace().Timeout(st), row.code == DeadlineExceeded);
    // The space looks at the persistent flag alone, so a status with code 0 counts as temporary
    // here.
    EXPECT_EQ(RPCSpace().Temporary(st), !row.persistent);
    EXPECT_EQ(LegacyStatus(&st), row.legacy);
  }
}

// Covers both edges of each table, 29 and -1 for codes, 9 and -1 for legacy values, and legacy 1,
// which is in range but has no text. The space gives an empty text for code 29 where Code::String
// gives "unknown status 29".
TEST_F(RpcStatusTest, TextsOutsideTheTables) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {Code(29).String(), "unknown status 29"},
      {Code(-1).String(), "unknown status -1"},
      {RPCSpace().CodeText(29), ""},
      {Legacy(1).String(), "unknown legacy status 1"},
      {LegacyActive.String(), "unknown legacy status 1"},
      {Legacy(6).String(), "APP_ERROR"},
      {Legacy(9).String(), "unknown legacy status 9"},
      {Legacy(-1).String(), "unknown legacy status -1"},
      {core::Sprintf("%v %d", LegacyStreamBroken, LegacyStreamBroken), "STREAM_BROKEN 8"},
      {core::Sprintf("%v %v %v", RPCSpace(), AppSpace(), ZeroAppSpace()), "RPC-Space APP-Space ZERO_APP-Space"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The RPC space answers only for its own statuses.
TEST_F(RpcStatusTest, RpcSpaceAnswersOnlyForItsOwnStatuses) {
  // The code is 4, which would be a timeout in the RPC space, so only the check of the space can
  // make these answers false.
  const status::Status other(&AppSpace(), DeadlineExceeded, "");
  EXPECT_EQ(RPCSpace().CanonicalCode(other), status::kUnknown);
  EXPECT_FALSE(RPCSpace().Timeout(other));
  EXPECT_FALSE(RPCSpace().Temporary(other));
  EXPECT_FALSE(RPCSpace().Timeout(New(ServerDeadlineExceededDoNotUse, "")));
  // Asked of the status itself this time, which has to reach the answer of its space.
  EXPECT_TRUE(New(DeadlineExceeded, "").Timeout());
  EXPECT_EQ(New(Unreachable, "").CanonicalCode(), status::kUnavailable);
  // Code 40 belongs to the right space but has no row, so the canonical code falls back to
  // UNKNOWN.
  EXPECT_EQ(RPCSpace().CanonicalCode(New(40, "")), status::kUnknown);
}

TEST_F(RpcStatusTest, Queries) {
  // The number 2 is also ClientError in the RPC space, so a query that compared only numbers would
  // wrongly match it.
  const status::Status app(&AppSpace(), 2, "app");
  const core::Error wrapped_app = core::Errorf("calling: %w", app.Err());
  // Code 5 is localized and not persistent, and the wrapper must not hide either fact.
  const core::Error wrapped_rpc = core::Errorf("calling: %w", New(Unreachable, "gone").Err());
  struct Case {
    std::string name;
    bool got;
    bool want;
  };
  // The rows for RPC 40 show the defaults for a code outside the table: temporary, but neither
  // persistent nor localized. For nil, APP and canonical errors IsTemporaryError is false, because
  // they carry no RPC status.
  const Case cases[] = {
      {"IsCode(nil, OK)", IsCode(core::Error(), OK), true},
      {"IsCode(nil, ClientError)", IsCode(core::Error(), ClientError), false},
      {"IsCode(APP 2, ClientError)", IsCode(app.Err(), ClientError), false},
      {"IsCode(RPC 2, ClientError)", IsCode(New(ClientError, "").Err(), ClientError), true},
      {"IsCode(wrapped RPC 5, Unreachable)", IsCode(wrapped_rpc, Unreachable), true},
      {"IsCode(plain, UnknownError)", IsCode(core::Errorf("x"), UnknownError), false},
      {"IsTemporaryError(RPC 40)", IsTemporaryError(New(40, "").Err()), true},
      {"IsPersistentError(RPC 40)", IsPersistentError(New(40, "").Err()), false},
      {"IsLocalizedError(RPC 40)", IsLocalizedError(New(40, "").Err()), false},
      {"IsTemporaryError(nil)", IsTemporaryError(core::Error()), false},
      {"IsTemporaryError(APP 2)", IsTemporaryError(app.Err()), false},
      {"IsTemporaryError(canonical 14)", IsTemporaryError(status::Error(status::kUnavailable, "")), false},
      {"IsPersistentError(wrapped RPC 5)", IsPersistentError(wrapped_rpc), false},
      {"IsLocalizedError(wrapped RPC 5)", IsLocalizedError(wrapped_rpc), true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST_F(RpcStatusTest, DefaultStatus) {
  // A nil error gives no status at all, not a status with code OK.
  EXPECT_FALSE(Default(core::Error(), ServerError).has_value());

  const std::optional<status::Status> plain = Default(core::Errorf("x"), ServerError);
  ASSERT_TRUE(plain.has_value());
  // An error without a status keeps its text as the message of the new one.
  EXPECT_TRUE(plain->Equal(New(ServerError, "x")));

  // A status of another space is not kept: the default code with the error's text.
  const core::Error app = core::Errorf("calling: %w", status::Status(&AppSpace(), 2, "app").Err());
  const std::optional<status::Status> from_app = Default(app, ServerError);
  ASSERT_TRUE(from_app.has_value());
  EXPECT_EQ(from_app->space(), &RPCSpace());
  // The APP code 2 is gone: the result has the default code, 3.
  EXPECT_EQ(from_app->code(), ServerError);
  // The message is the full text with the "calling: " prefix, not just "app".
  EXPECT_EQ(from_app->msg(), app.Message());

  // An RPC status is kept; wrapped, its message becomes the whole text.
  const core::Error rpc = core::Errorf("calling: %w", New(Unreachable, "gone").Err());
  const std::optional<status::Status> from_rpc = Default(rpc, ServerError);
  ASSERT_TRUE(from_rpc.has_value());
  EXPECT_EQ(from_rpc->space(), &RPCSpace());
  // The default is ServerError, so finding Unreachable here shows that the carried code was used.
  EXPECT_EQ(from_rpc->code(), Unreachable);
  EXPECT_EQ(from_rpc->msg(), rpc.Message());
  // For an RPC status Default adds nothing of its own: it returns what FromError finds.
  EXPECT_TRUE(status::FromError(rpc).first->Equal(*from_rpc));
}

TEST_F(RpcStatusTest, ApplicationErrors) {
  struct Case {
    std::string name;
    core::Error err;
    ApplicationError want;
  };
  // ZERO_APP 1 must come back as code 0. The RPC, plain and nil rows expect an empty result, where
  // only is_application tells "no application error" from an application code of 0.
  const Case cases[] = {
      {"nil", core::Error(), {}},
      {"APP 5", status::Status(&AppSpace(), 5, "m").Err(), {5, "m", true}},
      {"ZERO_APP 1", status::Status(&ZeroAppSpace(), 1, "z").Err(), {0, "z", true}},
      {"RPC 2", New(ClientError, "c").Err(), {}},
      {"plain", core::Errorf("x"), {}},
  };
  for (const Case& c : cases) {
    const ApplicationError got = IsApplicationError(c.err);
    EXPECT_EQ(got.code, c.want.code) << c.name;
    EXPECT_EQ(got.message, c.want.message) << c.name;
    EXPECT_EQ(got.is_application, c.want.is_application) << c.name;
  }
}

TEST_F(RpcStatusTest, AppErrorStatus) {
  struct Case {
    int32_t code;
    const status::Space* space;
    status::Code want_code;
  };
  // Code 0 changes both space and number, to ZERO_APP and 1; any other code stays as it is in APP.
  const Case cases[] = {
      {0, &ZeroAppSpace(), 1},
      {5, &AppSpace(), 5},
  };
  for (const Case& c : cases) {
    const status::Status st = AppErrorStatus(c.code, "m");
    EXPECT_EQ(st.space(), c.space) << c.code;
    EXPECT_EQ(st.code(), c.want_code) << c.code;
    EXPECT_EQ(st.msg(), "m") << c.code;
    // Reads the stored canonical code, to show that AppErrorStatus has already set it and it need
    // not be asked of the space.
    EXPECT_EQ(st.cached_canonical_code(), status::kUnknown) << c.code;
  }
}

TEST_F(RpcStatusTest, LegacyStatusOfAFinalStatus) {
  struct Case {
    std::string name;
    std::optional<status::Status> st;
    Legacy want;
  };
  // The numbers are chosen to mislead: APP 3 and canonical 5 are also valid RPC codes, with legacy
  // values 4 and 5, yet both must give 6 because they are of another space. RPC 28 reaches 6
  // through its row and RPC 40 through the fallback.
  const Case cases[] = {
      {"none", std::nullopt, LegacyOK},
      {"RPC 0", New(OK, ""), LegacyOK},
      {"RPC 4", New(DeadlineExceeded, ""), LegacyDeadlineExceeded},
      {"RPC 28", New(RPCAttemptsExhaustedForRetries, ""), LegacyApplicationError},
      {"RPC 40", New(40, ""), LegacyApplicationError},
      {"APP 3", status::Status(&AppSpace(), 3, ""), LegacyApplicationError},
      {"canonical 5", status::New(status::kNotFound, ""), LegacyApplicationError},
  };
  // A case without a status passes a null pointer, which stands for a call with no final status.
  for (const Case& c : cases) EXPECT_EQ(LegacyStatus(c.st ? &*c.st : nullptr), c.want) << c.name;
}

TEST_F(RpcStatusTest, SpacesAreRegistered) {
  // The addresses are compared, since the queries recognise a space by its identity and a copy
  // with the same name would not do.
  EXPECT_EQ(status::FindSpace("RPC"), &RPCSpace());
  EXPECT_EQ(status::FindSpace("APP"), &AppSpace());
  EXPECT_EQ(status::FindSpace("ZERO_APP"), &ZeroAppSpace());
  const status::Status app(&AppSpace(), 7, "");
  EXPECT_EQ(app.SpaceName(), "APP");
  EXPECT_EQ(app.CanonicalCode(), status::kUnknown);
  // Code 1 in ZERO_APP has UNKNOWN as its canonical code, like any APP code.
  EXPECT_EQ(status::Status(&ZeroAppSpace(), 1, "").CanonicalCode(), status::kUnknown);
}

TEST_F(RpcStatusTest, SecondRegistrationEndsTheProcess) {
  // The statement runs in a child process, so the test process itself goes on. SetUp has already
  // registered the space, which makes this the second time.
  EXPECT_DEATH(status::RegisterSpace(RPCSpace()), "duplicate RegisterSpace: RPC");
}

TEST_F(RpcStatusTest, UnknownSpacesByName) {
  const UnknownSpace& nosuch = UnknownSpaceNamed("nosuch");
  EXPECT_EQ(nosuch.Name(), "nosuch");
  // Code 3 has a text in the RPC space, but an unknown space has none for any code.
  EXPECT_EQ(nosuch.CodeText(3), "");
  const status::Status st(&nosuch, 3, "m");
  EXPECT_EQ(nosuch.CanonicalCode(st), status::kUnknown);
  EXPECT_EQ(st.CanonicalCode(), status::kUnknown);
  EXPECT_EQ(st.SpaceName(), "nosuch");
  // The same name must give the same object, because a status points at its space and does not own
  // it.
  EXPECT_EQ(&UnknownSpaceNamed("nosuch"), &nosuch);
  // A separate object with the same name is equal by value, although its address differs.
  EXPECT_TRUE(UnknownSpace("nosuch") == nosuch);
  EXPECT_FALSE(UnknownSpace("other") == nosuch);
  // Requesting a name does not register it, so a lookup by name still finds nothing.
  EXPECT_EQ(status::FindSpace("nosuch"), nullptr);
}

// Requests more names than the table keeps.
void fillUnknownSpaces() {
  // The loop runs from 0 to 1024, which is 1025 names, one more than the limit. Low numbers come
  // first and get their place even if another test has already used one; the last ones fall to the
  // shared space. A second run finds the kept names again and adds none.
  for (size_t i = 0; i <= kMaxUnknownSpaces; ++i) UnknownSpaceNamed("kept " + std::to_string(i));
}

// Names come from peers: the table keeps a bounded number of them.
TEST_F(RpcStatusTest, UnknownSpacesKeepABoundedNumberOfNames) {
  // Taken before the table fills up, so that the reference can be compared afterwards.
  const UnknownSpace& first = UnknownSpaceNamed("kept 0");
  fillUnknownSpaces();
  EXPECT_EQ(internal::unknownSpaceNamesKeptForTest(), kMaxUnknownSpaces);
  const UnknownSpace& past = UnknownSpaceNamed("past the limit");
  // The shared space has an empty name, so the name asked for cannot be read from the space alone.
  EXPECT_EQ(past.Name(), "");
  EXPECT_EQ(internal::unknownSpaceNamesKeptForTest(), kMaxUnknownSpaces);
  // Two different names past the limit give the same object.
  EXPECT_EQ(&UnknownSpaceNamed("another past the limit"), &past);
  // Filling the table neither moves nor drops an earlier entry, so statuses that point at it stay
  // valid.
  EXPECT_EQ(&UnknownSpaceNamed("kept 0"), &first);
  EXPECT_EQ(first.Name(), "kept 0");
}

// Past the limit the statuses of the shared space keep their own names: they
// read back, and statuses of different names never compare equal.
TEST_F(RpcStatusTest, UnknownSpacesPastTheLimitCompareByName) {
  fillUnknownSpaces();
  // Makes a status the way a reader of peer data has to: look up the space by name, build the
  // status, then give it the name. Without the last step two names past the limit could not be
  // told apart.
  const auto read = [](std::string_view name, status::Code code) {
    status::Status st(&UnknownSpaceNamed(name), code, "m");
    KeepUnknownSpaceName(st, name);
    return st;
  };
  struct Row {
    std::string what;
    status::Status a;
    status::Status b;
    bool equal;
  };
  // In the first, second and last rows both statuses point at the shared space with the same code
  // and message, so only the kept name can decide. The fourth row compares different spaces, and
  // the third shows that the code still counts.
  const Row rows[] = {
      {"two names past the limit", read("past a", 3), read("past b", 3), false},
      {"one name past the limit", read("past a", 3), read("past a", 3), true},
      {"another code", read("past a", 3), read("past a", 4), false},
      {"a kept name and one past the limit", read("kept 0", 3), read("past a", 3), false},
      {"a name and the empty name", read("past a", 3), read("", 3), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.a.Equal(row.b), row.equal);
    // The shallow comparison has to see the kept name too, not only the full one.
    EXPECT_EQ(row.a.ShallowEqual(row.b), row.equal);
    // The other way round, so that a name kept on just one side is noticed from both.
    EXPECT_EQ(row.b.Equal(row.a), row.equal);
  }
  const status::Status past = read("past a", 3);
  // Confirms that the two names really share a space, without which the rows above would prove
  // little.
  EXPECT_EQ(past.space(), &UnknownSpaceNamed("past b"));
  // The status answers with its own kept name, although its space is named "".
  EXPECT_EQ(past.SpaceName(), "past a");
  EXPECT_EQ(past.String(), "past a::3: m");
  EXPECT_EQ(past.CanonicalCode(), status::kUnknown);
  // A status of a kept space is not given the name: it has its space's.
  status::Status kept(&UnknownSpaceNamed("kept 0"), 3, "m");
  // The space has a name of its own, so the call must leave the status alone.
  KeepUnknownSpaceName(kept, "other");
  EXPECT_EQ(kept.SpaceName(), "kept 0");
  // No container for extensions was created either, so nothing extra would be sent with the
  // status.
  EXPECT_EQ(kept.message_set(), nullptr);
}

// A space registered ahead under one of the names shows which registration
// came first: the init stops at the first clash. Each case runs in a fresh
// process, before this component's init.
TEST(RpcStatusOrderTest, RegistersRpcThenAppThenZeroApp) {
  // In this style the child starts the test program again and runs only this test, so the spaces
  // registered by other tests in the parent are not there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::vector<std::string> taken;
    std::string first_clash;
  };
  // In the first case both names are taken and RPC clashes, so RPC is registered before APP. In
  // the second RPC is free and APP clashes before ZERO_APP. Together they fix the whole order.
  const Case cases[] = {
      {{"APP", "RPC"}, "duplicate RegisterSpace: RPC"},
      {{"ZERO_APP", "APP"}, "duplicate RegisterSpace: APP"},
  };
  for (const Case& c : cases) {
    // The status component is set up first, then the names are taken, then the init runs into the
    // clash. The spaces are made with new and not freed, so they outlive the loop that registers
    // them.
    EXPECT_DEATH(
        {
          status::InitStatus();
          for (const std::string& name : c.taken) status::RegisterSpace(*new AppSpaceImpl(name));
          InitRpcStatus();
        },
        c.first_clash);
  }
}

}  // namespace
}  // namespace rpcstatus
