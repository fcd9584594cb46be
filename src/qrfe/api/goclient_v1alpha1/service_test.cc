// Tests of the appliance API client against a loopback HTTP server: the
// request it sends, the errors it reports and the records it logs.
#include "qrfe/api/goclient_v1alpha1/service.h"

#include <httplib.h>

#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qrfe/api/goclient_v1alpha1/api_error.h"
#include "qrfe/api/goclient_v1alpha1/cloud_http_client.h"

namespace goclient_v1alpha1 {

// Writes two members of a get call directly, so tests can send requests with an etag or with
// chosen headers. It stands outside the unnamed namespace, where a friend declaration in
// goclient_v1alpha1 can name it.
struct GetCallTestPeer {
  static void SetIfNoneMatch(ProjectsLocationsAppliancesGetCall& call, std::string etag) {
    call.ifNoneMatch_ = std::move(etag);
  }
  // Replaces the whole header map and leaves the names as spelled, so a test can pass a lower-case
  // name.
  static void SetHeader(ProjectsLocationsAppliancesGetCall& call, Header header) { call.header_ = std::move(header); }
};

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::Not;

constexpr char kName[] = "projects/P/locations/L/appliances/A";
constexpr char kQuery[] = "?alt=json&prettyPrint=false";

// What the server saw of one request.
struct Seen {
  std::string method;
  // The raw path and query from the request line, before httplib decodes them, so escapes such as
  // %20 can be compared.
  std::string target;
  // A multimap whose lookup ignores case: find("X-Trace") also finds a header that was sent as
  // x-trace.
  httplib::Headers headers;
};

// A loopback server that answers every request with one configured answer
// and records what it received.
class LoopbackServer {
 public:
  LoopbackServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on httplib's own threads while the test thread calls Answer() and seen(),
      // so the answer and the list are touched only under the lock.
      std::lock_guard lock(mu_);
      seen_.push_back(Seen{req.method, req.target, req.headers});
      res.status = status_;
      for (const auto& [k, v] : answer_headers_) res.set_header(k, v);
      // An empty body is not set at all, which leaves the configured content type out of the
      // answer too.
      if (!body_.empty()) res.set_content(body_, content_type_);
    });
    // Binding before the thread starts means port_ is fixed by the time the constructor returns,
    // so Url() needs no lock.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop has begun would not end it.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~LoopbackServer() {
    // The order matters: join() waits for the accept loop, which ends only after stop(). Without
    // the join, destroying a running std::thread would terminate the process.
    server_.stop();
    thread_.join();
  }
  // Sets the answer for every later request until the next call. All four parts change under one
  // lock, so a request cannot get the new status with the old body, and headers left out here are
  // cleared.
  void Answer(int status, std::string body, std::string content_type = "application/json",
              httplib::Headers headers = {}) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    content_type_ = std::move(content_type);
    answer_headers_ = std::move(headers);
  }
  // Returns a copy, so the caller can read it while the server goes on recording. Calling back()
  // on it needs at least one recorded request.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string Url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  std::string content_type_ = "application/json";
  httplib::Headers answer_headers_;
  std::vector<Seen> seen_;
};

// Sends requests to the loopback server as they are built.
class LoopbackClient : public HttpClient {
 public:
  core::Result<HttpResponse> Send(const core::Context&, const HttpRequest& request) override {
    const std::string_view url = request.url;
    const size_t path_begin = url.find('/', url.find("://") + 3);
    const std::string host_port(url.substr(url.find("://") + 3, path_begin - url.find("://") - 3));
    httplib::Client client("http://" + host_port);
    // The target must go out exactly as the service built it. With httplib's own encoding on, the
    // tests of the request line could be checking httplib's escapes.
    client.set_url_encode(false);
    httplib::Headers headers;
    for (const auto& [k, values] : request.header) {
      // A name with several values becomes one header line for each value.
      for (const auto& v : values) headers.emplace(k, v);
    }
    auto result = client.Get(std::string(url.substr(path_begin)), headers);
    // The result is false only when no response arrived. A 404 or 500 is a response like any other
    // and is passed on with its status, as HttpClient::Send requires.
    if (!result) return core::New("loopback transfer failed");
    HttpResponse response;
    response.status = result->status;
    response.body = result->body;
    // Names are stored in canonical form because Header lookups in the tests use that spelling.
    // Repeated headers collect under one key in the order httplib yields them.
    for (const auto& [k, v] : result->headers) response.header[CanonicalHeaderKey(k)].push_back(v);
    return response;
  }
};

