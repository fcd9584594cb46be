// Where a run's requests go, and whether in clear: the hosted token service is
// the one host off this machine that plain HTTP reaches; the token endpoint
// (for either kind of credentials file), the REST services and the appliance
// API get plain HTTP only on loopback, and neither a redirect nor a proxy
// leads a request elsewhere in clear. The hosts off this machine are reached
// through a recording proxy on loopback, so the transport decides on the
// real host names, and the dial check refuses every address off this
// machine, so nothing leaves it whatever the code under test does.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/default_credentials.h"
#include "cloud/http_transport_test_support.h"
#include "cloud/http_url.h"
#include "cloud/iam.h"
#include "cloud/resourcemanager.h"
#include "cloud/serviceusage.h"
#include "cloud/storage.h"
#include "cloud/storagetransfer.h"
#include "cloud/test_dial_check.h"
#include "cloud/test_rsa_key.h"
#include "cloud/test_server.h"
#include "core/format.h"
#include "core/scoped_env.h"
#include "core/temp_dir.h"
#include "qrfe/api/goclient_v1alpha1/cloud_http_client.h"
#include "util/status/classify.h"

namespace cloud {
namespace {

using core::ScopedEnv;
using testing::RawServer;
using testing::ReadRequest;
using testing::SendAll;
using testing::TestDialCheck;
using testing::TestServer;

constexpr char kMetadataTokenTarget[] = "/computeMetadata/v1/instance/service-accounts/default/token";
constexpr char kTokenAnswer[] = R"({"access_token":"route-token","expires_in":3600})";
// An address off this machine (a documentation network): only ever named.
constexpr char kRemoteProxy[] = "http://192.0.2.10:3128";

std::string HttpAnswer(std::string_view body) {
  return core::Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s", body.size(), body);
}

// An HTTP proxy on loopback that keeps the first line of every request it is
// given. It opens no tunnel (a CONNECT is refused with 403), so nothing
// passes it; a request in absolute form (plain HTTP) is answered with a token.
class RecordingProxy {
 public:
  std::string url() const { return server_.base(); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The whole of the requests, for the tests that look past the first line.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve(int fd) {
    while (std::optional<std::string> request = ReadRequest(fd)) {
      {
        std::lock_guard lock(mu_);
        lines_.push_back(request->substr(0, request->find("\r\n")));
        requests_.push_back(*request);
      }
      if (request->starts_with("CONNECT ")) {
        SendAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      SendAll(fd, HttpAnswer(kTokenAnswer));
    }
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> requests_;
  RawServer server_{[this](int fd, int) { Serve(fd); }};
};

bool IsLoopbackAddress(std::string_view address) {
  return address.starts_with("127.") || address.starts_with("[::1]:");
}

// The environment of a user who set nothing: no credentials file (HOME holds
// none), every proxy variable pointing at the recording proxy, loopback
// reached directly. Every address dialled is kept; those off this machine are
// refused.
class RouteTest : public ::testing::Test {
 protected:
  std::vector<std::string> dialled() {
    std::lock_guard lock(mu_);
    return dialled_;
  }

  core::Context ctx_ = core::Context::Background();
  core::TempDir home_{"route-home"};
  RecordingProxy proxy_;
  ScopedEnv home_env_{"HOME", home_.path().c_str()};
  ScopedEnv credentials_env_{"VELMOR_APPLICATION_CREDENTIALS", nullptr};
  ScopedEnv http_proxy_{"http_proxy", proxy_.url().c_str()};
  ScopedEnv https_proxy_{"https_proxy", proxy_.url().c_str()};
  ScopedEnv upper_https_proxy_{"HTTPS_PROXY", nullptr};
  ScopedEnv all_proxy_{"all_proxy", nullptr};
  ScopedEnv upper_all_proxy_{"ALL_PROXY", nullptr};
  ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  ScopedEnv upper_no_proxy_{"NO_PROXY", nullptr};
  std::mutex mu_;
  std::vector<std::string> dialled_;
  core::Replaceable<testing::DialFn>::Scoped dial_ = TestDialCheck().ScopedReplace(
      [this](std::string_view, std::string_view address) -> core::Error {
        std::lock_guard lock(mu_);
        dialled_.emplace_back(address);
        if (IsLoopbackAddress(address)) return core::Error();
        return core::New("the test reaches nothing off this machine");
      });
  // The defaults of a run, as if no variable were set.
  Endpoints defaults_ = Endpoints::FromEnvironment([](const char*) -> const char* { return nullptr; });
};

enum class FileKind { kNone, kUser, kKey };

// A credentials file of `kind` naming `token_uri` (when not empty).
Json CredentialsOf(FileKind kind, const std::string& token_uri) {
  Json file;
  if (kind == FileKind::kUser) {
    file = {{"type", "authorized_user"},
            {"client_id", "route-client"},
            {"client_secret", "route-secret"},
            {"refresh_token", "route-refresh"}};
  } else {
    file = {{"type", "service_account"},
            {"client_email", "route@p.iam.example"},
            {"private_key", testing::TestRsaKeyPem()},
            {"private_key_id", "k1"}};
  }
  if (!token_uri.empty()) file["token_uri"] = token_uri;
  return file;
}

// The token sources of a run: which host each asks, and over what. A CONNECT
// is TLS to that host (the proxy refuses it, so the fetch fails there); a
// request in absolute form is plain HTTP to that host; a refusal is made
// before anything is dialled.
TEST_F(RouteTest, TokenServicesAreReachedOverPlainHttpOnlyWhereAllowed) {
  TestServer loopback_token;
  loopback_token.set_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_content(kTokenAnswer, "application/json");
  });
  const std::string metadata_get =
      std::string("GET http://metadata.velmor.internal") + kMetadataTokenTarget + " HTTP/1.1";
  const std::string tls_to_token_endpoint = "CONNECT oauth2.velmorapis.com:443 HTTP/1.1";
  const std::string refused_plain =
      "generic::invalid_argument: refusing \"http://oauth.example/token\": only https is allowed to a host that is "
      "not loopback";
  const std::string refused_tunnel = "proxy answered CONNECT with status 403";
  struct Case {
    const char* name;
    FileKind file;
    std::string token_uri;       // in the file; empty: none
    std::string token_endpoint;  // empty: the default
    std::string metadata;        // empty: the default
    std::vector<std::string> proxied;
    std::string error;  // a part of the fetch's error; empty: a token
    bool at_loopback = false;
    std::string dialled_directly = "";  // with no proxy set: the address dialled (and refused here)
  } cases[] = {
      {"nothing set: the hosted token service, in clear at its own name", FileKind::kNone, "", "", "",
       {metadata_get}, ""},
      {"the hosted token service at a link-local address", FileKind::kNone, "", "", "http://169.254.169.254",
       {std::string("GET http://169.254.169.254") + kMetadataTokenTarget + " HTTP/1.1"}, ""},
      {"the hosted token service at a link-local address, no proxy", FileKind::kNone, "", "",
       "http://169.254.169.254", {}, "dial tcp: the test reaches nothing off this machine", false,
       "169.254.169.254:80"},
      {"user credentials: TLS to the default token endpoint", FileKind::kUser, "", "", "",
       {tls_to_token_endpoint}, refused_tunnel},
      {"user credentials naming a plain token_uri", FileKind::kUser, "http://tokens.elsewhere.example/token", "",
       "", {tls_to_token_endpoint}, refused_tunnel},
      {"user credentials naming an https token_uri", FileKind::kUser, "https://tokens.elsewhere.example/token", "",
       "", {tls_to_token_endpoint}, refused_tunnel},
      {"key: TLS to the default token endpoint", FileKind::kKey, "", "", "", {tls_to_token_endpoint},
       refused_tunnel},
      {"key naming a plain token_uri", FileKind::kKey, "http://tokens.elsewhere.example/token", "", "",
       {tls_to_token_endpoint}, refused_tunnel},
      {"key naming an https token_uri", FileKind::kKey, "https://tokens.elsewhere.example/token", "", "",
       {tls_to_token_endpoint}, refused_tunnel},
      {"user credentials, token endpoint in clear off this machine", FileKind::kUser, "",
       "http://oauth.example/token", "", {}, refused_plain},
      {"key, token endpoint in clear off this machine", FileKind::kKey, "", "http://oauth.example/token", "", {},
       refused_plain},
      {"user credentials, token endpoint in clear on loopback", FileKind::kUser, "https://tokens.elsewhere.example/t",
       loopback_token.base() + "/token", "", {}, "", true},
      {"key, token endpoint in clear on loopback", FileKind::kKey, "https://tokens.elsewhere.example/t",
       loopback_token.base() + "/token", "", {}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t proxied_before = proxy_.lines().size();
    const size_t loopback_before = loopback_token.requests().size();
    const size_t dialled_before = dialled().size();
    const bool direct = !c.dialled_directly.empty();
    const ScopedEnv no_http_proxy("http_proxy", direct ? nullptr : proxy_.url().c_str());
    Endpoints endpoints = defaults_;
    if (!c.token_endpoint.empty()) endpoints.token = c.token_endpoint;
    if (!c.metadata.empty()) endpoints.metadata = c.metadata;
    const core::TempDir dir("route-credentials");
    if (c.file != FileKind::kNone) {
      endpoints.credentials_file = dir.File("credentials.json");
      std::ofstream(endpoints.credentials_file) << CredentialsOf(c.file, c.token_uri).dump();
    }
    auto tokens = FindDefaultCredentials(endpoints, {}, std::make_shared<HttpTransport>());
    ASSERT_TRUE(tokens.ok()) << tokens.error().Message();
    auto token = (*tokens)->Fetch(ctx_);
    if (c.error.empty()) {
      ASSERT_TRUE(token.ok()) << token.error().Message();
      EXPECT_EQ(token->access_token.Reveal(), "route-token");
    } else {
      ASSERT_FALSE(token.ok());
      EXPECT_NE(token.error().Message().find(c.error), std::string::npos) << token.error().Message();
    }
    const std::vector<std::string> lines = proxy_.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(proxied_before), lines.end()), c.proxied);
    EXPECT_EQ(loopback_token.requests().size(), loopback_before + (c.at_loopback ? 1 : 0));
    if (direct) {
      const std::vector<std::string> now = dialled();
      EXPECT_EQ(std::vector<std::string>(now.begin() + static_cast<long>(dialled_before), now.end()),
                std::vector<std::string>{c.dialled_directly});
    }
  }
  // The hosted service's request carries its header, and nothing else of a
  // token request crossed the proxy: no secret went out in clear.
  for (const std::string& request : proxy_.requests()) {
    if (request.starts_with("GET ")) {
      EXPECT_NE(request.find("\r\nMetadata-Flavor: Velmor\r\n"), std::string::npos);
    }
    for (const char* secret : {"route-secret", "route-refresh", "assertion="}) {
      EXPECT_EQ(request.find(secret), std::string::npos) << secret << " in " << request;
    }
  }
}

// One request of each REST client and of the appliance API client, at
// `endpoint`; the error, if any.
using ClientCall = std::function<core::Error(const core::Context&, const std::string& endpoint)>;

class FixedRouteTokens : public TokenSource {
 public:
  core::Result<Token> Fetch(const core::Context&) override {
    return Token{AccessToken("route-token"), core::Now() + std::chrono::hours(1)};
  }
};

ClientOptions RouteClientOptions(const std::string& endpoint) {
  ClientOptions options;
  options.endpoint = endpoint;
  options.token_source = std::make_shared<FixedRouteTokens>();
  return options;
}

// The clients' requests: TLS to each default address; plain HTTP refused off
// this machine before anything is dialled, and sent on loopback.
TEST_F(RouteTest, ServicesAreReachedOverPlainHttpOnlyOnLoopback) {
  const struct Client {
    const char* name;
    std::string default_endpoint;  // empty: the setup command's table
    ClientCall call;
  } clients[] = {
      {"service usage", defaults_.service_usage,
       [](const core::Context& ctx, const std::string& endpoint) {
         auto su = serviceusage::Service::New(RouteClientOptions(endpoint));
         return su.ok() ? su->Enable(ctx, "p", "a.example").error() : su.error();
       }},
      {"storage", defaults_.storage,
       [](const core::Context& ctx, const std::string& endpoint) {
         auto vcs = storage::Client::New(RouteClientOptions(endpoint));
         return vcs.ok() ? vcs->ListBuckets(ctx, "p").error() : vcs.error();
       }},
      {"iam", defaults_.iam,
       [](const core::Context& ctx, const std::string& endpoint) {
         auto is = iam::Service::New(RouteClientOptions(endpoint));
         return is.ok() ? is->GetServiceAccount(ctx, "-", "a@p.example").error() : is.error();
       }},
      {"resource manager", defaults_.resource_manager,
       [](const core::Context& ctx, const std::string& endpoint) {
         auto cs = resourcemanager::Service::New(RouteClientOptions(endpoint));
         return cs.ok() ? cs->GetIamPolicy(ctx, "p", 3).error() : cs.error();
       }},
      {"storage transfer", defaults_.storage_transfer,
       [](const core::Context& ctx, const std::string& endpoint) {
         auto sts = storagetransfer::Service::New(RouteClientOptions(endpoint));
         return sts.ok() ? sts->GetServiceAgent(ctx, "p").error() : sts.error();
       }},
      {"appliance API", "",
       [](const core::Context& ctx, const std::string& endpoint) {
         goclient_v1alpha1::CloudHttpClient client(std::make_shared<HttpTransport>(),
                                                   std::make_shared<FixedRouteTokens>());
         return client.Send(ctx, {"GET", endpoint + "/projects/p/locations/l/appliances/a", {}}).error();
       }},
  };
  TestServer loopback;
  loopback.set_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"name":"n","email":"a@p.example","etag":"e","accountEmail":"a@p.example"})",
                    "application/json");
  });
  for (const Client& client : clients) {
    SCOPED_TRACE(client.name);
    if (!client.default_endpoint.empty()) {
      // The default address: TLS to its own host (the proxy refuses the tunnel).
      const size_t before = proxy_.lines().size();
      const core::Error err = client.call(ctx_, client.default_endpoint);
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find("proxy answered CONNECT with status 403"), std::string::npos) << err.Message();
      const std::optional<HttpUrl> url = ParseHttpUrl(client.default_endpoint);
      ASSERT_TRUE(url.has_value());
      ASSERT_EQ(proxy_.lines().size(), before + 1);
      EXPECT_EQ(proxy_.lines().back(), "CONNECT " + url->HostAndPort() + " HTTP/1.1");
      EXPECT_EQ(url->scheme, "https");
    }
    // In clear off this machine: refused, nothing dialled.
    const size_t dialled_before = dialled().size();
    const size_t proxied_before = proxy_.lines().size();
    const core::Error refused = client.call(ctx_, "http://service.example/v1");
    ASSERT_TRUE(refused);
    EXPECT_EQ(status::ApproximateCanonicalCode(refused), status::kInvalidArgument) << refused.Message();
    EXPECT_NE(refused.Message().find("only https is allowed to a host that is not loopback"), std::string::npos)
        << refused.Message();
    EXPECT_EQ(dialled().size(), dialled_before);
    EXPECT_EQ(proxy_.lines().size(), proxied_before);
    // In clear on loopback: sent.
    const size_t served_before = loopback.requests().size();
    const core::Error err = client.call(ctx_, loopback.base() + "/v1");
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(loopback.requests().size(), served_before + 1);
  }
}

