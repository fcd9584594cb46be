// Sockets and TLS of the HTTP transport on OpenSSL, non-blocking throughout so
// that the context can end any step.
#include "cloud/http_connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/hooks/check_points.h"
#include "base/hooks/protocol_tag.h"
#include "core/format.h"
#include "util/status/status.h"

namespace cloud {
namespace {

// How long one wait sleeps before it looks at the context again.
constexpr int kPollSliceMillis = 50;
// The largest piece handed to SSL_write at once (it takes an int).
constexpr size_t kMaxTlsWrite = 1 << 20;

// Failures of the socket and TLS calls in this file are wrapped here; errors of the context and of
// the dial check are handed on as they came.
core::Error Unavailable(std::string_view reason) { return status::Error(status::kUnavailable, reason); }

// EINTR is included because an interrupted call has only to be made again, just like one that
// found the socket not ready.
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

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

// Accepts bare addresses only: "::1" is a literal, "[::1]" is not.
bool IsIpLiteral(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Takes the oldest entry off the thread's OpenSSL error queue. Callers clear the queue before the
// work they report on, or an earlier failure would be named instead.
std::string OpenSslReason() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown TLS failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The socket under TLS is driven by our own BIO: it sends with MSG_NOSIGNAL,
// so a peer that went away never raises SIGPIPE in the process.
int SocketBioWrite(BIO* bio, const char* data, int size) {
  // Flags left from an earlier call would make a real failure look like one worth retrying.
  BIO_clear_retry_flags(bio);
  ssize_t n = send(*static_cast<int*>(BIO_get_data(bio)), data, static_cast<size_t>(size), MSG_NOSIGNAL);
  // SSL_get_error turns this flag into SSL_ERROR_WANT_WRITE, on which AfterTlsCall polls the
  // socket.
  if (n < 0 && WouldBlock(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int SocketBioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = recv(*static_cast<int*>(BIO_get_data(bio)), data, static_cast<size_t>(size), 0);
  if (n < 0 && WouldBlock(errno)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// OpenSSL flushes its write BIO during the handshake and takes an answer of zero as failure.
// Nothing is buffered here, so a flush succeeds at once.
long SocketBioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// The method table is built once and shared by all connections; it is kept for the life of the
// process because live BIOs point to it.
const BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nosigpipe socket");
    BIO_meth_set_write(m, &SocketBioWrite);
    BIO_meth_set_read(m, &SocketBioRead);
    BIO_meth_set_ctrl(m, &SocketBioControl);
    return m;
  }();
  return method;
}

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// The caller owns the returned context. On failure it is freed here.
core::Result<SSL_CTX*> NewTlsContext(const std::string& file, const std::string& dir) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Unavailable("TLS setup failed: " + OpenSslReason());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // This makes the handshake check the certificate chain; the match against the host is set per
  // connection in StartTls.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A peer that closes without close_notify ends the stream; bodies framed by
  // length or chunks still notice a cut.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Only when neither location is named do the system defaults apply. An empty one of the two is
  // passed as null, which OpenSSL takes as not given.
  bool loaded = file.empty() && dir.empty() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                                            : SSL_CTX_load_verify_locations(ctx, file.empty() ? nullptr : file.c_str(),
                                                                            dir.empty() ? nullptr : dir.c_str()) == 1;
  if (!loaded) {
    std::string reason = OpenSslReason();
    SSL_CTX_free(ctx);
    return Unavailable(core::Sprintf("could not load the trusted certificates (%q, %q): %s", file, dir, reason));
  }
  return ctx;
}

}  // namespace

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

core::Result<SSL_CTX*> TlsConfig::Get(bool& changed) {
  std::string file = EnvOrEmpty("SSL_CERT_FILE");
  if (file.empty()) file = EnvOrEmpty("CURL_CA_BUNDLE");
  std::string dir = EnvOrEmpty("SSL_CERT_DIR");
  // The newline keeps the two parts distinct, so that "a" with "b" does not compare equal to "ab"
  // with nothing.
  std::string trust = file + '\n' + dir;
  changed = false;
  // The variables' text is compared, not the files: new contents under the same path keep the
  // current context.
  if (ctx_ != nullptr && trust == trust_) return ctx_;
  ERR_clear_error();
  core::Result<SSL_CTX*> made = NewTlsContext(file, dir);
  // Returns before any member is touched, so after a failure the old context stays in place and
  // the next call tries again.
  if (!made.ok()) return made.error();
  // Contexts are reference counted and each SSL holds its own reference, so connections already
  // open under the old one keep working.
  SSL_CTX_free(ctx_);
  // Stays false for the first context, since no connection can have been made under an earlier
  // one.
  changed = ctx_ != nullptr;
  ctx_ = *made;
  trust_ = std::move(trust);
  return ctx_;
}

// The order matters: the shutdown sends through the BIO, which uses `fd_`, so the descriptor is
// closed last. SSL_free also frees the BIO. Clearing the queue keeps errors of this teardown from
// being blamed on the thread's next TLS call.
HttpConnection::~HttpConnection() {
  if (ssl_ != nullptr) {
    SSL_shutdown(ssl_);  // one try at close_notify, never waited for
    SSL_free(ssl_);
    ERR_clear_error();
  }
  close(fd_);
}

core::Result<std::unique_ptr<HttpConnection>> HttpConnection::Dial(const core::Context& ctx,
                                                                   const core::Context& tagged, const std::string& host,
                                                                   int port, core::Error& refusal) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return Unavailable(core::Sprintf("could not resolve host %q: %s", host, gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
  // This text remains if no socket is ever tried, for instance when the dial check refuses each
  // address; `refusal` then holds the cause.
  std::string reason = core::Sprintf("no address of %q to connect to", host);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    std::string address = AddressText(a->ai_addr);
    // The check sees the resolved address that is connected to below. The name is not looked up
    // again in between, so the two cannot differ.
    if (core::Error refused = hooks::CheckDial(a->ai_family == AF_INET6 ? "tcp6" : "tcp", address)) {
      // A later refusal replaces an earlier one, and the value stays set even if another address
      // then connects, so it does not by itself mean that Dial failed.
      refusal = refused;
      continue;
    }
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      reason = core::Sprintf("socket for %s: %s", address, std::strerror(errno));
      continue;
    }
    // Owns the descriptor from here on, so each early return or move to the next address closes
    // it.
    std::unique_ptr<HttpConnection> connection(new HttpConnection(fd));
    hooks::ApplyProtocolTag(tagged, fd);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int error = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
      // An error here ends the whole dial instead of moving on to the next address: an ended
      // context would stop that attempt as well.
      if (core::Error err = connection->WaitFor(ctx, POLLOUT)) return err;
      socklen_t size = sizeof error;
      // A socket also becomes writable when its connect fails. SO_ERROR replaces EINPROGRESS with
      // the outcome, 0 for success.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    }
    if (error == 0) return connection;
    reason = core::Sprintf("connect to %s: %s", address, std::strerror(error));
  }
  return Unavailable(reason);
}

// Comes after Dial and before any data. Once `ssl_` is set, writes and reads go through TLS. After
// a failure the destructor frees what was made.
core::Error HttpConnection::StartTls(const core::Context& ctx, SSL_CTX* tls, const std::string& host) {
  ERR_clear_error();
  ssl_ = SSL_new(tls);
  if (ssl_ == nullptr) return Unavailable("TLS setup failed: " + OpenSslReason());
  BIO* bio = BIO_new(SocketBioMethod());
  if (bio == nullptr) return Unavailable("TLS setup failed: " + OpenSslReason());
  // The BIO keeps a pointer to the member, so the connection must stay at one address; it cannot
  // be copied and lives behind a unique_ptr.
  BIO_set_data(bio, &fd_);
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  // Hands the BIO over to `ssl_`. Given the same one for both directions, it takes a single
  // reference, so the BIO must not be freed separately.
  SSL_set_bio(ssl_, bio, bio);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  if (IsIpLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // Refuses certificate names with a wildcard inside a label, such as "f*.example.com";
    // "*.example.com" still matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    SSL_set_tlsext_host_name(ssl_, host.c_str());
  }
  SSL_set_connect_state(ssl_);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int result = SSL_connect(ssl_);
    if (result == 1) return core::Error();
    core::Error err = AfterTlsCall(ctx, result, "TLS handshake");
    // No error means the socket became ready, so the handshake goes on where it stopped.
    if (!err) continue;
    // Once the context has ended, its error must not be replaced by a certificate verdict.
    if (ctx.Err()) return err;
    // A rejected certificate surfaces only as a general handshake failure; the verdict gives the
    // actual reason, such as an expired certificate.
    long verdict = SSL_get_verify_result(ssl_);
    if (verdict != X509_V_OK) {
      return Unavailable(
          core::Sprintf("TLS certificate could not be verified: %s", X509_verify_cert_error_string(verdict)));
    }
    return err;
  }
}

// Drops from `data` what has been accepted and loops until nothing is left. After an error, part
// of the data may already have been sent.
core::Error HttpConnection::WriteAll(const core::Context& ctx, std::string_view data) {
  while (!data.empty()) {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      errno = 0;
      // OpenSSL wants an unfinished write repeated with the same buffer and length. `data` moves
      // only after success, so the next pass computes the same arguments. 2.5 MiB goes out as 1, 1
      // and 0.5 MiB.
      int result = SSL_write(ssl_, data.data(), static_cast<int>(std::min(data.size(), kMaxTlsWrite)));
      if (result > 0) {
        data.remove_prefix(static_cast<size_t>(result));
      } else if (core::Error err = AfterTlsCall(ctx, result, "write")) {
        return err;
      }
      continue;
    }
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (!WouldBlock(errno)) {
      return Unavailable(core::Sprintf("write: %s", std::strerror(errno)));
    } else if (core::Error err = WaitFor(ctx, POLLOUT)) {
      return err;
    }
  }
  return core::Error();
}