// Keeps the debug records it receives.
class RecordingLogger : public Logger {
 public:
  bool DebugEnabled() const override { return true; }
  void Debug(const core::Context&, std::string_view message, const nlohmann::json& attributes) override {
    // Message and attributes are joined into one string, so one search covers the whole record.
    // dump() without an indent writes no spaces, hence patterns such as "status":200 in the tests.
    records.push_back(std::string(message) + " " + attributes.dump());
  }
  std::vector<std::string> records;
};

// Each test gets a new fixture, with its own server and service, so seen() starts empty and holds
// only that test's requests.
class ServiceTest : public ::testing::Test {
 protected:
  // An ASSERT inside a helper leaves only that helper, so its failure has to be passed on here. A
  // fatal failure in SetUp() skips the test body, which may therefore use service_ without a null
  // check.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(MakeService(server_.Url("/v1alpha1"), service_)); }
  // Returns void because the ASSERT macros need it, and so hands the service back through `out`,
  // which stays unchanged on failure. A null logger adds no logger option.
  void MakeService(std::string endpoint, std::unique_ptr<Service>& out, std::shared_ptr<Logger> logger = nullptr) {
    std::vector<ClientOption> options = {WithEndpoint(std::move(endpoint)),
                                         WithHTTPClient(std::make_shared<LoopbackClient>())};
    if (logger) options.push_back(WithLogger(std::move(logger)));
    auto service = NewService(core::Context::Background(), std::move(options));
    ASSERT_TRUE(service.ok()) << service.error().Message();
    out = std::move(*service);
  }
  core::Result<Appliance> Get(Service& s, std::string name = kName) {
    return s.Projects->Locations->Appliances->Get(std::move(name)).Context(core::Context::Background()).Do();
  }

  LoopbackServer server_;
  std::unique_ptr<Service> service_;  // at server_'s "/v1alpha1"
};

// The path template is resolved against the base as a relative reference, which drops whatever
// follows the last slash: "/v1alpha1" and "/" give the same target, while "/prefix/v1alpha1" keeps
// "/prefix/". In the name, "?" and "#" are escaped, so they cannot begin a query or a fragment.
TEST_F(ServiceTest, SendsTheRequestLineForEachBasePathAndName) {
  const struct {
    const char* base;
    const char* name;
    const char* target;
  } cases[] = {
      {"/v1alpha1", kName, "/v1alpha1/projects/P/locations/L/appliances/A"},
      {"/", kName, "/v1alpha1/projects/P/locations/L/appliances/A"},
      {"/prefix/v1alpha1", kName, "/prefix/v1alpha1/projects/P/locations/L/appliances/A"},
      {"/v1alpha1", "projects/P/locations/L/appliances/A B", "/v1alpha1/projects/P/locations/L/appliances/A%20B"},
      {"/v1alpha1", "projects/P/locations/L/appliances/A%", "/v1alpha1/projects/P/locations/L/appliances/A%25"},
      {"/v1alpha1", "projects/P/locations/L/appliances/A?alt=x#f",
       "/v1alpha1/projects/P/locations/L/appliances/A%3Falt=x%23f"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Service> s;
    ASSERT_NO_FATAL_FAILURE(MakeService(server_.Url(c.base), s));
    ASSERT_TRUE(Get(*s, c.name).ok()) << c.base << " " << c.name;
    // The requests of earlier cases stay in the list, so the last entry is the one just sent.
    const Seen seen = server_.seen().back();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, std::string(c.target) + kQuery) << c.base << " " << c.name;
  }
}

