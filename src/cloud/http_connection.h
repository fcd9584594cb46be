// One TCP connection of the HTTP transport, optionally under TLS, whose
// connect, handshake, writes and reads all end within a poll slice of the
// context ending. Not thread-safe; the transport serialises its use.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace cloud {

// The TLS settings of a transport: TLS 1.2 or later, peer verification always
// on, trust from SSL_CERT_FILE (else CURL_CA_BUNDLE) and SSL_CERT_DIR, else
// the system's default locations. Made on first https use.
class TlsConfig {
 public:
  ~TlsConfig();
  // The context for the current trust variables; made again when they change.
  // `changed` tells the caller that connections made under the old one are stale.
  core::Result<SSL_CTX*> Get(bool& changed);

 private:
  SSL_CTX* ctx_ = nullptr;
  std::string trust_;  // the trust variables ctx_ was made with
};

class HttpConnection {
 public:
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Connects to the first address of `host` (bare, no brackets) that accepts,
  // each attempt after the dial check; the socket carries the protocol tag of
  // `tagged`. A dial check's refusal is kept in `refusal`. Errors are
  // UNAVAILABLE with the reason alone, or the context's error.
  static core::Result<std::unique_ptr<HttpConnection>> Dial(const core::Context& ctx, const core::Context& tagged,
                                                            const std::string& host, int port, core::Error& refusal);

  // Runs the TLS handshake over the connection, verifying the peer as `host`
  // (bare; an IP literal is checked as an address, a name also goes as SNI).
  core::Error StartTls(const core::Context& ctx, SSL_CTX* tls, const std::string& host);

  core::Error WriteAll(const core::Context& ctx, std::string_view data);
  // Reads at most `size` bytes; 0 at the end of the stream.
  core::Result<size_t> ReadSome(const core::Context& ctx, char* buffer, size_t size);

  // False when an idle connection has data or an end of stream waiting: the
  // peer closed it (or broke the protocol) and it must not be reused.
  bool IdleAndOpen() const;

 private:
  explicit HttpConnection(int fd) : fd_(fd) {}
  // Waits until the socket is ready for `events` or the context ends.
  core::Error WaitFor(const core::Context& ctx, short events) const;
  // Drives one TLS call that answered `result`: nil to call it again once
  // WaitFor returned, the error otherwise.
  core::Error AfterTlsCall(const core::Context& ctx, int result, std::string_view what);

  int fd_;
  SSL* ssl_ = nullptr;
};

}  // namespace cloud
