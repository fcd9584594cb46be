// URLs of the HTTP transport: the parts of an http/https request URL, and the
// proxy the standard environment variables choose for one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace cloud {

struct HttpUrl {
  std::string scheme;  // lower case
  std::string host;    // as written; IPv6 literals keep their brackets
  int port = 0;        // the scheme's default when the URL names none
  std::string target;  // path and query, at least "/"; never the fragment

  // The host without IPv6 brackets, as name resolution and TLS want it.
  std::string BareHost() const;
  bool IsIpv6Literal() const { return !host.empty() && host.front() == '['; }
  // "host" or "host:port" when the port is not the scheme's default.
  std::string HostHeader() const;
  // "host:port", the authority of a CONNECT request.
  std::string HostAndPort() const;
};

// "::1" for "[::1]"; other hosts as they are.
std::string WithoutBrackets(std::string_view host);

// Splits an absolute URL; nullopt for anything malformed, including userinfo
// ("user@host"), spaces or control characters anywhere, and bad ports.
std::optional<HttpUrl> ParseHttpUrl(std::string_view url);

struct HttpProxy {
  std::string host;  // IPv6 literals keep their brackets
  int port = 0;
  // "user:password" percent-decoded, sent as Basic proxy authorization; empty
  // when the proxy URL has none. Never logged.
  std::string credentials;
  std::string key;  // identifies the proxy in the connection cache
};

// The proxy for `url` from https_proxy/HTTPS_PROXY (https) or http_proxy
// (http, lower case only), unless no_proxy/NO_PROXY lists the host. nullopt:
// connect directly. A setting that cannot be parsed is an UNAVAILABLE error
// naming the variable, never its value (it may hold a password).
core::Result<std::optional<HttpProxy>> ProxyFor(const HttpUrl& url);

// Parses "[http://][user:password@]host[:port][/]"; the port defaults to 1080.
std::optional<HttpProxy> ParseProxyUrl(std::string_view text);

// True when the comma-separated `no_proxy` list names `host` (exactly or as a
// domain suffix; "*" names every host).
bool NoProxyMatches(std::string_view no_proxy, std::string_view host);

}  // namespace cloud