// Expansion keeps "/" and "." unescaped, so such names would reach the URL as they are. With dot
// segments removed, "projects/P/locations/L/appliances/.." would end as "projects/P/locations/L/",
// the parent location. The names are refused, not repaired.
TEST_F(ServiceTest, RefusesNamesThatWouldAddressAnotherResource) {
  auto& s = service_;
  for (const char* name : {"", "projects/P/locations/L/appliances/..", "projects//locations/L/appliances/A",
                           "projects/P/locations/./appliances/A", "projects/P/locations/L/appliances/A/"}) {
    auto got = Get(*s, name);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error().Message(),
              "invalid appliance name \"" + std::string(name) + "\": a segment is empty, \".\" or \"..\"");
  }
  // The check comes before sending: none of the five names led to a request.
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(ServiceTest, SendsTheClientHeaders) {
  auto& s = service_;
  ASSERT_TRUE(Get(*s).ok());
  Seen seen = server_.seen().back();
  EXPECT_EQ(seen.headers.find("User-Agent")->second, "velmor-api-client/0.5");
  // The leading space requires another token in front of this one in the header.
  EXPECT_THAT(seen.headers.find("X-Qorv-Api-Client")->second, HasSubstr(" gdcl/0.273.0"));
  // An unset etag leaves the header out and does not send it empty.
  EXPECT_EQ(seen.headers.count("If-None-Match"), 0u);

  // The service's own agent text is appended to the default after a space, and setting it after
  // NewService() still takes effect on later calls.
  s->UserAgent = "x";
  auto call = s->Projects->Locations->Appliances->Get(kName);
  GetCallTestPeer::SetIfNoneMatch(call, "etag-1");
  ASSERT_TRUE(call.Do().ok());
  seen = server_.seen().back();
  EXPECT_EQ(seen.headers.find("User-Agent")->second, "velmor-api-client/0.5 x");
  EXPECT_EQ(seen.headers.find("If-None-Match")->second, "etag-1");
}

// Options are merged with the two default parameters and the whole set is sorted by key, so
// "fields" lands between "alt" and "prettyPrint". Query escaping differs from that of the path: a
// space becomes "+" here but "%20" in a name.
TEST_F(ServiceTest, CallOptionsJoinTheQueryInKeyOrder) {
  auto& s = service_;
  ASSERT_TRUE(s->Projects->Locations->Appliances->Get(kName).Do({{"fields", {"name,model"}}, {"z", {"a b"}}}).ok());
  EXPECT_THAT(server_.seen().back().target, HasSubstr("?alt=json&fields=name%2Cmodel&prettyPrint=false&z=a+b"));
}