// A redirect is an answer, never followed: a request does not go on to
// another host, in clear or not.
TEST_F(RouteTest, RedirectsAreAnsweredNotFollowed) {
  TestServer other;
  const struct {
    int status;
    std::string location;
    const char* method;
  } cases[] = {
      {301, "http://elsewhere.example/token", "GET"},
      {302, "http://elsewhere.example/token", "POST"},
      {303, "https://elsewhere.example/token", "POST"},
      {307, other.base() + "/token", "POST"},
      {308, other.base() + "/token", "PUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    RawServer origin([&](int fd, int) {
      if (ReadRequest(fd)) {
        SendAll(fd, core::Sprintf("HTTP/1.1 %d Moved\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n", c.status,
                                  c.location));
      }
    });
    HttpTransport transport;
    HttpRequest request;
    request.method = c.method;
    request.url = origin.base() + "/token";
    request.has_body = std::string_view(c.method) != "GET";
    request.body = "refresh_token=route-refresh";
    const size_t proxied_before = proxy_.lines().size();
    auto answer = transport.Send(ctx_, request);
    ASSERT_TRUE(answer.ok()) << answer.error().Message();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(origin.accepted(), 1);
    EXPECT_TRUE(other.requests().empty());
    EXPECT_EQ(proxy_.lines().size(), proxied_before);
    for (const std::string& address : dialled()) EXPECT_TRUE(IsLoopbackAddress(address)) << address;
  }
}

