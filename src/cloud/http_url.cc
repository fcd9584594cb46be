// Parsing of request URLs.
#include "cloud/http_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "core/ascii.h"

namespace cloud {
namespace {

int DefaultPort(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}

bool HasSpaceOrControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

bool ValidScheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  return std::all_of(scheme.begin(), scheme.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

bool ValidHostName(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_';
  });
}

// "1".."65535"; an absent port (`text` empty) is `fallback`.
std::optional<int> ParsePort(std::string_view text, int fallback) {
  if (text.empty()) return fallback;
  if (text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

struct HostPort {
  std::string host;
  int port = 0;
};

// "name", "1.2.3.4" or "[v6]", each with an optional ":port".
std::optional<HostPort> ParseHostPort(std::string_view authority, int default_port) {
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
      port = rest.substr(1);
    }
    in6_addr v6{};
    std::string bare(host.substr(1, host.size() - 2));
    if (inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return std::nullopt;
  } else {
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (!ValidHostName(host)) return std::nullopt;
  }
  std::optional<int> number = ParsePort(port, default_port);
  if (!number) return std::nullopt;
  return HostPort{std::string(host), *number};
}

}  // namespace

std::string WithoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string HttpUrl::BareHost() const { return WithoutBrackets(host); }

std::string HttpUrl::HostAndPort() const { return host + ":" + std::to_string(port); }

std::optional<HttpUrl> ParseHttpUrl(std::string_view url) {
  if (HasSpaceOrControl(url)) return std::nullopt;
  size_t separator = url.find("://");
  if (separator == std::string_view::npos || !ValidScheme(url.substr(0, separator))) return std::nullopt;
  HttpUrl parts;
  parts.scheme = core::AsciiLower(url.substr(0, separator));
  std::string_view rest = url.substr(separator + 3);
  rest = rest.substr(0, rest.find('#'));
  size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::optional<HostPort> host = ParseHostPort(authority, DefaultPort(parts.scheme));
  if (!host || host->port == 0) return std::nullopt;
  parts.host = std::move(host->host);
  parts.port = host->port;
  std::string_view target = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  parts.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  return parts;
}

}  // namespace cloud