TEST_F(ServiceTest, ReportsErrorAnswersWithTheirTexts) {
  // A JSON error gives its code and message. A single entry that repeats the message adds just its
  // reason, as in "bad, invalid"; other entries are listed one per line. Details stand before the
  // entries. An array reply counts by its first element, and a code of 0 gives way to the HTTP
  // status. Anything that does not read as an error, such as a code that is a string, has its body
  // quoted.
  const struct {
    int status;
    const char* body;
    const char* content_type;
    const char* text;
    int code = 0;  // 0: the HTTP status
  } cases[] = {
      {404, R"({"error":{"code":404,"message":"gone"}})", "application/json", "velmorapi: Error 404: gone"},
      {404, "gone", "text/plain", "velmorapi: got HTTP response code 404 with body: gone"},
      {403, R"({"error":{"code":0,"message":"no"}})", "application/json", "velmorapi: Error 403: no"},
      {403, R"([{"error":{"message":"first"}},{"error":{"message":"second"}}])", "application/json",
       "velmorapi: Error 403: first"},
      {400, R"({"error":{"code":400,"message":"bad","errors":[{"reason":"invalid","message":"bad"}]}})",
       "application/json", "velmorapi: Error 400: bad, invalid"},
      {400, R"({"error":{"code":400,"message":"m","errors":[{"reason":"r1","message":"a"},{"reason":"r2"}]}})",
       "application/json", "velmorapi: Error 400: m\nMore details:\nReason: r1, Message: a\nReason: r2, Message: \n"},
      {500, R"({"error":{"code":500,"message":"m","details":[{"k":1}]}})", "application/json",
       "velmorapi: Error 500: m\nDetails:\n[\n  {\n    \"k\": 1\n  }\n]"},
      {500, R"({"error":{"code":"x","message":"m"}})", "application/json",
       R"(velmorapi: got HTTP response code 500 with body: {"error":{"code":"x","message":"m"}})"},
      // A code of its own in the reply is kept.
      {400, R"({"error":{"code":409,"message":"clash"}})", "application/json", "velmorapi: Error 409: clash", 409},
      // Replies without an error, or no reply at all: the first form.
      {500, R"({"other":1})", "application/json", R"(velmorapi: got HTTP response code 500 with body: {"other":1})"},
      {500, R"({"error":null})", "application/json",
       R"(velmorapi: got HTTP response code 500 with body: {"error":null})"},
      {500, "[]", "application/json", "velmorapi: got HTTP response code 500 with body: []"},
      // Entries without a message, and one entry whose message differs.
      {400, R"({"error":{"code":400,"errors":[{"reason":"r","message":"m"}]}})", "application/json",
       "velmorapi: Error 400: \nMore details:\nReason: r, Message: m\n"},
      {400, R"({"error":{"code":400,"message":"m","errors":[{"reason":"r","message":"other"}]}})",
       "application/json", "velmorapi: Error 400: m\nMore details:\nReason: r, Message: other\n"},
      {400, R"({"error":{"code":400,"message":"m","details":[1],"errors":[{"reason":"r","message":"m"}]}})",
       "application/json", "velmorapi: Error 400: m\nDetails:\n[\n  1\n]\n, r"},
      // Without entries the text is trimmed at both ends.
      {400, R"({"error":{"code":400,"message":" spaced \n"}})", "application/json", "velmorapi: Error 400:  spaced"},
  };
  auto& s = service_;
  for (const auto& c : cases) {
    server_.Answer(c.status, c.body, c.content_type, {{"X-Error-Trace", "e-7"}});
    auto got = Get(*s);
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_EQ(got.error().Message(), c.text) << c.body;
    // The text alone would not prove the type: callers reach the code, body and headers through
    // As(), which has to find an ApiError here.
    const ApiError* api = core::As<ApiError>(got.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->code, c.code != 0 ? c.code : c.status) << c.body;
    // The raw body is kept even when its JSON was understood. All bodies in the table are below
    // the size at which they would be cut.
    EXPECT_EQ(api->body, c.body);
    EXPECT_EQ(api->header.at("X-Error-Trace"), std::vector<std::string>{"e-7"}) << c.body;
  }
}

// A long error body (a proxy's page, or a hostile one) is kept and quoted to
// its first kilobyte only.
TEST_F(ServiceTest, ErrorBodyIsCutAfterItsFirstKilobyte) {
  auto& s = service_;
  // 1024 bytes is the longest body kept whole, without a mark. At 1025 one byte is lost and "..."
  // is added, and 3 << 20 is a body of 3 MiB.
  for (size_t size : {size_t{1024}, size_t{1025}, size_t{3} << 20}) {
    const std::string body(size, 'x');
    server_.Answer(502, body, "text/html");
    auto got = Get(*s);
    ASSERT_FALSE(got.ok());
    const std::string kept = size > 1024 ? std::string(1024, 'x') + "..." : body;
    EXPECT_EQ(got.error().Message(), "velmorapi: got HTTP response code 502 with body: " + kept) << size;
    const ApiError* api = core::As<ApiError>(got.error());
    ASSERT_NE(api, nullptr);
    // The stored body is cut in the same way as the quoted one, so the error does not hold on to
    // the full page.
    EXPECT_EQ(api->body, kept);
  }
}