// A proxy from the environment carries plain HTTP only when it is on this
// machine too: a request in clear to a loopback service is never handed to a
// proxy elsewhere, which would read the token. TLS may pass any proxy (the
// tunnel carries it), and so may the hosted token service's request.
TEST_F(RouteTest, APlainRequestIsNeverHandedToAProxyOffThisMachine) {
  TestServer loopback;
  const ScopedEnv remote_http_proxy("http_proxy", kRemoteProxy);
  const ScopedEnv remote_https_proxy("https_proxy", kRemoteProxy);
  const ScopedEnv proxy_everything("no_proxy", nullptr);
  const std::string remote_address = "192.0.2.10:3128";
  const struct {
    const char* name;
    std::string url;
    bool allow_plain_http;
    std::string error;  // a part of it
    bool proxy_dialled;
  } cases[] = {
      {"plain HTTP to loopback", loopback.base() + "/v1/x", false,
       "generic::invalid_argument: GET " + loopback.base() +
           "/v1/x: refusing plain HTTP through " + remote_address + ": not a loopback address",
       false},
      {"TLS through the proxy's tunnel", "https://storage.velmorapis.com/storage/v1/b", false,
       "dial tcp: the test reaches nothing off this machine", true},
      {"the hosted token service", std::string("http://metadata.velmor.internal") + kMetadataTokenTarget, true,
       "dial tcp: the test reaches nothing off this machine", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t dialled_before = dialled().size();
    HttpTransport transport;
    HttpRequest request;
    request.url = c.url;
    request.allow_plain_http = c.allow_plain_http;
    auto answer = transport.Send(ctx_, request);
    ASSERT_FALSE(answer.ok());
    EXPECT_NE(answer.error().Message().find(c.error), std::string::npos) << answer.error().Message();
    const std::vector<std::string> now = dialled();
    EXPECT_EQ(std::vector<std::string>(now.begin() + static_cast<long>(dialled_before), now.end()),
              c.proxy_dialled ? std::vector<std::string>{remote_address} : std::vector<std::string>{});
  }
  EXPECT_TRUE(loopback.requests().empty());
}

}  // namespace
}  // namespace cloud
