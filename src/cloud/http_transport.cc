// HTTP exchanges of the REST clients through libcurl (loaded on the first
// request): checks of the request, libcurl's settings for it, the dial check
// and protocol tag on every new socket, limits on what the server sends, and
// the translation of libcurl's failures into our errors.
#include "cloud/http_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/hooks/check_points.h"
#include "base/hooks/protocol_tag.h"
#include "cloud/http_curl.h"
#include "cloud/http_url.h"
#include "cloud/tls_trust.h"
#include "core/ascii.h"
#include "core/env.h"
#include "core/format.h"
#include "util/status/status.h"

namespace cloud {
namespace {

// How long one wait for the sockets sleeps before it looks at the context again.
constexpr int kPollSliceMillis = 50;
// Connect time-out, name lookup included; libcurl's own default, set so that
// it holds whatever the library's default becomes.
constexpr long kConnectTimeoutSeconds = 300;
// Handles (each with its own connections) one transport keeps for later requests.
constexpr size_t kMaxIdleHandles = 4;
constexpr size_t kMaxHeaderSectionBytes = 64 * 1024;
constexpr size_t kMaxLengthDigits = 18;

// A header line must stay one line: no CR, LF or NUL from outside text.
bool SafeHeaderText(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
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

// Methods that may be sent again when a reused connection turns out closed.
bool IsIdempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"}) {
    if (method == m) return true;
  }
  return false;
}

bool IsIpLiteral(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

std::string AddressText(const sockaddr* address) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return core::Sprintf("[%s]:%d", ip, ntohs(in6->sin6_port));
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
  return core::Sprintf("%s:%d", ip, ntohs(in->sin_port));
}

// 127.0.0.0/8 and ::1, also written as an IPv4-mapped IPv6 address.
bool IsLoopbackAddress(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family != AF_INET6) return false;
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

std::string BodyTooLarge(size_t limit) { return core::Sprintf("response body exceeds the limit of %d bytes", limit); }

// The trust of one setting, read once: the file's certificates and
// revocation lists, and the directory looked up by each context.
struct Trust {
  X509_STORE* file = nullptr;  // never handed to libcurl, read only once filled
  std::string dir;
};

// What one transfer hands to libcurl's callbacks and collects from them.
struct Transfer {
  const core::Context* tagged = nullptr;  // carries the protocol tag for the first new socket
  bool idempotent = true;
  int attempts = 0;          // times the request was about to be sent
  core::Error refusal;       // the dial check's, when it refused an address
  std::string dialled;       // the last address a socket was opened for
  // Plain HTTP that only loopback may carry: a proxy elsewhere would read it.
  bool loopback_only = false;
  std::string refused_plain;  // the address refused for that reason
  std::string reason;        // why a callback stopped the transfer
  bool chunked = false;      // the final response's body comes in chunks
  bool head_done = false;    // the final response's header section was read
  bool in_final_head = false;
  size_t header_bytes = 0;   // of every response head, interim ones and trailers included
  size_t body_limit = 0;     // the most the final response's body may hold
  std::string content_length;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  char error[CURL_ERROR_SIZE] = {};
  // The trust copied into each new TLS context, when the transport read it.
  const CurlOpenSsl* openssl = nullptr;
  const Trust* trust = nullptr;
};

// Checks one header line of the response and keeps it. Returns the reason
// to stop the transfer, or empty.
std::string TakeHeaderLine(Transfer& t, std::string_view line) {
  if (t.head_done) return "";  // a trailer after a chunked body: dropped
  if (line.starts_with("HTTP/")) {
    // A new head: an interim response's headers are dropped.
    t.headers.clear();
    t.content_length.clear();
    t.chunked = false;
    size_t space = line.find(' ');
    std::string_view code = space == std::string_view::npos ? "" : line.substr(space + 1, 3);
    t.in_final_head = !(AllDigits(code) && code.front() == '1');
    return "";
  }
  if (line.empty()) {
    t.head_done = t.in_final_head;
    return "";
  }
  if (line.front() == ' ' || line.front() == '\t') return "folded header line in the response";
  size_t colon = line.find(':');
  std::string_view name = line.substr(0, colon);
  if (colon == std::string_view::npos || name.empty() || name.find_first_of(" \t") != std::string_view::npos) {
    return "malformed header line in the response";
  }
  std::string_view value = core::TrimBlanks(line.substr(colon + 1));
  if (core::EqualsIgnoringAsciiCase(name, "Content-Length")) {
    // One length, however often repeated: a response that names two is refused.
    std::string all = t.content_length.empty() ? std::string(value) : t.content_length + ", " + std::string(value);
    std::string_view rest = all;
    std::string_view first;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view one = core::TrimBlanks(rest.substr(0, comma));
      if (!AllDigits(one) || one.size() > kMaxLengthDigits || (!first.empty() && one != first)) {
        return core::Sprintf("invalid Content-Length %q in the response", all);
      }
      first = one;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (std::stoull(std::string(first)) > t.body_limit) return BodyTooLarge(t.body_limit);
    t.content_length = std::move(all);
  }
  if (core::EqualsIgnoringAsciiCase(name, "Transfer-Encoding")) t.chunked = true;
  t.headers.emplace_back(std::string(name), std::string(value));
  return "";
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t total = size * count;
  t.header_bytes += total;
  if (t.header_bytes > kMaxHeaderSectionBytes) {
    t.reason = core::Sprintf("response header section exceeds the limit of %d bytes", kMaxHeaderSectionBytes);
    return 0;
  }
  std::string_view line(data, total);
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  t.reason = TakeHeaderLine(t, line);
  return t.reason.empty() ? total : 0;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t total = size * count;
  if (t.body.size() + total > t.body_limit) {
    t.reason = BodyTooLarge(t.body_limit);
    return 0;
  }
  t.body.append(data, total);
  return total;
}

// Every new socket, the proxy's included: plain HTTP only to loopback (a
// proxy from the environment may be elsewhere), the dial check, then the
// protocol tag. A refusal ends this address; libcurl tries the next.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  t.dialled = AddressText(&address->addr);
  if (t.loopback_only && !IsLoopbackAddress(&address->addr)) {
    t.refused_plain = t.dialled;
    return CURL_SOCKET_BAD;
  }
  if (core::Error refused = hooks::CheckDial(address->family == AF_INET6 ? "tcp6" : "tcp", t.dialled)) {
    t.refusal = refused;
    return CURL_SOCKET_BAD;
  }
  int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd >= 0) hooks::ApplyProtocolTag(*t.tagged, fd);
  return fd;
}