// The messages of a JSON error answer are quoted to their first kilobyte,
// with the cut marked, as the body is; so are the details, and the list of
// errors after the line that reaches the first kilobyte. A character the cut
// would split is left out whole.
TEST_F(ServiceTest, ErrorMessagesAreCutAfterTheirFirstKilobyte) {
  auto& s = service_;
  const std::string huge(1 << 20, 'm');
  const std::string cut = std::string(1024, 'm') + "...";
  std::string items, listed;
  // 20,000 entries, far more than the list may show, with commas between them but none before the
  // first.
  for (int i = 0; i < 20000; ++i) items += std::string(i == 0 ? "" : ",") + R"({"reason":"r","message":"m"})";
  // Each line is 22 bytes, so 47 lines make 1,034: the line that crosses the limit is kept whole
  // and the mark follows it.
  for (int i = 0; i < 47; ++i) listed += "Reason: r, Message: m\n";  // 46 lines hold 1,012 bytes, 47 reach 1,024
  // The limit applies to each quoted part, not to the whole text. Details are cut after
  // formatting: the bracket, newline, two spaces and quote take 5 bytes, which leaves 1,019 for
  // the "m"s. In the last case the two-byte character would fill bytes 1,024 and 1,025, so it is
  // dropped and only 1,023 bytes remain.
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"message", R"({"error":{"code":500,"message":")" + huge + R"("}})", "velmorapi: Error 500: " + cut},
      {"item message", R"({"error":{"code":500,"message":"m","errors":[{"reason":"r","message":")" + huge + R"("}]}})",
       "velmorapi: Error 500: m\nMore details:\nReason: r, Message: " + cut + "\n"},
      {"details", R"({"error":{"code":500,"message":"m","details":[")" + huge + R"("]}})",
       "velmorapi: Error 500: m\nDetails:\n[\n  \"" + std::string(1019, 'm') + "..."},
      {"items", R"({"error":{"code":500,"message":"m","errors":[)" + items + "]}}",
       "velmorapi: Error 500: m\nMore details:\n" + listed + "..."},
      {"character at the limit", R"({"error":{"code":500,"message":")" + std::string(1023, 'm') + "\u00e9" + huge + R"("}})",
       "velmorapi: Error 500: " + std::string(1023, 'm') + "..."},
  };
  for (const Case& c : cases) {
    server_.Answer(500, c.body, "application/json");
    auto got = Get(*s);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

// A 304 is reported as an error, so a caller that sent an etag tells "unchanged" from a failure by
// the code of the ApiError. The Etag header stays available there.
TEST_F(ServiceTest, NotModifiedGivesAnErrorWithTheHeaderAndNoBody) {
  server_.Answer(304, "", "application/json", {{"Etag", "e1"}});
  auto& s = service_;
  auto got = Get(*s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "velmorapi: got HTTP response code 304 with body: ");
  const ApiError* api = core::As<ApiError>(got.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->code, 304);
  EXPECT_EQ(api->header.at("Etag"), std::vector<std::string>{"e1"});
}

TEST_F(ServiceTest, AnswersOfSuccess) {
  auto& s = service_;

  // With 204 no record is read: the call succeeds, the fields keep their defaults and only
  // ServerResponse is filled in.
  server_.Answer(204, "");
  auto empty = Get(*s);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->ServerResponse.HTTPStatusCode, 204);
  EXPECT_EQ(empty->Name, "");

  server_.Answer(200, R"({"name":"n","sessionId":"s"})", "application/json", {{"X-Extra", "1"}});
  auto full = Get(*s);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->SessionId, "s");
  EXPECT_EQ(full->ServerResponse.HTTPStatusCode, 200);
  EXPECT_EQ(full->ServerResponse.Header.at("X-Extra"), std::vector<std::string>{"1"});

  // A success status does not make the call succeed by itself: a body that cannot be parsed gives
  // the parser's error.
  server_.Answer(200, "{not json");
  auto bad = Get(*s);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), StartsWith("json: "));
}

TEST_F(ServiceTest, RefusesAcceptEncodingAndSendsNothing) {
  auto& s = service_;
  auto call = s->Projects->Locations->Appliances->Get(kName);
  // The name is in lower case on purpose: the refusal must not depend on its spelling.
  GetCallTestPeer::SetHeader(call, {{"accept-encoding", {"gzip"}}});
  auto got = call.Do();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "velmor api: custom Accept-Encoding headers not allowed");

  // Headers carried by the context are a second way in, and the same rule holds for them.
  const core::Context with_header =
      WithOutgoingHeaders(core::Context::Background(), {{"Accept-Encoding", {"br"}}});
  auto from_context = s->Projects->Locations->Appliances->Get(kName).Context(with_header).Do();
  ASSERT_FALSE(from_context.ok());
  EXPECT_EQ(from_context.error().Message(), "velmor api: custom Accept-Encoding headers not allowed");
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(ServiceTest, ContextHeadersAreSent) {
  auto& s = service_;
  const core::Context ctx = WithOutgoingHeaders(core::Context::Background(), {{"x-trace", {"t1"}}});
  ASSERT_TRUE(s->Projects->Locations->Appliances->Get(kName).Context(ctx).Do().ok());
  // The lookup ignores case, so this proves the value arrived, not how the name was spelled on the
  // wire.
  EXPECT_EQ(server_.seen().back().headers.find("X-Trace")->second, "t1");
}

