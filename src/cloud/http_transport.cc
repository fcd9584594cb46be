// HTTP/1.1 exchanges of the REST clients over our own connections: route
// (direct or through a proxy), connection reuse, and the request text.
#include "cloud/http_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <optional>

#include "base/hooks/protocol_tag.h"
#include "cloud/http_connection.h"
#include "cloud/http_response.h"
#include "cloud/http_url.h"
#include "core/ascii.h"
#include "core/format.h"
#include "util/status/classify.h"
#include "util/status/status.h"

namespace cloud {
namespace {

// Idle connections one transport keeps open for later requests.
constexpr size_t kMaxIdleConnections = 4;

core::Error Unavailable(std::string_view reason) { return status::Error(status::kUnavailable, reason); }

// The message of one of our own UNAVAILABLE errors, without its code.
std::string ReasonOf(const core::Error& err) {
  auto [st, ok] = status::FromError(err);
  return st ? st->msg() : err.Message();
}

// A header line must stay one line: no CR, LF or NUL from outside text.
bool SafeHeaderText(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool HasHeader(const HttpRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const auto& header) { return core::EqualsIgnoringAsciiCase(header.first, name); });
}

bool AsksToClose(const HttpRequest& request) {
  return std::any_of(request.headers.begin(), request.headers.end(), [](const auto& header) {
    return core::EqualsIgnoringAsciiCase(header.first, "Connection") && core::EqualsIgnoringAsciiCase(header.second, "close");
  });
}

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Where one request goes: straight to the URL's host or through a proxy.
struct Route {
  HttpUrl url;
  std::optional<HttpProxy> proxy;
  bool https = false;
  std::string key;  // connections made for equal keys are interchangeable
};

Route MakeRoute(HttpUrl url, std::optional<HttpProxy> proxy) {
  Route route{std::move(url), std::move(proxy), false, ""};
  route.https = route.url.scheme == "https";
  route.key = route.url.scheme + "://" + route.url.HostAndPort();
  if (route.proxy) route.key += " via " + route.proxy->key;
  return route;
}

std::string ProxyAuthorization(const HttpProxy& proxy) {
  return proxy.credentials.empty() ? "" : "Proxy-Authorization: Basic " + Base64(proxy.credentials) + "\r\n";
}

// The request line, headers and body as they go on the wire.
std::string RequestText(const HttpRequest& request, const Route& route) {
  bool absolute_form = route.proxy && !route.https;
  std::string target =
      absolute_form ? route.url.scheme + "://" + route.url.HostHeader() + route.url.target : route.url.target;
  std::string text = request.method + " " + target + " HTTP/1.1\r\n";
  if (!HasHeader(request, "Host")) text += "Host: " + route.url.HostHeader() + "\r\n";
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
  if (absolute_form) text += ProxyAuthorization(*route.proxy);
  if (request.has_body) text += core::Sprintf("Content-Length: %d\r\n", request.body.size());
  text += "\r\n";
  if (request.has_body) text += request.body;
  return text;
}

// Asks the proxy for a tunnel to the URL's host; TLS then runs inside it.
core::Error OpenTunnel(const core::Context& ctx, HttpConnection& connection, const Route& route) {
  std::string authority = route.url.HostAndPort();
  std::string text =
      "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" + ProxyAuthorization(*route.proxy) + "\r\n";
  if (core::Error err = connection.WriteAll(ctx, text)) return err;
  ResponseReader reader(connection);
  core::Result<ResponseHead> head = reader.ReadHead(ctx);
  if (!head.ok()) return head.error();
  if (head->status < 200 || head->status > 299) {
    return Unavailable(core::Sprintf("proxy answered CONNECT with status %d", head->status));
  }
  if (reader.HasUnreadBytes()) return Unavailable("proxy sent data after its CONNECT answer");
  return core::Error();
}

bool PeerKeepsAlive(const ResponseHead& head) {
  if (head.ListsToken("Connection", "close")) return false;
  return head.minor_version >= 1 || head.ListsToken("Connection", "keep-alive");
}

// A response, and whether its connection may carry another request.
struct Exchange {
  HttpResponse response;
  bool reusable = false;
};

// One request and its response on an open connection. `received` counts the
// response bytes that arrived, also when the exchange failed.
core::Result<Exchange> RunExchange(const core::Context& ctx, HttpConnection& connection, const HttpRequest& request,
                                   const Route& route, size_t& received) {
  received = 0;
  if (core::Error err = connection.WriteAll(ctx, RequestText(request, route))) return err;
  ResponseReader reader(connection);
  core::Result<ResponseHead> head = reader.ReadHead(ctx);
  received = reader.received();
  if (!head.ok()) return head.error();
  bool to_close = false;
  core::Result<std::string> body = reader.ReadBody(ctx, *head, request.method, to_close);
  if (!body.ok()) return body.error();
  Exchange exchange;
  exchange.reusable = !to_close && !reader.HasUnreadBytes() && PeerKeepsAlive(*head) && !AsksToClose(request);
  exchange.response.status = head->status;
  exchange.response.headers = std::move(head->headers);
  exchange.response.body = std::move(*body);
  return exchange;
}

}  // namespace