// Returns as soon as some bytes are there, which may be fewer than `size`. `size` must not be
// zero, as a result of 0 means the end of the stream.
core::Result<size_t> HttpConnection::ReadSome(const core::Context& ctx, char* buffer, size_t size) {
  for (;;) {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      errno = 0;
      int result = SSL_read(ssl_, buffer, static_cast<int>(std::min(size, kMaxTlsWrite)));
      if (result > 0) return static_cast<size_t>(result);
      // Has to be tested before AfterTlsCall, which reports the peer's orderly close as an error;
      // for a read it is the normal end.
      if (SSL_get_error(ssl_, result) == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (core::Error err = AfterTlsCall(ctx, result, "read")) return err;
      continue;
    }
    ssize_t n = recv(fd_, buffer, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (!WouldBlock(errno)) return Unavailable(core::Sprintf("read: %s", std::strerror(errno)));
    if (core::Error err = WaitFor(ctx, POLLIN)) return err;
  }
}

// A poll with no timeout must find nothing at all: hang-ups and socket errors are reported unasked
// and also give false. SSL_pending covers bytes OpenSSL has already taken off the socket, which
// poll cannot see.
bool HttpConnection::IdleAndOpen() const {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) == 0 && (ssl_ == nullptr || SSL_pending(ssl_) == 0);
}