TEST_F(ServiceTest, DebugRecordsCarryNoSecrets) {
  auto logger = std::make_shared<RecordingLogger>();
  std::unique_ptr<Service> s;
  // The fixture's service has no logger, so this test builds its own at the same address.
  ASSERT_NO_FATAL_FAILURE(MakeService(server_.Url("/v1alpha1"), s, logger));
  // "FinalizationCode" starts with a capital, unlike the other keys, so hiding the secrets cannot
  // rest on one exact pattern of case.
  server_.Answer(200, R"({"sessionId":"s","attestationPasscode":"pass-123","FinalizationCode":"fin-456"})");
  auto call = s->Projects->Locations->Appliances->Get(kName);
  GetCallTestPeer::SetHeader(call, {{"Authorization", {"Bearer tok-789"}}});
  auto got = call.Do();
  ASSERT_TRUE(got.ok());
  // The caller still receives the passcode; it is withheld from the log record alone.
  EXPECT_EQ(got->AttestationPasscode, "pass-123");
  // One record for the request and one for the response, in that order; the indexes below depend
  // on it.
  ASSERT_EQ(logger->records.size(), 2u);
  EXPECT_THAT(logger->records[0], HasSubstr("api request"));
  EXPECT_THAT(logger->records[0], HasSubstr(R"("rpcName":"rezezaappliance.projects.locations.appliances.get")"));
  EXPECT_THAT(logger->records[1], HasSubstr("api response"));
  // An ordinary field still shows, so the response body is logged with its secrets taken out and
  // not simply dropped.
  EXPECT_THAT(logger->records[1], HasSubstr("sessionId"));
  for (const std::string& record : logger->records) {
    EXPECT_THAT(record, HasSubstr(R"("rpcName":"rezezaappliance.projects.locations.appliances.get")"));
    EXPECT_THAT(record, HasSubstr(R"("serviceName":"rezezaappliance")"));
  }
  EXPECT_THAT(logger->records[0], HasSubstr(R"("method":"GET")"));
  EXPECT_THAT(logger->records[0], HasSubstr(std::string("/v1alpha1/") + kName + kQuery));
  EXPECT_THAT(logger->records[1], HasSubstr(R"("status":200)"));
  for (const std::string& record : logger->records) {
    EXPECT_THAT(record, Not(HasSubstr("pass-123")));
    EXPECT_THAT(record, Not(HasSubstr("fin-456")));
    EXPECT_THAT(record, Not(HasSubstr("tok-789")));
  }
}

// Answers every request with one scripted result, as a transport may give
// what a loopback server cannot (a 304 with a body, a 204 with one, a failure).
class ScriptedClient : public HttpClient {
 public:
  explicit ScriptedClient(core::Result<HttpResponse> answer) : answer_(std::move(answer)) {}
  // Ignores both the context and the request, so whatever a test sees change with either comes
  // from the call and not from the transport.
  core::Result<HttpResponse> Send(const core::Context&, const HttpRequest&) override { return answer_; }

 private:
  core::Result<HttpResponse> answer_;
};

// Makes one get call whose transport gives `answer`, which may be a response or an error. The host
// in the endpoint is never contacted. The result is returned by value and outlives the service
// built here.
core::Result<Appliance> GetThrough(core::Result<HttpResponse> answer, const core::Context& ctx) {
  auto s = NewService(core::Context::Background(),
                      {WithEndpoint("https://h.test/v1alpha1"),
                       WithHTTPClient(std::make_shared<ScriptedClient>(std::move(answer)))});
  if (!s.ok()) return s.error();
  return (*s)->Projects->Locations->Appliances->Get(kName).Context(ctx).Do();
}

