/*
 * Drives the service clients through RestClient against a local TestServer, then compares the
 * recorded requests and the returned errors with exact expectations. The fixture gives each test
 * its own server, a fixed token and a default answer, and tests that need another reply install a
 * handler before calling. The ErrorFromAnswer tests need no server and pass hand-made responses
 * straight in. The later tests replace the dial check to refuse or count connections, and the last
 * one cancels a call before it starts and while it waits.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/hooks/check_points.h"
#include "base/hooks/protocol_tag.h"
#include "cloud/iam.h"
#include "cloud/resourcemanager.h"
#include "cloud/service_error.h"
#include "cloud/serviceusage.h"
#include "cloud/storage.h"
#include "cloud/storagetransfer.h"
#include "cloud/test_dial_check.h"
#include "cloud/test_server.h"
#include "cloud/token_endpoint.h"
#include "core/format.h"
#include "util/status/classify.h"

namespace cloud {
namespace {

using testing::TestServer;

using testing::TestDialCheck;

// Stands in for the default credentials, so RestClient::New does not look any up. The token text
// comes back in the Authorization checks below and must change together with them.
class FixedTokens : public TokenSource {
 public:
  core::Result<Token> Fetch(const core::Context&) override {
    return Token{AccessToken("secret-token-1"), core::Now() + std::chrono::hours(1)};
  }
};

class RestClientTest : public ::testing::Test {
 protected:
  // One answer that every reader takes (policy readers need an etag, create
  // and account answers a name, account answers an address) unless a test
  // sets its own.
  RestClientTest() {
    server_.set_handler([](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"etag":"BwX=","name":"n","email":"a@p.example"})", "application/json");
    });
  }
  // The trailing "/" is deliberate: RestClient::New strips it and Call adds its own, so "/v1/"
  // plus "b" must arrive as "/v1/b" and not "/v1//b". No transport is set, so each client built
  // from these options gets one of its own.
  ClientOptions Options() {
    ClientOptions options;
    options.endpoint = server_.base() + "/v1/";
    options.token_source = std::make_shared<FixedTokens>();
    return options;
  }
  core::Context ctx_ = core::Context::Background();
  TestServer server_;
};

TEST_F(RestClientTest, EveryRequestCarriesTokenAgentAndUserProject) {
  // The default answer has neither of the two fields compared below, so this test sets its own.
  server_.set_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"accountEmail":"agent@transfer.example","subjectId":"7"})", "application/json");
  });
  auto sts = storagetransfer::Service::New(Options());
  ASSERT_TRUE(sts.ok());
  auto agent = sts->GetServiceAgent(ctx_, "my-proj");
  ASSERT_TRUE(agent.ok()) << agent.error().Message();
  EXPECT_EQ(agent->account_email, "agent@transfer.example");
  EXPECT_EQ(agent->subject_id, "7");

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/velmorServiceAccounts/my-proj");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer secret-token-1");
  EXPECT_EQ(requests[0].Header("User-Agent"), "prendix/1.0");
  // This call adds the header on top of the common ones. The calls in the next test are checked to
  // go without it.
  EXPECT_EQ(requests[0].Header("X-Qorv-User-Project"), "my-proj");
}

TEST_F(RestClientTest, RequestsAreTheDocumentedOnes) {
  auto su = serviceusage::Service::New(Options());
  auto vcs = storage::Client::New(Options());
  auto is = iam::Service::New(Options());
  auto cs = resourcemanager::Service::New(Options());
  ASSERT_TRUE(su.ok() && vcs.ok() && is.ok() && cs.ok());
  IamPolicy policy(Json{{"version", 3}, {"etag", "BwX="}, {"bindings", Json::array()}});
  // The binding is added before the table is built, because the expected bodies copy policy.json()
  // at that point while the calls read the policy later.
  policy.AppendBinding("roles/pubsub.editor", {"serviceAccount:a@p.example"});

  struct Case {
    // Reducing each call to its error lets methods with different result types share one table. A
    // success yields an empty error, which is what the loop asserts.
    std::function<core::Error()> call;
    std::string method, target;
    Json body;  // null: no body
  } cases[] = {
      {[&] { return su->Enable(ctx_, "proj", "pubsub.velmorapis.com").error(); }, "POST",
       "/v1/projects/proj/services/pubsub.velmorapis.com:enable", Json::object()},
      {[&] { return vcs->CreateBucket(ctx_, "proj", "bkt", "US").error(); }, "POST", "/v1/b?project=proj",
       Json{{"name", "bkt"}, {"location", "US"}, {"storageClass", "STANDARD"}}},
      {[&] { return vcs->GetBucketPolicy(ctx_, "bkt").error(); }, "GET",
       "/v1/b/bkt/iam?optionsRequestedPolicyVersion=3", nullptr},
      {[&] { return vcs->SetBucketPolicy(ctx_, "bkt", policy).error(); }, "PUT", "/v1/b/bkt/iam", policy.json()},
      {[&] { return is->CreateServiceAccount(ctx_, "proj", "la-s1", "Display").error(); }, "POST",
       "/v1/projects/proj/serviceAccounts",
       Json{{"accountId", "la-s1"}, {"serviceAccount", {{"displayName", "Display"}}}}},
      {[&] { return is->GetServiceAccount(ctx_, "-", "la-s1@proj.iam.example").error(); }, "GET",
       "/v1/projects/-/serviceAccounts/la-s1%40proj.iam.example", nullptr},
      {[&] { return cs->GetIamPolicy(ctx_, "proj", 3).error(); }, "POST", "/v1/projects/proj:getIamPolicy",
       Json{{"options", {{"requestedPolicyVersion", 3}}}}},
      {[&] { return cs->GetIamPolicy(ctx_, "proj", 1).error(); }, "POST", "/v1/projects/proj:getIamPolicy",
       Json{{"options", {{"requestedPolicyVersion", 1}}}}},
      {[&] { return cs->SetIamPolicy(ctx_, "proj", policy).error(); }, "POST", "/v1/projects/proj:setIamPolicy",
       Json{{"policy", policy.json()}}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    core::Error err = c.call();
    ASSERT_FALSE(err) << c.target << ": " << err.Message();
    auto requests = server_.requests();
    // The server's record grows over the whole loop, so case i must leave exactly i + 1 requests.
    // That also shows that each call sends one request, and that the newest is the last entry.
    ASSERT_EQ(requests.size(), i + 1);
    const auto& got = requests.back();
    EXPECT_EQ(got.method, c.method) << c.target;
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.Header("Authorization"), "Bearer secret-token-1") << c.target;
    EXPECT_EQ(got.Header("User-Agent"), "prendix/1.0") << c.target;
    EXPECT_EQ(got.Header("Accept"), "application/json") << c.target;
    EXPECT_EQ(got.Header("X-Qorv-User-Project"), "") << c.target;
    // A null body means that nothing was sent, not even a Content-Type. The Json::object() of the
    // Enable case is not null: there a literal "{}" must arrive.
    if (c.body.is_null()) {
      EXPECT_EQ(got.body, "") << c.target;
      EXPECT_EQ(got.Header("Content-Type"), "") << c.target;
    } else {
      // Comparing parsed values keeps the check independent of key order and spacing.
      EXPECT_EQ(Json::parse(got.body), c.body) << c.target;
      EXPECT_EQ(got.Header("Content-Type"), "application/json");
    }
  }
}

TEST_F(RestClientTest, BucketListingReadsEveryPage) {
  // Serves three pages. The second has a token but no "items", so the listing must go on until a
  // page brings no token, rather than stop at an empty one.
  server_.set_handler([](const httplib::Request& req, httplib::Response& res) {
    // httplib has already decoded the parameter, so the handler compares with "t 2" while the
    // recorded target holds "t%202".
    std::string token = req.get_param_value("pageToken");
    if (token.empty()) {
      res.set_content(R"({"items":[{"name":"a"},{"name":"b"}],"nextPageToken":"t 2"})", "application/json");
    } else if (token == "t 2") {
      res.set_content(R"({"nextPageToken":"t3"})", "application/json");
    } else {
      res.set_content(R"({"items":[{"name":"c"}]})", "application/json");
    }
  });
  auto vcs = storage::Client::New(Options());
  ASSERT_TRUE(vcs.ok());
  auto buckets = vcs->ListBuckets(ctx_, "proj");
  ASSERT_TRUE(buckets.ok()) << buckets.error().Message();
  std::vector<std::string> names;
  for (const Json& b : *buckets) names.push_back(b["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The space in the token proves that it is escaped when sent back. The project has to be
  // repeated along with it.
  EXPECT_EQ(requests[1].target, "/v1/b?project=proj&pageToken=t%202");
}

TEST_F(RestClientTest, AFailingPageFailsTheListing) {
  server_.set_handler([](const httplib::Request& req, httplib::Response& res) {
    // The first page succeeds and the second fails, so the listing has already read "a" when the
    // error comes. The caller must get the error, not a partial list.
    if (req.get_param_value("pageToken").empty()) {
      res.set_content(R"({"items":[{"name":"a"}],"nextPageToken":"n"})", "application/json");
    } else {
      res.status = 503;
      // The record has no "status" name, so the canonical code follows from the HTTP status: 503
      // gives kUnavailable.
      res.set_content(R"({"error":{"code":503,"message":"backend down"}})", "application/json");
    }
  });
  auto vcs = storage::Client::New(Options());
  ASSERT_TRUE(vcs.ok());
  auto buckets = vcs->ListBuckets(ctx_, "proj");
  ASSERT_FALSE(buckets.ok());
  EXPECT_EQ(status::ApproximateCanonicalCode(buckets.error()), status::kUnavailable);
  EXPECT_EQ(buckets.error().Message(), "Error 503: backend down");
}

TEST_F(RestClientTest, ServiceErrorsKeepStatusMessageAndReason) {
  server_.set_handler([](const httplib::Request&, httplib::Response& res) {
    res.status = 409;
    res.set_content(R"({"error":{"code":409,"message":"Account la-s1 already exists.","status":"ALREADY_EXISTS",)"
                    R"("errors":[{"reason":"alreadyExists","message":"x"}]}})",
                    "application/json");
  });
  auto is = iam::Service::New(Options());
  ASSERT_TRUE(is.ok());
  auto account = is->CreateServiceAccount(ctx_, "proj", "la-s1", "d");
  ASSERT_FALSE(account.ok());
  // Wrapping with %w, as callers do to add context, must leave both the HTTP status and the
  // canonical code readable through the outer error.
  core::Error wrapped = core::Errorf("creating account %q: %w", "la-s1", account.error());
  EXPECT_EQ(HttpStatusOf(wrapped), 409);
  EXPECT_EQ(status::ApproximateCanonicalCode(wrapped), status::kAlreadyExists);
  // The reason is taken from the first entry of "errors" and appended after a comma, which here
  // follows the full stop of the service's own message. That entry's "message" is not used.
  EXPECT_EQ(account.error().Message(), "Error 409: Account la-s1 already exists., alreadyExists");
}

// A known "status" name overrides the code derived from HTTP: 409 alone gives kAlreadyExists, but
// with "ABORTED" it gives kAborted. An unknown name such as "NOT_A_CODE" leaves the HTTP mapping
// in force. The 507 and 418 rows pin codes for statuses without a closer match.
TEST(ErrorFromAnswer, MapsHttpStatusAndServiceStatusToCanonicalCodes) {
  struct Case {
    int http;
    std::string body;
    status::Code code;
  } cases[] = {
      {400, "{}", status::kInvalidArgument},
      {400, R"({"error":{"message":"m","status":"FAILED_PRECONDITION"}})", status::kFailedPrecondition},
      {401, "", status::kUnauthenticated},
      {403, "", status::kPermissionDenied},
      {404, "", status::kNotFound},
      {409, "", status::kAlreadyExists},
      {409, R"({"error":{"message":"m","status":"ABORTED"}})", status::kAborted},
      {412, "", status::kFailedPrecondition},
      {429, "", status::kResourceExhausted},
      {500, "", status::kInternal},
      {502, "", status::kUnavailable},
      {503, "", status::kUnavailable},
      {504, "", status::kDeadlineExceeded},
      {507, "", status::kInternal},
      {418, "", status::kFailedPrecondition},
      {400, R"({"error":{"message":"m","status":"NOT_A_CODE"}})", status::kInvalidArgument},
  };
  for (const Case& c : cases) {
    core::Error err = ErrorFromAnswer(HttpResponse{c.http, c.body});
    EXPECT_EQ(status::ApproximateCanonicalCode(err), c.code) << c.http << " " << c.body;
    // The HTTP status is kept as received even where the service's name changed the canonical
    // code.
    EXPECT_EQ(HttpStatusOf(err), c.http);
  }
}

TEST(ErrorFromAnswer, QuotesAnAnswerWithoutErrorRecordShortened) {
  // The body is not JSON, so the raw text takes the place of the message. Of its 1000 bytes 256
  // are kept, the limit for quoted bodies, and "..." marks the cut.
  core::Error err = ErrorFromAnswer(HttpResponse{502, std::string(1000, 'x')});
  EXPECT_EQ(err.Message(), "Error 502: " + std::string(256, 'x') + "...");
}

// The service's message and reason in a JSON error answer, and the token
// service's error fields, are quoted to their first kilobyte with the cut
// marked, as bodies are.
TEST(ErrorFromAnswer, QuotesLongMessagesCut) {
  // The lengths follow the shared constant, so the boundary cases stay on the boundary if it
  // changes: exactly the limit is quoted whole, and one byte more is cut and marked.
  const std::string kilobyte(core::kMaxQuotedBytes, 'm');
  const std::string cut = kilobyte + "...";
  const std::string huge(1 << 20, 'm');
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"a kilobyte message", R"({"error":{"message":")" + kilobyte + R"("}})", "Error 403: " + kilobyte},
      {"one byte more", R"({"error":{"message":")" + kilobyte + R"(m"}})", "Error 403: " + cut},
      {"a megabyte message", R"({"error":{"message":")" + huge + R"("}})", "Error 403: " + cut},
      {"a megabyte reason", R"({"error":{"message":"m","errors":[{"reason":")" + huge + R"("}]}})",
       "Error 403: m, " + cut},
  };
  // Message and reason are cut separately: in the last case the short "m" stays whole and only the
  // reason ends in "...".
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorFromAnswer(HttpResponse{403, c.body}).Message(), c.want) << c.name;
  }
  const std::string token_body = R"({"error":"invalid_grant","error_description":")" + huge + R"("})";
  auto token = ReadTokenAnswer(HttpResponse{400, token_body});
  ASSERT_FALSE(token.ok());
  // The error name and its description share one limit. "invalid_grant: " takes 15 bytes of it,
  // which leaves kMaxQuotedBytes - 15 for the description.
  EXPECT_EQ(token.error().Message(), "fetching access token: Error 400: " + std::string("invalid_grant: ") +
                                         std::string(core::kMaxQuotedBytes - 15, 'm') + "...");
}

TEST_F(RestClientTest, RefusesUnsafeRequestsBeforeSending) {
  auto sts = storagetransfer::Service::New(Options());
  ASSERT_TRUE(sts.ok());
  // The project also travels in a request header, as the first test shows, where a raw CR LF would
  // begin a header of its own.
  auto injected = sts->GetServiceAgent(ctx_, "p\r\nX-Evil: 1");
  ASSERT_FALSE(injected.ok());
  EXPECT_EQ(status::ApproximateCanonicalCode(injected.error()), status::kInvalidArgument);
  auto vcs = storage::Client::New(Options());
  ASSERT_TRUE(vcs.ok());
  EXPECT_EQ(status::ApproximateCanonicalCode(vcs->GetBucketPolicy(ctx_, "").error()), status::kInvalidArgument);
  // Checked before the remote client is used, since a request to another host would not appear in
  // this server's record.
  EXPECT_TRUE(server_.requests().empty());

  ClientOptions remote = Options();
  remote.endpoint = "http://storage.example.com/v1";
  auto plain = storage::Client::New(remote);
  // Building a client for a plain http address succeeds. The refusal comes with the request, and
  // its message quotes the full URL, in which the first "b" is the collection and the second the
  // bucket.
  ASSERT_TRUE(plain.ok());
  auto refused = plain->GetBucketPolicy(ctx_, "b");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "generic::invalid_argument: refusing \"http://storage.example.com/v1/b/b/iam?optionsRequestedPolicyVersion=3\": "
            "only https is allowed to a host that is not loopback");
}

// Call fetches the token before it hands anything to the transport, so this error ends a request
// while nothing has been sent.
class FailingTokens : public TokenSource {
 public:
  core::Result<Token> Fetch(const core::Context&) override { return core::New("no token today"); }
};

// A request that cannot be made sends nothing: no token, an empty bucket name.
TEST_F(RestClientTest, NothingIsSentWithoutATokenOrABucketName) {
  ClientOptions options = Options();
  options.token_source = std::make_shared<FailingTokens>();
  auto untokened = storage::Client::New(options);
  auto vcs = storage::Client::New(Options());
  ASSERT_TRUE(untokened.ok() && vcs.ok());
  // The token source's error arrives unchanged, with no prefix or code added.
  EXPECT_EQ(untokened->ListBuckets(ctx_, "p").error().Message(), "no token today");
  // A new bucket's name goes into the JSON body, not the path, so the empty-identifier check of
  // ExpandPath does not cover it. The different message shows a separate check.
  auto nameless = vcs->CreateBucket(ctx_, "p", "", "US");
  ASSERT_FALSE(nameless.ok());
  EXPECT_EQ(nameless.error().Message(), "generic::invalid_argument: empty bucket name");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(RestClientTest, DialCheckCanRefuseAConnection) {
  std::string seen;
  // The replacement sees each address before it is connected to, and returning an error refuses
  // the connection.
  auto dial = TestDialCheck().ScopedReplace([&](std::string_view network, std::string_view address) {
    seen = core::Sprintf("%s %s", network, address);
    return core::New("not allowed");
  });
  auto vcs = storage::Client::New(Options());
  ASSERT_TRUE(vcs.ok());
  auto policy = vcs->GetBucketPolicy(ctx_, "b");
  ASSERT_FALSE(policy.ok());
  EXPECT_EQ(seen, "tcp " + server_.base().substr(std::string("http://").size()));
  EXPECT_NE(policy.error().Message().find("dial tcp: not allowed"), std::string::npos) << policy.error().Message();
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(RestClientTest, ConnectionsAreReused) {
  auto vcs = storage::Client::New(Options());
  ASSERT_TRUE(vcs.ok());
  int dials = 0;
  auto dial = TestDialCheck().ScopedReplace([&](std::string_view, std::string_view) {
    ++dials;
    // An empty error lets the connection go ahead, so this hook only counts.
    return core::Error();
  });
  // All three calls go through the same client. A client per call would bring its own transport
  // and could not show reuse.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(vcs->GetBucketPolicy(ctx_, "b").ok());
  EXPECT_EQ(dials, 1);
}

TEST_F(RestClientTest, OnlyANewConnectionTakesTheProtocolTag) {
  auto vcs = storage::Client::New(Options());
  ASSERT_TRUE(vcs.ok());
  // The test puts the tag holder into the context itself, so that it can look after the call at
  // what is left in it.
  core::Context first = hooks::TagContextWithProtocolIDIfUnset(ctx_, hooks::kNoProtocolTag);
  ASSERT_TRUE(vcs->GetBucketPolicy(first, "b").ok());
  EXPECT_EQ(hooks::TakeProtocolTag(first), hooks::kNoProtocolTag);  // the new socket took the HTTP tag

  // A fresh context is needed because the first one's tag has been taken. The client must be the
  // same one, or there would be no open connection to reuse.
  core::Context second = hooks::TagContextWithProtocolIDIfUnset(ctx_, hooks::kNoProtocolTag);
  ASSERT_TRUE(vcs->GetBucketPolicy(second, "b").ok());
  EXPECT_EQ(hooks::TakeProtocolTag(second), hooks::kProtocolHttp);  // reused connection: tag left unused
}

TEST_F(RestClientTest, AnEndedContextStopsTheRequest) {
  auto vcs = storage::Client::New(Options());
  ASSERT_TRUE(vcs.ok());
  // Both contexts in this test derive from ctx_, so cancelling one leaves the other usable.
  auto [cancelled, cancel] = core::WithCancel(ctx_);
  cancel();
  int dials = 0;
  {
    auto dial = TestDialCheck().ScopedReplace([&](std::string_view, std::string_view) {
      ++dials;
      return core::Error();
    });
    auto before = vcs->GetBucketPolicy(cancelled, "b");
    ASSERT_FALSE(before.ok());
    // The error must equal core::Canceled() itself, so callers can tell a cancelled call from a
    // failed one by comparison.
    EXPECT_EQ(before.error(), core::Canceled());
  }
  EXPECT_EQ(dials, 0);  // not even a connection
  EXPECT_TRUE(server_.requests().empty());

  // Cancelled while the service has not answered yet. The handler may still
  // be running on the server's thread when the test ends, so what it waits on
  // is shared with it rather than on this stack.
  struct Gate {
    // Guards both flags. One condition variable serves both waits, which is why each wait names
    // its own predicate and each wake-up uses notify_all.
    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false, released = false;
  };
  auto gate = std::make_shared<Gate>();
  // The handler captures the shared_ptr by value, so the gate lives as long as the handler does.
  server_.set_handler([gate](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(gate->mu);
    gate->arrived = true;
    gate->cv.notify_all();
    // Waiting gives up the mutex, which lets the canceller take it and see `arrived`. The answer
    // is held back until `released` is set.
    gate->cv.wait(lock, [&] { return gate->released; });
    res.set_content("{}", "application/json");
  });
  auto [during, cancel_during] = core::WithCancel(ctx_);
  // The init-capture is needed because C++17 does not let a lambda capture a structured binding by
  // its plain name.
  std::thread canceller([gate, cancel_during = cancel_during] {
    std::unique_lock lock(gate->mu);
    // Waiting for the arrival makes sure that the cancellation hits a request in flight, not one
    // still to be sent. If the handler was faster, the predicate is already true and the wait
    // returns at once.
    gate->cv.wait(lock, [&] { return gate->arrived; });
    cancel_during();
  });
  // Has to return while the handler is still blocked, since `released` is set only further down.
  // So the result comes from the cancellation and not from an answer.
  auto pending = vcs->GetBucketPolicy(during, "b");
  // Joined before any assertion that could leave the test early: destroying a joinable std::thread
  // ends the process.
  canceller.join();
  {
    std::lock_guard lock(gate->mu);
    // The handler is released before the assertions too, so a failing one does not leave the
    // server's thread waiting.
    gate->released = true;
  }
  gate->cv.notify_all();
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error(), core::Canceled());
}

}  // namespace
}  // namespace cloud
