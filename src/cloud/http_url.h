// URLs of the HTTP transport: the parts of an http/https request URL, checked
// before a request goes to libcurl.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cloud {

struct HttpUrl {
  std::string scheme;  // lower case
  std::string host;    // as written; IPv6 literals keep their brackets
  int port = 0;        // the scheme's default when the URL names none
  std::string target;  // path and query, at least "/"; never the fragment

  // The host without IPv6 brackets, as name resolution and TLS want it.
  std::string BareHost() const;
  // "host:port".
  std::string HostAndPort() const;
};

// "::1" for "[::1]"; other hosts as they are.
std::string WithoutBrackets(std::string_view host);

// Splits an absolute URL; nullopt for anything malformed, including userinfo
// ("user@host"), spaces or control characters anywhere, and bad ports.
std::optional<HttpUrl> ParseHttpUrl(std::string_view url);

}  // namespace cloud