TEST(GetCallAnswerTest, NotModifiedKeepsNoBodyAndNoContentReadsNone) {
  const Header header = {{"Etag", {"e1"}}};
  auto not_modified = GetThrough(HttpResponse{304, header, "stale body"}, core::Context::Background());
  ASSERT_FALSE(not_modified.ok());
  EXPECT_EQ(not_modified.error().Message(), "velmorapi: got HTTP response code 304 with body: ");
  const ApiError* api = core::As<ApiError>(not_modified.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->code, 304);
  EXPECT_EQ(api->body, "");
  EXPECT_EQ(api->message, "");
  EXPECT_EQ(api->header, header);

  // The body is not valid JSON, so reading it would fail the call. Success with an empty Name
  // shows that it was not read.
  auto no_content = GetThrough(HttpResponse{204, header, R"({"name":"n"} not json)"}, core::Context::Background());
  ASSERT_TRUE(no_content.ok()) << no_content.error().Message();
  EXPECT_EQ(no_content->Name, "");
  EXPECT_EQ(no_content->ServerResponse.HTTPStatusCode, 204);
  EXPECT_EQ(no_content->ServerResponse.Header, header);
}

// Counts the requests it is asked to send.
class CountingClient : public HttpClient {
 public:
  core::Result<HttpResponse> Send(const core::Context&, const HttpRequest&) override {
    // Counted before anything is returned, so zero means that Send() was never entered.
    ++sent;
    return HttpResponse{200, {}, "{}"};
  }
  int sent = 0;
};

TEST(GetCallAnswerTest, AUrlThatCannotBeARequestIsRefusedBeforeSending) {
  auto client = std::make_shared<CountingClient>();
  auto s = NewService(core::Context::Background(),
                      {WithEndpoint(std::string("https://h.test/a\x01/v1alpha1")), WithHTTPClient(client)});
  // NewService() accepts such an endpoint; the URL is checked when a call is made.
  ASSERT_TRUE(s.ok());
  auto got = (*s)->Projects->Locations->Appliances->Get(kName).Do();
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), StartsWith("invalid request URL "));
  EXPECT_THAT(got.error().Message(), ::testing::EndsWith(": control character"));
  EXPECT_EQ(client->sent, 0);
}

TEST(GetCallAnswerTest, ATransportFailureIsReturnedUnchangedOrAsTheEndedContext) {
  const core::Error failure = core::New("connection reset");
  auto live = GetThrough(failure, core::Context::Background());
  ASSERT_FALSE(live.ok());
  // Equality with the original error shows that no text or wrapper was added on the way.
  EXPECT_EQ(live.error(), failure);

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before the call starts. The scripted client still answers "connection reset", so it
  // is the call that puts the context's error in place of the transport's.
  cancel();
  auto ended = GetThrough(failure, ctx);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error(), core::Canceled());
}

class FixedToken : public cloud::TokenSource {
 public:
  core::Result<cloud::Token> Fetch(const core::Context&) override {
    // The expiry lies an hour ahead, so the token stays valid for the whole test.
    return cloud::Token{cloud::AccessToken("tok-1"), core::Now() + std::chrono::hours(1)};
  }
};

TEST_F(ServiceTest, TheCloudTransportAddsTheBearerTokenAfterTheDebugRecord) {
  InitGoclientV1alpha1();
  auto logger = std::make_shared<RecordingLogger>();
  // The real cloud transport takes the place of LoopbackClient here, so this test also covers how
  // it converts headers and adds the token.
  auto client = std::make_shared<CloudHttpClient>(std::make_shared<cloud::HttpTransport>(),
                                                  std::make_shared<FixedToken>());
  auto s = NewService(core::Context::Background(),
                      {WithEndpoint(server_.Url("/v1alpha1")), WithHTTPClient(client), WithLogger(logger)});
  ASSERT_TRUE(s.ok());
  server_.Answer(200, R"({"model":"FA_STORAGE_7"})", "application/json", {{"x-request-trace", "t-42"}});
  auto got = Get(**s);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Model, "FA_STORAGE_7");
  // Response headers reach the record under their canonical names.
  EXPECT_EQ(got->ServerResponse.Header["X-Request-Trace"], std::vector<std::string>{"t-42"});
  EXPECT_EQ(got->ServerResponse.Header["Content-Type"], std::vector<std::string>{"application/json"});
  const Seen seen = server_.seen().back();
  EXPECT_EQ(seen.target, std::string("/v1alpha1/") + kName + kQuery);
  // The server received the token, yet the loop below finds it in no record: the request is logged
  // before the transport adds it.
  EXPECT_EQ(seen.headers.find("Authorization")->second, "Bearer tok-1");
  EXPECT_EQ(seen.headers.find("User-Agent")->second, "velmor-api-client/0.5");
  for (const std::string& record : logger->records) EXPECT_THAT(record, Not(HasSubstr("tok-1")));
}