core::Error HttpConnection::WaitFor(const core::Context& ctx, short events) const {
  for (;;) {
    // Checked before each slice, so a context that ends during a wait is noticed within about 50
    // ms, and one that has already ended fails even if the socket is ready.
    if (core::Error err = ctx.Err()) return err;
    pollfd p{fd_, events, 0};
    int ready = poll(&p, 1, kPollSliceMillis);
    // Readiness includes hang-ups and errors; the caller's next socket call then reports them.
    if (ready > 0) return core::Error();
    if (ready < 0 && errno != EINTR) return Unavailable(core::Sprintf("poll: %s", std::strerror(errno)));
  }
}

// Must directly follow the TLS call: SSL_get_error looks at the thread's error queue, and the
// message below uses errno. That is why callers reset both beforehand. The wait follows what
// OpenSSL asks for, not the kind of call, since a write may need to read first and the reverse.
core::Error HttpConnection::AfterTlsCall(const core::Context& ctx, int result, std::string_view what) {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return WaitFor(ctx, POLLIN);
    case SSL_ERROR_WANT_WRITE:
      return WaitFor(ctx, POLLOUT);
    case SSL_ERROR_ZERO_RETURN:
      return Unavailable(core::Sprintf("%s: connection closed by the peer", what));
    case SSL_ERROR_SYSCALL:
      // With an empty queue errno is the only source; zero there means the connection ended
      // without a system error. Otherwise the queued reason is reported below.
      if (ERR_peek_error() == 0) {
        return Unavailable(core::Sprintf("%s: %s", what, errno != 0 ? std::strerror(errno) : "connection closed"));
      }
      [[fallthrough]];
    default:
      return Unavailable(core::Sprintf("%s: %s", what, OpenSslReason()));
  }
}

}  // namespace cloud