// Called before each attempt to send the request. libcurl sends a request
// again on a fresh connection when a reused one closed without answering;
// the server may have acted on the first copy, so a request that is not
// idempotent is not sent a second time.
int OnBeforeRequest(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  if (++t.attempts > 1 && !t.idempotent) {
    t.reason = "the connection closed before any answer, and the request is not sent twice";
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Called with each new TLS context of the transfer: fills the context's own
// store with the kept trust, as libcurl would fill it from the file and the
// directory, with the flags libcurl sets on its stores (issuers in the store
// tried first; a certificate in the store is an anchor even when it is not
// self-signed).
CURLcode OnSslContext(CURL*, void* context, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const CurlOpenSsl& ssl = *t.openssl;
  X509_STORE* store = ssl.context_store(static_cast<SSL_CTX*>(context));
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  const auto* objects = reinterpret_cast<const OPENSSL_STACK*>(ssl.store_objects(t.trust->file));
  const int count = ssl.stack_size(objects);
  for (int i = 0; i < count; ++i) {
    auto* object = static_cast<X509_OBJECT*>(ssl.stack_value(objects, i));
    int added = 1;
    if (ssl.object_type(object) == X509_LU_X509) added = ssl.store_add_cert(store, ssl.object_certificate(object));
    if (ssl.object_type(object) == X509_LU_CRL) added = ssl.store_add_crl(store, ssl.object_crl(object));
    if (added != 1) return CURLE_SSL_CACERT_BADFILE;
  }
  if (!t.trust->dir.empty() && ssl.store_load_path(store, t.trust->dir.c_str()) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  ssl.store_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return CURLE_OK;
}

// The trust of each setting (file and directory), read once a process.
// libcurl keeps a store it read for later connections only when no trust
// directory is set, and the system's default sets one, so each new TLS
// connection parsed the whole bundle again (about 20 ms of CPU for the
// system's 145 certificates). Copying the parsed certificates into a
// connection's store costs a small part of that.
class TrustCache {
 public:
  // Each certificate caches what it reads of its extensions the first time
  // a verification asks, writing into the certificate; the connections of
  // many threads share these certificates, so the caches are filled here,
  // before any of them can see the store.
  static void FillExtensionCaches(const CurlOpenSsl& ssl, X509_STORE* store) {
    const auto* objects = reinterpret_cast<const OPENSSL_STACK*>(ssl.store_objects(store));
    const int count = ssl.stack_size(objects);
    for (int i = 0; i < count; ++i) {
      auto* object = static_cast<X509_OBJECT*>(ssl.stack_value(objects, i));
      if (ssl.object_type(object) == X509_LU_X509) ssl.check_purpose(ssl.object_certificate(object), -1, 0);
    }
  }


  // The trust of `file` and `dir` (either may be empty), read on first use;
  // null with `reason` (libcurl's words) when it cannot be read, which is
  // not kept: a later request reads it again.
  const Trust* Get(const CurlOpenSsl& ssl, const std::string& file, const std::string& dir, std::string& reason) {
    std::lock_guard lock(mu_);
    auto found = kept_.find({file, dir});
    if (found != kept_.end()) return &found->second;
    X509_STORE* store = ssl.store_new();
    if (store == nullptr) {
      reason = "out of memory";
      return nullptr;
    }
    if (!file.empty() && ssl.store_load_file(store, file.c_str()) != 1) {
      reason = "error setting certificate file: " + file;
    } else if (!dir.empty() && ssl.store_load_path(store, dir.c_str()) != 1) {
      reason = "error setting certificate path: " + dir;
    }
    if (!reason.empty()) {
      ssl.store_free(store);
      return nullptr;
    }
    FillExtensionCaches(ssl, store);
    return &kept_.emplace(std::make_pair(file, dir), Trust{store, dir}).first->second;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Trust> kept_;  // never freed
};

TrustCache& trustCache() {
  static auto* cache = new TrustCache;
  return *cache;
}

// Whether libcurl may take an HTTPS proxy from the environment: its TLS
// context would be filled too, and a proxy is trusted by libcurl's defaults,
// not by the transport's settings.
bool MayUseHttpsProxy() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const std::string value = core::Getenv(name);
    if (value.size() >= 8 && core::EqualsIgnoringAsciiCase(std::string_view(value).substr(0, 8), "https://")) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Outside the anonymous namespace: HttpTransport::State holds these.
namespace transport_internal {

// One libcurl handle with the multi handle that drives it (and keeps its
// connections).
struct Handle {
  explicit Handle(const CurlLibrary& curl) : curl(curl), easy(curl.easy_init()), multi(curl.multi_init()) {}
  ~Handle() {
    if (multi != nullptr) curl.multi_cleanup(multi);
    if (easy != nullptr) curl.easy_cleanup(easy);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  const CurlLibrary& curl;
  CURL* easy;
  CURLM* multi;
};

}  // namespace transport_internal

namespace {

using transport_internal::Handle;

// The options of one transfer, the first failure kept. (curl_off_t is long
// here, so sizes go through the long overload.)
static_assert(std::is_same_v<curl_off_t, long>);

class Options {
 public:
  Options(const CurlLibrary& curl, CURL* easy) : curl_(curl), easy_(easy) {}

  void Set(CURLoption option, long value) { Keep(curl_.easy_setopt(easy_, option, value)); }
  void Set(CURLoption option, const char* value) { Keep(curl_.easy_setopt(easy_, option, value)); }
  void Set(CURLoption option, void* value) { Keep(curl_.easy_setopt(easy_, option, value)); }
  void Set(CURLoption option, curl_slist* value) { Keep(curl_.easy_setopt(easy_, option, value)); }
  template <typename R, typename... A>
  void Set(CURLoption option, R (*callback)(A...)) {
    Keep(curl_.easy_setopt(easy_, option, callback));
  }

  void SetIfKnown(CURLoption option, long value) {
    CURLcode rc = curl_.easy_setopt(easy_, option, value);
    if (rc != CURLE_UNKNOWN_OPTION) Keep(rc);
  }

  CURLcode first_failure() const { return failure_; }

 private:
  void Keep(CURLcode rc) {
    if (failure_ == CURLE_OK) failure_ = rc;
  }

  const CurlLibrary& curl_;
  CURL* easy_;
  CURLcode failure_ = CURLE_OK;
};

// The request's headers as libcurl takes them, with libcurl's own additions
// that the request did not ask for switched off.
curl_slist* CurlHeaderList(const CurlLibrary& curl, const HttpRequest& request) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    // "Name:" alone would remove a header; "Name;" sends it empty.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl.slist_append(list, line.c_str());
  }
  list = curl.slist_append(list, "Accept:");
  list = curl.slist_append(list, "Expect:");
  if (request.has_body && !HasHeader(request, "Content-Type")) list = curl.slist_append(list, "Content-Type:");
  return list;
}

void SetUp(Options& o, const HttpRequest& request, const RequestLimits& limits, Transfer& t, curl_slist* headers) {
  o.Set(CURLOPT_URL, request.url.c_str());
  o.Set(CURLOPT_PROTOCOLS_STR, "http,https");
  o.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  o.Set(CURLOPT_NOSIGNAL, 1L);
  // A name lookup still running is not waited for when the context ends
  // (libcurl 7.87 and later; older ones wait for it).
  o.SetIfKnown(CURLOPT_QUICK_EXIT, 1L);
  o.Set(CURLOPT_ERRORBUFFER, static_cast<void*>(t.error));
  o.Set(CURLOPT_HTTPHEADER, headers);
  o.Set(CURLOPT_HTTP_CONTENT_DECODING, 0L);  // the body as sent
  o.Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.method == "HEAD") {
    o.Set(CURLOPT_NOBODY, 1L);
  } else if (request.has_body) {
    o.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    o.Set(CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") o.Set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    o.Set(CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") o.Set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (AsksToClose(request)) o.Set(CURLOPT_FORBID_REUSE, 1L);

  // TLS 1.2 or later, the peer's certificate and name always verified; trust
  // from SSL_CERT_FILE (else CURL_CA_BUNDLE) and SSL_CERT_DIR, else the system's.
  o.Set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  o.Set(CURLOPT_SSL_VERIFYPEER, 1L);
  o.Set(CURLOPT_SSL_VERIFYHOST, 2L);
  const TrustLocations trust = ConfiguredTrust();
  if (!trust.file.empty() || !trust.dir.empty()) {
    o.Set(CURLOPT_CAINFO, trust.file.empty() ? nullptr : trust.file.c_str());  // libcurl copies the text
    o.Set(CURLOPT_CAPATH, trust.dir.empty() ? nullptr : trust.dir.c_str());
  }

  o.Set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // The whole request, connection included, ends at its deadline; a transfer
  // that moves less than a byte a second for the stall limit fails earlier: a
  // server that accepts and then sends nothing does not hold a run.
  o.Set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.deadline.count()));
  o.Set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  o.Set(CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>((limits.stall.count() + 999) / 1000)));

  void* user = &t;
  o.Set(CURLOPT_HEADERFUNCTION, &OnHeader);
  o.Set(CURLOPT_HEADERDATA, user);
  o.Set(CURLOPT_WRITEFUNCTION, &OnBody);
  o.Set(CURLOPT_WRITEDATA, user);
  o.Set(CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  o.Set(CURLOPT_OPENSOCKETDATA, user);
  o.Set(CURLOPT_PREREQFUNCTION, &OnBeforeRequest);
  o.Set(CURLOPT_PREREQDATA, user);
}

// Drives the transfer until it ends or the context does. CURLE_OK or
// libcurl's failure; `ended` when the context ended first.
CURLcode Run(const core::Context& ctx, Handle& handle, bool& ended) {
  const CurlLibrary& curl = handle.curl;
  ended = false;
  if (curl.multi_add_handle(handle.multi, handle.easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl.multi_perform(handle.multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;  // the multi handle itself failed: out of memory or a bad handle
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl.multi_info_read(handle.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == handle.easy) result = msg->data.result;
      }
      break;
    }
    if (ctx.Err()) {
      ended = true;
      break;
    }
    curl.multi_poll(handle.multi, nullptr, 0, kPollSliceMillis, nullptr);
  }
  // Removing an unfinished transfer closes its connection.
  curl.multi_remove_handle(handle.multi, handle.easy);
  return result;
}

// Our reason for libcurl's failure `rc`.
std::string ReasonFor(CURLcode rc, const Transfer& t, const CurlLibrary& curl, CURL* easy, const HttpUrl& url) {
  std::string detail = t.error[0] != '\0' ? t.error : curl.easy_strerror(rc);
  long connect_status = 0;
  curl.easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_status);
  if (connect_status != 0 && (connect_status < 200 || connect_status > 299)) {
    return core::Sprintf("proxy answered CONNECT with status %d", connect_status);
  }
  switch (rc) {
    case CURLE_COULDNT_CONNECT: {
      long os_error = 0;
      curl.easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
      return core::Sprintf("connect to %s: %s", t.dialled.empty() ? url.HostAndPort() : t.dialled,
                           os_error != 0 ? std::strerror(static_cast<int>(os_error)) : detail);
    }
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verdict = X509_V_OK;
      curl.easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verdict);
      // The chain verified but the name did not: libcurl checks the name
      // itself and leaves no specific verdict.
      if (verdict == X509_V_OK || verdict == X509_V_ERR_UNSPECIFIED) {
        verdict = IsIpLiteral(url.BareHost()) ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH;
      }
      return core::Sprintf("TLS certificate could not be verified: %s (%s)", X509_verify_cert_error_string(verdict),
                           detail);
    }
    case CURLE_SSL_CACERT_BADFILE:
      return core::Sprintf("could not load the trusted certificates: %s", detail);
    case CURLE_PARTIAL_FILE:
      return "connection closed before the response was complete (" + detail + ")";
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The URL's scheme was checked before: this is an answer that is not HTTP/1.x.
      if (t.attempts > 0) return "malformed status line in the response (" + detail + ")";
      return detail;
    case CURLE_RECV_ERROR:
      if (t.chunked) return "malformed chunked body in the response (" + detail + ")";
      return detail;
    case CURLE_FILESIZE_EXCEEDED:
      return BodyTooLarge(t.body_limit);
    case CURLE_OPERATION_TIMEDOUT:
      return "timed out: " + detail;
    default:
      return detail;
  }
}

}  // namespace