struct HttpTransport::State {
  struct Idle {
    std::string key;
    std::unique_ptr<HttpConnection> connection;
  };

  // The most recently kept open connection for `key`, if one is still open.
  std::unique_ptr<HttpConnection> TakeIdle(const std::string& key) {
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if (it->key != key) continue;
      std::unique_ptr<HttpConnection> connection = std::move(it->connection);
      idle.erase(std::next(it).base());
      if (connection->IdleAndOpen()) return connection;
      return TakeIdle(key);
    }
    return nullptr;
  }

  void KeepIdle(const std::string& key, std::unique_ptr<HttpConnection> connection) {
    if (idle.size() == kMaxIdleConnections) idle.pop_front();
    idle.push_back({key, std::move(connection)});
  }

  // A new connection for the route, through the proxy's tunnel and TLS as it
  // needs. A dial check's refusal is kept in `refusal`.
  core::Result<std::unique_ptr<HttpConnection>> Open(const core::Context& ctx, const core::Context& tagged,
                                                     const Route& route, core::Error& refusal) {
    std::string host = route.proxy ? WithoutBrackets(route.proxy->host) : route.url.BareHost();
    int port = route.proxy ? route.proxy->port : route.url.port;
    auto connection = HttpConnection::Dial(ctx, tagged, host, port, refusal);
    if (!connection.ok() || !route.https) return connection;
    if (route.proxy) {
      if (core::Error err = OpenTunnel(ctx, **connection, route)) return err;
    }
    bool trust_changed = false;
    core::Result<SSL_CTX*> settings = tls.Get(trust_changed);
    if (!settings.ok()) return settings.error();
    if (trust_changed) idle.clear();
    if (core::Error err = (*connection)->StartTls(ctx, *settings, route.url.BareHost())) return err;
    return connection;
  }

  TlsConfig tls;
  std::deque<Idle> idle;  // oldest first
};

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  in_addr v4{};
  std::string text(host);
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

HttpTransport::HttpTransport() : state_(std::make_unique<State>()) {}

HttpTransport::~HttpTransport() = default;

core::Result<HttpResponse> HttpTransport::Send(const core::Context& ctx, const HttpRequest& request) {
  std::optional<HttpUrl> url = ParseHttpUrl(request.url);
  if (!url) {
    return status::Error(status::kInvalidArgument, core::Sprintf("malformed request URL %q", request.url));
  }
  bool https = url->scheme == "https";
  if (!https && !(url->scheme == "http" && (request.allow_plain_http || IsLoopbackHost(url->host)))) {
    return status::Error(
        status::kInvalidArgument,
        core::Sprintf("refusing %q: only https is allowed to a host that is not loopback", request.url));
  }
  if (!IsToken(request.method)) {
    return status::Error(status::kInvalidArgument, core::Sprintf("refusing method %q", request.method));
  }
  for (const auto& [name, value] : request.headers) {
    if (!SafeHeaderText(name) || !SafeHeaderText(value)) {
      return status::Error(status::kInvalidArgument, core::Sprintf("refusing header %q: control characters", name));
    }
  }
  if (core::Error err = ctx.Err()) return err;

  std::string where = core::Sprintf("%s %s", request.method, request.url);
  auto proxy = ProxyFor(*url);
  if (!proxy.ok()) return status::Error(status::kUnavailable, core::Sprintf("%s: %s", where, ReasonOf(proxy.error())));
  Route route = MakeRoute(std::move(*url), std::move(*proxy));
  core::Context tagged =
      hooks::TagContextWithProtocolIDIfUnset(ctx, https ? hooks::kProtocolHttps : hooks::kProtocolHttp);

  std::lock_guard lock(mu_);
  std::unique_ptr<HttpConnection> connection = state_->TakeIdle(route.key);
  bool reused = connection != nullptr;
  core::Error refusal;
  for (;;) {
    if (!connection) {
      auto opened = state_->Open(ctx, tagged, route, refusal);
      if (!opened.ok()) {
        if (core::Error err = ctx.Err()) return err;
        if (refusal) return core::Errorf("%s: %w", where, refusal);
        return status::Error(status::kUnavailable, core::Sprintf("%s: %s", where, ReasonOf(opened.error())));
      }
      connection = std::move(*opened);
    }
    size_t received = 0;
    core::Result<Exchange> exchange = RunExchange(ctx, *connection, request, route, received);
    if (exchange.ok()) {
      if (exchange->reusable) state_->KeepIdle(route.key, std::move(connection));
      return std::move(exchange->response);
    }
    if (core::Error err = ctx.Err()) return err;
    connection.reset();
    // A kept-alive connection the server closed while idle fails before any
    // byte of the answer: the request goes again on a fresh connection.
    if (reused && received == 0) {
      reused = false;
      continue;
    }
    return status::Error(status::kUnavailable, core::Sprintf("%s: %s", where, ReasonOf(exchange.error())));
  }
}

}  // namespace cloud