TEST(NewServiceTest, ResolvesTheBasePath) {
  const struct {
    std::vector<ClientOption> options;
    const char* base_path;
  } cases[] = {
      {{WithEndpoint("https://dev.example.test/v1alpha1")}, "https://dev.example.test/v1alpha1"},
      {{}, "https://rezezaappliance.velmorapis.com/"},
      {{WithEndpoint("other.example.test")}, "https://other.example.test/"},
      {{WithUniverseDomain("example.test")}, "https://rezezaappliance.example.test/"},
  };
  for (const auto& c : cases) {
    std::vector<ClientOption> options = c.options;
    options.push_back(WithHTTPClient(std::make_shared<LoopbackClient>()));
    auto s = NewService(core::Context::Background(), options);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->BasePath, c.base_path);
    EXPECT_NE((*s)->Projects->Locations->Appliances->Credentials, nullptr);
    // The nested services point back to their Service. It is held by unique_ptr, so moving the
    // pointer leaves the object, and these links, in place.
    EXPECT_EQ(&(*s)->Projects->Locations->SavedAddresses->s, s->get());
  }
}

TEST(NewServiceTest, ATransportFailureIsReturnedUnchanged) {
  const core::Error failure = core::New("no credentials");
  ClientSettings seen;
  // No client option is given below, so NewService() asks this operation for one. `scoped` is
  // declared after the variables its lambda refers to and is therefore destroyed before them.
  auto scoped = AuthorizedClientOp().ScopedReplace([&](const core::Context&, const ClientSettings& settings) {
    seen = settings;
    return core::Result<std::shared_ptr<HttpClient>>(failure);
  });
  auto s = NewService(core::Context::Background(), {WithScopes({"custom"})});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), failure);
  // The given scopes stand alone; no default scope is added to them.
  EXPECT_EQ(seen.scopes, std::vector<std::string>{"custom"});
  EXPECT_TRUE(seen.new_auth);
}

// In the last case the query, the fragment and the final "c" are dropped, then ".." removes "b",
// which leaves "/a/" before the template. The braces stay unescaped so that the name can be
// expanded into them afterwards.
TEST(RequestUrlTest, ResolvesReferencesByTheRfcRules) {
  const struct {
    const char* base;
    const char* want;
  } cases[] = {
      {"https://h/v1alpha1", "https://h/v1alpha1/{+name}"},
      {"https://h/", "https://h/v1alpha1/{+name}"},
      {"https://h", "https://h/v1alpha1/{+name}"},
      {"https://h/a/b/../c?q=1#f", "https://h/a/v1alpha1/{+name}"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveReference(c.base, kGetPathTemplate), c.want) << c.base;
}

// "?" and "#" are escaped although the RFC counts them as reserved, since in a path they would end
// it. Escaping works byte by byte with upper-case digits, so the two bytes C3 A9 of one character
// become "%C3%A9".
TEST(RequestUrlTest, ReservedExpansionKeepsReservedCharactersAndEscapesEveryOtherByte) {
  const struct {
    const char* value;
    const char* want;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"!$&'()*+,;=", "!$&'()*+,;="},
      {"a/b:c@d[e]", "a/b:c@d[e]"},
      {"a b", "a%20b"},
      {"?#%", "%3F%23%25"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\xc3\xa9\x7f\x01", "%C3%A9%7F%01"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandReserved(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace goclient_v1alpha1