// Idle handles, so that later requests reuse their connections. Concurrent
// requests each take their own handle.
struct HttpTransport::State {
  std::unique_ptr<Handle> Take(const CurlLibrary& curl) {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        std::unique_ptr<Handle> handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    auto handle = std::make_unique<Handle>(curl);
    if (handle->easy == nullptr || handle->multi == nullptr) return nullptr;
    return handle;
  }

  // Clears the settings of the last transfer (they point into it) and keeps the handle.
  void Keep(std::unique_ptr<Handle> handle) {
    handle->curl.easy_reset(handle->easy);
    std::lock_guard lock(mu);
    if (idle.size() == kMaxIdleHandles) idle.erase(idle.begin());
    idle.push_back(std::move(handle));
  }

  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> idle;  // most recently used last
};

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  in_addr v4{};
  std::string text(host);
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

HttpTransport::HttpTransport() : HttpTransport(DefaultRequestLimits()) {}

HttpTransport::HttpTransport(RequestLimits limits) : limits_(limits), state_(std::make_unique<State>()) {}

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
  core::Result<const CurlLibrary*> loaded = LoadCurlLibrary();
  if (!loaded.ok()) return core::Errorf("%s: %w", where, loaded.error());
  const CurlLibrary& curl = **loaded;
  std::unique_ptr<Handle> handle = state_->Take(curl);
  if (handle == nullptr) return status::Error(status::kUnavailable, where + ": libcurl could not make a handle");

  core::Context tagged =
      hooks::TagContextWithProtocolIDIfUnset(ctx, https ? hooks::kProtocolHttps : hooks::kProtocolHttp);
  Transfer t;
  t.tagged = &tagged;
  t.idempotent = IsIdempotent(request.method);
  t.loopback_only = !https && !request.allow_plain_http;
  t.body_limit = limits_.body_bytes;
  curl_slist* headers = CurlHeaderList(curl, request);
  Options options(curl, handle->easy);
  SetUp(options, request, limits_, t, headers);
  if (https && curl.openssl != nullptr && !MayUseHttpsProxy()) {
    // The same trust as libcurl would read for each connection, read once.
    core::Result<TrustLocations> trust = TlsTrust();
    std::string reason = trust.ok() ? "" : trust.error().Message();
    t.trust = trust.ok() ? trustCache().Get(*curl.openssl, trust->file, trust->dir, reason) : nullptr;
    if (t.trust == nullptr) {
      curl.slist_free_all(headers);
      state_->Keep(std::move(handle));
      return status::Error(status::kUnavailable,
                           core::Sprintf("%s: could not load the trusted certificates: %s", where, reason));
    }
    t.openssl = curl.openssl;
    // libcurl reads nothing itself and keeps no store of its own, which it
    // would put in place of the one filled here. With no file named, libcurl
    // can no longer tell one trust setting's TLS sessions from another's, so
    // none is resumed: every connection verifies its server.
    options.Set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    options.Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    options.SetIfKnown(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    options.Set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    options.Set(CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    options.Set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&t));
  }
  CURLcode rc = options.first_failure();
  bool ended = false;
  if (rc == CURLE_OK) rc = Run(ctx, *handle, ended);
  curl.slist_free_all(headers);
  if (options.first_failure() != CURLE_OK) {
    return status::Error(status::kUnavailable, core::Sprintf("%s: libcurl refused a setting: %s", where,
                                                             curl.easy_strerror(options.first_failure())));
  }
  if (ended || (rc != CURLE_OK && ctx.Err())) {
    state_->Keep(std::move(handle));
    return ctx.Err();
  }
  if (rc != CURLE_OK) {
    std::string reason = ReasonFor(rc, t, curl, handle->easy, *url);
    state_->Keep(std::move(handle));
    if (!t.refused_plain.empty() && rc == CURLE_COULDNT_CONNECT) {
      return status::Error(status::kInvalidArgument,
                           core::Sprintf("%s: refusing plain HTTP through %s: not a loopback address", where,
                                         t.refused_plain));
    }
    if (t.refusal && rc == CURLE_COULDNT_CONNECT) return core::Errorf("%s: %w", where, t.refusal);
    if (!t.reason.empty()) reason = t.reason;
    return status::Error(status::kUnavailable, core::Sprintf("%s: %s", where, reason));
  }
  HttpResponse response;
  curl.easy_getinfo(handle->easy, CURLINFO_RESPONSE_CODE, &response.status);
  state_->Keep(std::move(handle));
  response.headers = std::move(t.headers);
  response.body = std::move(t.body);
  return response;
}

}  // namespace cloud
