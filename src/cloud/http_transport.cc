// libcurl transfers for the REST clients.
#include "cloud/http_transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>

#include "base/hooks/check_points.h"
#include "base/hooks/protocol_tag.h"
#include "core/format.h"
#include "util/status/status.h"

namespace cloud {
namespace {

// State one transfer's callbacks share.
struct Transfer {
  const core::Context* ctx;
  core::Context tagged;  // carries the protocol tag for the next new socket
  std::string body;
  core::Error dial_refusal;
};

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

int AbortWhenContextEnds(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

std::string AddressText(const curl_sockaddr& a) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (a.family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.addr);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return core::Sprintf("%s:%d", ip, ntohs(in->sin_port));
  }
  if (a.family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return core::Sprintf("[%s]:%d", ip, ntohs(in6->sin6_port));
  }
  return "";
}

// Every connection attempt passes the dial check before its socket exists.
curl_socket_t OpenCheckedSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view network = address->family == AF_INET6 ? "tcp6" : "tcp";
  if (core::Error refused = hooks::CheckDial(network, AddressText(*address))) {
    transfer->dial_refusal = refused;
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype, address->protocol);
}

// A new connection carries the protocol tag of the request's context.
int TagSocket(void* user, curl_socket_t fd, curlsocktype) {
  hooks::ApplyProtocolTag(static_cast<Transfer*>(user)->tagged, fd);
  return CURL_SOCKOPT_OK;
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

bool ParseUrl(const std::string& url, UrlParts& parts) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
  if (ok) {
    parts.scheme = scheme;
    parts.host = host;
  }
  curl_free(scheme);
  curl_free(host);
  return ok;
}

void SetCertificateAuthorities(CURL* curl) {
  const char* bundle = std::getenv("SSL_CERT_FILE");
  if (bundle == nullptr || *bundle == '\0') bundle = std::getenv("CURL_CA_BUNDLE");
  if (bundle != nullptr && *bundle != '\0') curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (dir != nullptr && *dir != '\0') curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
}

// A header line must stay one line: no CR, LF or NUL from outside text.
bool SafeHeaderText(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

using CurlHeaders = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

CurlHeaders BuildHeaders(const HttpRequest& request) {
  CurlHeaders list(nullptr, &curl_slist_free_all);
  // An empty "Expect:" stops libcurl from waiting for "100 Continue".
  list.reset(curl_slist_append(list.release(), "Expect:"));
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    list.reset(curl_slist_append(list.release(), line.c_str()));
  }
  return list;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  in_addr v4{};
  std::string text(host);
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

HttpTransport::HttpTransport() : curl_(curl_easy_init()) {}

HttpTransport::~HttpTransport() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

core::Result<HttpResponse> HttpTransport::Send(const core::Context& ctx, const HttpRequest& request) {
  UrlParts url;
  if (!ParseUrl(request.url, url)) {
    return status::Error(status::kInvalidArgument, core::Sprintf("malformed request URL %q", request.url));
  }
  bool https = url.scheme == "https";
  if (!https && !(url.scheme == "http" && (request.allow_plain_http || IsLoopbackHost(url.host)))) {
    return status::Error(
        status::kInvalidArgument,
        core::Sprintf("refusing %q: only https is allowed to a host that is not loopback", request.url));
  }
  for (const auto& [name, value] : request.headers) {
    if (!SafeHeaderText(name) || !SafeHeaderText(value)) {
      return status::Error(status::kInvalidArgument, core::Sprintf("refusing header %q: control characters", name));
    }
  }
  if (core::Error err = ctx.Err()) return err;

  std::lock_guard lock(mu_);
  CURL* curl = static_cast<CURL*>(curl_);
  if (curl == nullptr) return status::Error(status::kInternal, "HTTP transport could not be initialised");
  // A reset keeps the open connections of the handle.
  curl_easy_reset(curl);
  int protocol = https ? hooks::kProtocolHttps : hooks::kProtocolHttp;
  Transfer transfer{&ctx, hooks::TagContextWithProtocolIDIfUnset(ctx, protocol), "", core::Error()};
  CurlHeaders headers = BuildHeaders(request);
  char detail[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  SetCertificateAuthorities(curl);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (request.has_body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &AbortWhenContextEnds);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &OpenCheckedSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &TagSocket);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);

  CURLcode rc = curl_easy_perform(curl);
  // The handle must not keep pointers into this frame.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    if (core::Error err = ctx.Err()) return err;
  }
  if (rc != CURLE_OK) {
    std::string where = core::Sprintf("%s %s", request.method, request.url);
    if (transfer.dial_refusal) return core::Errorf("%s: %w", where, transfer.dial_refusal);
    std::string reason = detail[0] != '\0' ? detail : curl_easy_strerror(rc);
    return status::Error(status::kUnavailable, core::Sprintf("%s: %s", where, reason));
  }
  HttpResponse response;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  return response;
}

void InitHttpTransport() { curl_global_init(CURL_GLOBAL_DEFAULT); }

}  // namespace cloud
