// Cloud answers of the wrong shape and request values that cannot be sent:
// every client answers an error naming what was wrong, never an exception.
#include <gtest/gtest.h>

#include "cloud/iam.h"
#include "cloud/resourcemanager.h"
#include "cloud/service_error.h"
#include "cloud/serviceusage.h"
#include "cloud/storage.h"
#include "cloud/storagetransfer.h"
#include "cloud/test_server.h"
#include "cloud/token_endpoint.h"
#include "core/fake_clock.h"
#include "util/status/classify.h"

namespace cloud {
namespace {

using testing::TestServer;

// Feeds prepared answers to the cloud clients and their readers and compares the resulting errors,
// codes and values. The fixture's tests point a client at a local server through Options(), and
// those that need an answer set its body with Answer() before making the call, so the request and
// the reading both run. Other tests hand an operation record, an address or a policy straight to
// the code that reads it. The token source counts its fetches; together with the server's list of
// requests this shows whether a refused call got as far as asking for a token or sending anything.
class CountedTokens : public TokenSource {
 public:
  core::Result<Token> Fetch(const core::Context&) override {
    ++fetched;
    // The expiry is taken from core::Now() at each fetch and lies an hour ahead, so a token never
    // arrives already expired and the fixture's tests do not touch on renewal.
    return Token{AccessToken("t"), core::Now() + std::chrono::hours(1)};
  }
  // Read directly by the test of text that is not UTF-8, where 0 means that the call failed before
  // it asked for a token.
  int fetched = 0;
};

class AnswersTest : public ::testing::Test {
 protected:
  // The token source is shared, not handed over: the fixture keeps its own pointer, so a test can
  // read the count while clients hold the same source. Clients built in one test therefore add to
  // one count.
  ClientOptions Options() {
    ClientOptions options;
    options.endpoint = server_.base() + "/v1";
    options.token_source = tokens_;
    return options;
  }
  // Sets one body for whatever request comes next, regardless of method or path, and it stays
  // until the next call. No status is set, so the answer goes out as a success and faults must be
  // found in the body. The handler holds its own copy of the body because it runs after this
  // function has returned.
  void Answer(std::string body) {
    server_.set_handler([body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
  }
  core::Context ctx_ = core::Context::Background();
  std::shared_ptr<CountedTokens> tokens_ = std::make_shared<CountedTokens>();
  TestServer server_;
};

// Each reader against answers of the wrong shape: the error names the fault.
TEST_F(AnswersTest, ReadersRefuseAnswersOfTheWrongShape) {
  auto su = serviceusage::Service::New(Options());
  auto vcs = storage::Client::New(Options());
  auto is = iam::Service::New(Options());
  auto cs = resourcemanager::Service::New(Options());
  auto sts = storagetransfer::Service::New(Options());
  ASSERT_TRUE(su.ok() && vcs.ok() && is.ok() && cs.ok() && sts.ok());
  // Both policy writes send this same small policy. It is only there to make a request possible;
  // what the cases vary is the answer to the write.
  const IamPolicy policy(Json{{"etag", "BwE="}});
  // Each entry drops the value of its call and keeps the error, which gives calls with different
  // result types one signature. The lambdas hold references to the clients and the policy above,
  // so the map must not outlive them.
  std::map<std::string, std::function<core::Error()>> calls = {
      {"enable", [&] { return su->Enable(ctx_, "p", "a.example").error(); }},
      {"create bucket", [&] { return vcs->CreateBucket(ctx_, "p", "b", "US").error(); }},
      {"list buckets", [&] { return vcs->ListBuckets(ctx_, "p").error(); }},
      {"get bucket policy", [&] { return vcs->GetBucketPolicy(ctx_, "b").error(); }},
      {"set bucket policy", [&] { return vcs->SetBucketPolicy(ctx_, "b", policy).error(); }},
      {"create account", [&] { return is->CreateServiceAccount(ctx_, "p", "a", "A").error(); }},
      {"get account", [&] { return is->GetServiceAccount(ctx_, "-", "a@p.example").error(); }},
      {"get project policy", [&] { return cs->GetIamPolicy(ctx_, "p", 3).error(); }},
      {"set project policy", [&] { return cs->SetIamPolicy(ctx_, "p", policy).error(); }},
      {"transfer agent", [&] { return sts->GetServiceAgent(ctx_, "p").error(); }},
  };
  // A case names its call by the key used in the map above, so one call can take many answers.
  // Only a part of the error is given, because the rows are about the words that name the fault;
  // where a row gives just the field and the reason, the name of the answer is left unchecked.
  struct Case {
    const char* call;
    const char* answer;
    const char* error;  // a part of the error's text
  } cases[] = {
      {"enable", R"("x")", "the answer is not a JSON object"},
      {"enable", "[1,2]", "the answer is not a JSON object"},
      {"create bucket", "7", "the answer is not a JSON object"},
      {"list buckets", R"({"items":{}})", "items that are not a list"},
      {"list buckets", R"({"items":["b"]})", "a bucket of the bucket list answer is not a JSON object"},
      {"list buckets", R"({"items":[{"name":7}]})", "a bucket of the bucket list answer has a \"name\" that is not a text"},
      {"list buckets", R"({"nextPageToken":[]})", "the bucket list answer has a \"nextPageToken\" that is not a text"},
      {"create account", R"("x")", "the answer is not a JSON object"},
      {"create account", R"({"name":"n","email":1})", "the service account answer has a \"email\" that is not a text"},
      {"get account", R"({"name":"n","email":"a@p","displayName":null})", "\"displayName\" that is not a text"},
      {"transfer agent", "[1,2]", "the answer is not a JSON object"},
      {"transfer agent", R"({"accountEmail":{}})", "the transfer service agent answer has a \"accountEmail\""},
      {"transfer agent", R"({"accountEmail":"a@x","subjectId":7})", "\"subjectId\" that is not a text"},
      {"get bucket policy", "{}", "the bucket policy answer has no etag"},
      {"get bucket policy", "", "the bucket policy answer has no etag"},
      {"get bucket policy", R"({"etag":""})", "the bucket policy answer has no etag"},
      {"get bucket policy", R"({"etag":7})", "the bucket policy answer has no etag"},
      {"get bucket policy", R"({"etag":"e","bindings":{}})", "is not a policy: its bindings are not a list"},
      {"get bucket policy", R"({"etag":"e","bindings":[1]})", "binding 0 is not an object"},
      {"get bucket policy", R"({"etag":"e","bindings":[{"role":"r"},{"role":5}]})", "binding 1 has no text role"},
      {"get bucket policy", R"({"etag":"e","bindings":[{"role":"r","members":["m",2]}]})",
       "binding 0 has members that are not a list of texts"},
      {"set bucket policy", R"("x")", "the answer is not a JSON object"},
      {"set bucket policy", "{}", "the answer to the bucket policy write has no etag"},
      {"get project policy", "{}", "the project policy answer has no etag"},
      {"get project policy", R"({"etag":"e","bindings":[{"role":1,"members":[]}]})", "binding 0 has no text role"},
      {"set project policy", "{}", "the answer to the project policy write has no etag"},
      {"set project policy", R"({"bindings":[]})", "the answer to the project policy write has no etag"},
      // Answers that lack what was asked for.
      {"enable", "{}", "the API enable answer has no \"name\""},
      {"enable", "", "the API enable answer has no \"name\""},
      {"create bucket", "{}", "the bucket create answer has no \"name\""},
      {"create bucket", "", "the bucket create answer has no \"name\""},
      {"create bucket", R"({"name":""})", "the bucket create answer has no \"name\""},
      {"create account", "{}", "the service account answer has no \"name\""},
      {"create account", "", "the service account answer has no \"name\""},
      {"create account", R"({"name":"n"})", "the service account answer has no \"email\""},
      {"get account", "{}", "the service account answer has no \"name\""},
      {"transfer agent", "{}", "the transfer service agent answer has no \"accountEmail\""},
      {"transfer agent", "", "the transfer service agent answer has no \"accountEmail\""},
      // Addresses of another form than one account's.
      {"create account", R"({"name":"n","email":"a@p\n[1] [x] [INFO] forged"})",
       "the service account answer has a \"email\" that is not a service-account address: \"a@p\\n[1] [x] [INFO] forged\""},
      {"transfer agent", R"({"accountEmail":"a@p b@q"})", "\"accountEmail\" that is not a service-account address"},
      {"transfer agent", R"({"accountEmail":"a@p@q"})", "\"accountEmail\" that is not a service-account address"},
      {"transfer agent", R"({"accountEmail":"nobody"})", "\"accountEmail\" that is not a service-account address"},
      {"transfer agent", R"({"accountEmail":"@p"})", "\"accountEmail\" that is not a service-account address"},
      {"transfer agent", R"({"accountEmail":"a@"})", "\"accountEmail\" that is not a service-account address"},
      {"transfer agent", R"({"accountEmail":"a@p\u001b[2J"})", "\"accountEmail\" that is not a service-account address"},
      {"get account", R"({"name":"n","email":"a\u0000@p"})", "\"email\" that is not a service-account address"},
      {"create account", R"({"name":"n","email":"a\ufdd0b@p"})", "\"email\" that is not a service-account address"},
      {"get account", R"({"name":"n","email":"a\u034fb@p"})", "\"email\" that is not a service-account address"},
      {"transfer agent", R"({"accountEmail":"a\u3164@p"})", "\"accountEmail\" that is not a service-account address"},
  };
  for (const Case& c : cases) {
    Answer(c.answer);
    // at() throws for a name that is not in the map, so a misspelled case fails loudly. The []
    // operator would insert an empty function instead, and calling that would hide the real
    // mistake.
    core::Error err = calls.at(c.call)();
    // Ends the test at the first answer that was wrongly accepted, since without an error there is
    // no text to search. A wrong text, checked next, is only recorded and the remaining cases
    // still run.
    ASSERT_TRUE(err) << c.call << " " << c.answer;
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << c.call << " " << c.answer << ": " << err.Message();
  }
  // The same readers take well-formed answers.
  Answer(R"({"etag":"e","bindings":[{"role":"r","members":["m"]},{"role":"s"}],"name":"n","email":"a@p",)"
         R"("accountEmail":"x@y","subjectId":"1","items":[{"name":"b"}]})");
  // Guards against readers that refuse everything, which would pass the table above. The one body
  // carries the fields of all the calls at once, so each reader must also ignore fields meant for
  // others. Its second binding has a role but no members, which is a valid binding, and there is
  // no nextPageToken, so the bucket list has no further page to ask for.
  for (const auto& [name, call] : calls) EXPECT_FALSE(call()) << name;
}

// An operation record done with an error is the service's error, with its
// canonical code and message, and reads as a refused request of that code
// does ("Error 400: <message>"); its message is cut as an error answer's is.
// Done without an error, or not yet done (nothing waits for it), it is no
// error; a field of the wrong type is an error naming it.
TEST(OperationAnswer, DoneWithAnErrorReadsAsARefusedRequest) {
  const std::string billing = "Billing account for project 4242 is not found.";
  // Here the whole message is compared, not a part. The rows around the ends of the code range
  // matter most: 16 is still a known code, while 0, 17 and -9 read as unknown with status 500. The
  // code 2^32 + 9 must be checked before it is narrowed: its low 32 bits are 9, which would pass
  // for a failed precondition with status 400. The long message shows the cut: 1100 characters
  // become 1024 followed by "...".
  struct Case {
    const char* name;
    Json operation;
    status::Code code;  // kOk: no error
    std::string message;
    // False where the record has no message text from which to build a matching refusal, and where
    // the error is about the record's own shape and not one the service reported.
    bool as_refused = true;  // a refused request with this code and message reads the same
  } cases[] = {
      {"billing", {{"done", true}, {"error", {{"code", 9}, {"message", billing}}}}, status::kFailedPrecondition,
       "Error 400: " + billing},
      {"denied", {{"done", true}, {"error", {{"code", 7}, {"message", "denied"}, {"details", {1}}}}},
       status::kPermissionDenied, "Error 403: denied"},
      {"aborted", {{"done", true}, {"error", {{"code", 10}, {"message", "busy"}}}}, status::kAborted,
       "Error 409: busy"},
      {"unavailable", {{"done", true}, {"error", {{"code", 14}, {"message", "later"}}}}, status::kUnavailable,
       "Error 503: later"},
      {"first code", {{"done", true}, {"error", {{"code", 1}, {"message", "stopped"}}}}, status::kCancelled,
       "Error 499: stopped"},
      {"last code", {{"done", true}, {"error", {{"code", 16}, {"message", "who"}}}}, status::kUnauthenticated,
       "Error 401: who"},
      {"one past the last code", {{"done", true}, {"error", {{"code", 17}, {"message", "odd"}}}}, status::kUnknown,
       "Error 500: odd"},
      {"unknown code", {{"done", true}, {"error", {{"code", 99}, {"message", "odd"}}}}, status::kUnknown,
       "Error 500: odd"},
      {"code past 32 bits", {{"done", true}, {"error", {{"code", (uint64_t{1} << 32) + 9}, {"message", "odd"}}}},
       status::kUnknown, "Error 500: odd"},
      {"code OK", {{"done", true}, {"error", {{"code", 0}, {"message", "odd"}}}}, status::kUnknown, "Error 500: odd"},
      {"negative code", {{"done", true}, {"error", {{"code", -9}, {"message", "odd"}}}}, status::kUnknown,
       "Error 500: odd"},
      {"no code", {{"done", true}, {"error", {{"message", "odd"}}}}, status::kUnknown, "Error 500: odd"},
      {"no message", {{"done", true}, {"error", {{"code", 5}}}}, status::kNotFound, "Error 404: {\"code\":5}", false},
      {"long message", {{"done", true}, {"error", {{"code", 9}, {"message", std::string(1100, 'm')}}}},
       status::kFailedPrecondition, "Error 400: " + std::string(1024, 'm') + "..."},
      {"outside text", {{"done", true}, {"error", {{"code", 9}, {"message", "a\nINFO forged\x1b[2J"}}}},
       status::kFailedPrecondition, "Error 400: a\nINFO forged\x1b[2J"},
      {"error and response", {{"done", true}, {"error", {{"code", 9}, {"message", "m"}}}, {"response", Json::object()}},
       status::kFailedPrecondition, "Error 400: m"},
      {"done", {{"done", true}, {"response", {{"name", "s"}}}}, status::kOk, ""},
      {"done false", {{"done", false}}, status::kOk, ""},
      {"not done", Json::object(), status::kOk, ""},
      {"not done with an error", {{"error", {{"code", 9}, {"message", "m"}}}}, status::kOk, ""},
      // A field set to null is one left out.
      {"done null", {{"done", nullptr}, {"name", "operations/o"}}, status::kOk, ""},
      {"done null with an error", {{"done", nullptr}, {"error", {{"code", 9}, {"message", "m"}}}}, status::kOk, ""},
      {"error null", {{"done", true}, {"error", nullptr}, {"response", Json::object()}}, status::kOk, ""},
      {"code null", {{"done", true}, {"error", {{"code", nullptr}, {"message", "odd"}}}}, status::kUnknown,
       "Error 500: odd"},
      {"message null", {{"done", true}, {"error", {{"code", 5}, {"message", nullptr}}}}, status::kNotFound,
       "Error 404: {\"code\":5,\"message\":null}", false},
      // Fields of the wrong type.
      {"done not a truth value", {{"done", "yes"}}, status::kInternal,
       "generic::internal: the API enable answer has a \"done\" that is not true or false", false},
      {"error not an object", {{"done", true}, {"error", "no billing"}}, status::kInternal,
       "generic::internal: the API enable answer has an \"error\" that is not a JSON object", false},
      {"code a text", {{"done", true}, {"error", {{"code", "9"}}}}, status::kInternal,
       "generic::internal: the API enable answer has an error whose \"code\" is not an integer", false},
      {"code a fraction", {{"done", true}, {"error", {{"code", 9.5}}}}, status::kInternal,
       "generic::internal: the API enable answer has an error whose \"code\" is not an integer", false},
      {"message a list", {{"done", true}, {"error", {{"code", 9}, {"message", {"m"}}}}}, status::kInternal,
       "generic::internal: the API enable answer has an error whose \"message\" is not a text", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Error err = serviceusage::ReadOperation(c.operation, "the API enable answer");
    // These rows expect no error at all, so there is no message, code or status left to compare.
    if (c.code == status::kOk) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    // The code is looked up through a wrapping error, as a caller adding context would produce it.
    // An error that carried its code only in its outermost layer would fail here although its
    // message is right.
    EXPECT_EQ(status::ApproximateCanonicalCode(core::Errorf("enable API %q: %w", "a.example", err)), c.code);
    if (!c.as_refused) continue;
    // The HTTP status is taken from the error under test, and the refused answer is then built
    // around it. For code 9 the error gives 400, so the body says code 400 with the same message
    // and the name of the failed-precondition code. The name is needed because 400 alone does not
    // tell a failed precondition from an invalid argument.
    const int http = HttpStatusOf(err);
    const Json refused = {{"error", {{"code", http},
                                     {"message", c.operation["error"]["message"]},
                                     {"status", status::CodeString(c.code)}}}};
    // Reads the built body the way an HTTP error answer is read. Message and canonical code must
    // both agree with those of the operation, so the two ways of reporting a failure cannot drift
    // apart. The long message goes in uncut, which means that both readers have to cut it at the
    // same length.
    const core::Error refusal = ErrorFromAnswer(HttpResponse{http, refused.dump()});
    EXPECT_EQ(refusal.Message(), err.Message());
    EXPECT_EQ(status::ApproximateCanonicalCode(refusal), c.code);
  }
}

// The enable reads its answer so: an operation done with an error fails it;
// one pending, or done with its error set to null, does not.
TEST_F(AnswersTest, EnableAnsweredWithAnOperationDoneWithAnErrorFails) {
  auto su = serviceusage::Service::New(Options());
  ASSERT_TRUE(su.ok());
  // The HTTP exchange itself succeeds and the failure is only in the body, so a client that looked
  // no further than the status would report the API as enabled.
  Answer(R"({"name":"operations/o","done":true,"error":{"code":9,"message":"no billing"}})");
  auto enabled = su->Enable(ctx_, "p", "a.example");
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.error().Message(), "Error 400: no billing");
  EXPECT_EQ(status::ApproximateCanonicalCode(enabled.error()), status::kFailedPrecondition);
  // Each of these answers keeps its "name", because an enable answer without one is refused for
  // that reason alone. What is left to decide the result is the state of "done" and "error".
  for (const char* pending : {R"({"name":"operations/o"})", R"({"name":"operations/o","done":null,"error":null})",
                              R"({"name":"operations/o","done":true,"error":null})"}) {
    Answer(pending);
    auto answer = su->Enable(ctx_, "p", "a.example");
    EXPECT_TRUE(answer.ok()) << pending << ": " << answer.error().Message();
  }
}

// One service-account address: exactly one "@" with text on both sides, no
// white space of any script, no control character, no non-character, nothing
// default-ignorable, UTF-8 only.
TEST(IsAccountAddress, OneAddressOnly) {
  struct Case {
    std::string address;
    bool one;
  } cases[] = {
      {"agent@tenant.iam.example", true},
      {"a@b", true},
      {"\u00e9l\u00e8ve@p.example", true},
      {"", false},
      {"agent", false},
      {"@p.example", false},
      {"agent@", false},
      {"a@b@c", false},
      {"a b@c", false},
      {"a\tb@c", false},
      {"a@c\n", false},
      {"a\rb@c", false},
      {"a\x1b[2J@c", false},
      {std::string("a\0b@c", 5), false},
      {"a\x7f@c", false},
      {"a\u0085@c", false},
      {"a\u00a0b@c", false},
      {"a\u2028b@c", false},
      {"a\u3000b@c", false},
      {"a\xff@c", false},
      // Non-characters: the block inside the Arabic forms and the last two of
      // every plane; their neighbours are characters.
      {"a\ufdd0b@c", false},
      {"a\ufdefb@c", false},
      {"a\ufdcfb@c", true},
      {"a\ufdf0b@c", true},
      {"a\uffffb@c", false},
      {"a\U0001fffeb@c", false},
      {"a\U0010ffffb@c", false},
      // Characters that show nothing: fillers, a joiner, selectors, a tag.
      {"a\u3164b@c", false},
      {"a\u115fb@c", false},
      {"a\uffa0b@c", false},
      {"a\u034fb@c", false},
      {"a\u200bb@c", false},
      {"a\u00adb@c", false},
      {"a\ufe0fb@c", false},
      {"a\U000e0100b@c", false},
      {"a\U000e0041b@c", false},
      // Default-ignorable code points that are not format characters, so that
      // only the list of invisible characters refuses them: the last variation
      // selector of the Mongolian block, the Khmer inherent vowels, the
      // unassigned one among the invisible operators, the reserved specials.
      {"a\u180fb@c", false},
      {"a\u17b4b@c", false},
      {"a\u2065b@c", false},
      {"a\ufff0b@c", false},
      {"a\u3163b@c", true},
      {"\u0301a@c", true},
  };
  // A failing address is printed escaped, since some rows hold terminal sequences, line breaks or
  // invalid bytes that would garble the test's output. The check does not stop at a failure, so
  // one run lists all the wrong rows.
  for (const Case& c : cases) EXPECT_EQ(IsAccountAddress(c.address), c.one) << core::EscapeControls(c.address);
}

TEST(IamPolicyAnswer, ReadersOfAPolicyNeverThrowOnOddBindings) {
  // Taken by the constructor as they come (a policy read is checked by
  // FromAnswer): changes and reads skip what is not a binding.
  IamPolicy policy(Json::parse(R"({"bindings":[1,{"role":7},{"role":"r","members":"m"},{"role":"r"}]})"));
  // Two bindings carry the role "r", but one has a text in place of a member list and the other
  // has no members, so neither adds anything. In particular the text "m" must not be taken for a
  // member.
  EXPECT_TRUE(policy.Members("r").empty());
  policy.AddMember("r", "m2");
  // Checks the result and not the place: the new member must be found again, once and alone,
  // whichever binding took it.
  EXPECT_EQ(policy.Members("r"), std::vector<std::string>{"m2"});
}

// The three calls break UTF-8 in different ways: 0xff occurs in no valid text, 0xc3 opens a
// two-byte character but is followed by "(", and 0x80 is a continuation byte with nothing before
// it. A check for just one of these would let another through.
TEST_F(AnswersTest, TextThatIsNotUtf8IsRefusedBeforeAnythingIsSent) {
  auto is = iam::Service::New(Options());
  auto vcs = storage::Client::New(Options());
  ASSERT_TRUE(is.ok() && vcs.ok());
  auto account = is->CreateServiceAccount(ctx_, "p", "a", "SID\xff");
  ASSERT_FALSE(account.ok());
  EXPECT_EQ(status::ApproximateCanonicalCode(account.error()), status::kInvalidArgument);
  EXPECT_NE(account.error().Message().find("not valid UTF-8"), std::string::npos) << account.error().Message();
  IamPolicy policy(Json{{"etag", "e"}});
  // Adding the malformed member is not where the failure is expected; the write below has to
  // refuse the policy.
  policy.AddMember("roles/storage.admin", "serviceAccount:\xc3(@p.example");
  EXPECT_TRUE(vcs->SetBucketPolicy(ctx_, "b", policy).error());
  auto bucket = vcs->CreateBucket(ctx_, "p", "b", "U\x80S");
  EXPECT_FALSE(bucket.ok());
  // An error alone could also come from a failed exchange. No recorded request and no token fetch
  // show that the text was checked before either step began, for all three calls together.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(tokens_->fetched, 0);
}

// The token answer's lifetime: clamped to a day; 0 or less serves the token
// once and fetches a new one on the next call.
TEST(TokenAnswer, LifetimeIsClampedAndZeroOrLessRefreshesNextTime) {
  // Keeps core::Now() still, so an expiry can be compared for equality. With a running clock, the
  // time between the fetch and the comparison would make the two differ.
  core::FakeClock clock;
  TestServer server;
  // The lifetime is written as raw JSON, which allows numbers beyond 64 bits and a text.
  // 18446744073709551615 is the largest unsigned 64-bit value; read as signed it would be -1 and
  // give 0 seconds instead of a day. The largest signed value must be clamped before it is added
  // to the current time, or the sum would overflow. A lifetime that is not a number falls back to
  // 3600 seconds.
  struct Case {
    const char* expires_in;
    std::chrono::seconds lifetime;
  } cases[] = {
      {"3600", std::chrono::seconds(3600)},
      {"9223372036854775807", std::chrono::hours(24)},
      {"1e300", std::chrono::hours(24)},
      {"18446744073709551615", std::chrono::hours(24)},
      {"0", std::chrono::seconds(0)},
      {"-5", std::chrono::seconds(0)},
      {"-9223372036854775808", std::chrono::seconds(0)},
      {"\"soon\"", std::chrono::seconds(3600)},
  };
  for (const Case& c : cases) {
    // The handler refers to the current case instead of copying it. That holds because the fetch
    // happens within the same round and the next round installs a new handler.
    server.set_handler([&](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(R"({"access_token":"tok","expires_in":)") + c.expires_in + "}",
                      "application/json");
    });
    // A new source for each case, used without the cache, so no token or expiry carries over from
    // the case before.
    auto source = NewRefreshTokenSource(std::make_shared<HttpTransport>(), server.base() + "/token", {"i", "s", "r"});
    auto token = source->Fetch(core::Context::Background());
    ASSERT_TRUE(token.ok()) << c.expires_in << ": " << token.error().Message();
    EXPECT_EQ(token->expiry, core::Now() + c.lifetime) << c.expires_in;
  }
  // A lifetime of 0 through the cache: used once, then fetched again.
  const size_t before = server.requests().size();
  server.set_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"access_token":"tok","expires_in":-1})", "application/json");
  });
  // The answer's -1 becomes a lifetime of 0, so the token's expiry equals the current time when it
  // reaches the cache. The cache must still hand it out once; insisting on a token that is good
  // for longer would make the first call fail or fetch without end.
  CachedTokenSource cached(NewRefreshTokenSource(std::make_shared<HttpTransport>(), server.base() + "/token",
                                                 {"i", "s", "r"}));
  ASSERT_TRUE(cached.Fetch(core::Context::Background()).ok());
  ASSERT_TRUE(cached.Fetch(core::Context::Background()).ok());
  // Counted from the number before, because the cases above have already left requests on this
  // server. Two more means one request per call: one more would mean that the second call was
  // served the expired token, and three or more that a call fetched repeatedly.
  EXPECT_EQ(server.requests().size(), before + 2);
}

}  // namespace
}  // namespace cloud
