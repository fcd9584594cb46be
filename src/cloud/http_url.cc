// Parsing of request URLs and proxy settings.
#include "cloud/http_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>

#include "core/ascii.h"
#include "core/format.h"
#include "util/status/status.h"

namespace cloud {
namespace {

constexpr int kDefaultProxyPort = 1080;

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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = HexValue(text[i + 1]);
    int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// The first of the variables that is set and not empty.
const char* FirstSetVariable(std::initializer_list<const char*> names, const char** value) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      *value = v;
      return name;
    }
  }
  return nullptr;
}

}  // namespace

std::string WithoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string HttpUrl::BareHost() const { return WithoutBrackets(host); }

std::string HttpUrl::HostHeader() const { return port == DefaultPort(scheme) ? host : HostAndPort(); }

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

std::optional<HttpProxy> ParseProxyUrl(std::string_view text) {
  text = core::TrimBlanks(text);
  size_t separator = text.find("://");
  if (separator != std::string_view::npos) {
    if (core::AsciiLower(text.substr(0, separator)) != "http") return std::nullopt;
    text.remove_prefix(separator + 3);
  }
  if (HasSpaceOrControl(text)) return std::nullopt;
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  HttpProxy proxy;
  size_t at = text.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = text.substr(0, at);
    size_t colon = userinfo.find(':');
    std::optional<std::string> user = PercentDecode(userinfo.substr(0, colon));
    std::optional<std::string> password =
        PercentDecode(colon == std::string_view::npos ? "" : userinfo.substr(colon + 1));
    if (!user || !password) return std::nullopt;
    proxy.credentials = *user + ":" + *password;
    text.remove_prefix(at + 1);
  }
  std::optional<HostPort> host = ParseHostPort(text, kDefaultProxyPort);
  if (!host) return std::nullopt;
  proxy.host = std::move(host->host);
  proxy.port = host->port;
  proxy.key = proxy.credentials + "@" + proxy.host + ":" + std::to_string(proxy.port);
  return proxy;
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host) {
  std::string name = core::AsciiLower(WithoutBrackets(host));
  while (!no_proxy.empty()) {
    size_t comma = no_proxy.find(',');
    std::string_view entry = core::TrimBlanks(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? "" : no_proxy.substr(comma + 1);
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    std::string suffix = core::AsciiLower(WithoutBrackets(entry));
    if (suffix.empty()) continue;
    if (name == suffix) return true;
    if (name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

core::Result<std::optional<HttpProxy>> ProxyFor(const HttpUrl& url) {
  const char* setting = nullptr;
  const char* variable = url.scheme == "https" ? FirstSetVariable({"https_proxy", "HTTPS_PROXY"}, &setting)
                                               : FirstSetVariable({"http_proxy"}, &setting);
  if (variable == nullptr) return std::optional<HttpProxy>();
  const char* no_proxy = nullptr;
  if (FirstSetVariable({"no_proxy", "NO_PROXY"}, &no_proxy) != nullptr && NoProxyMatches(no_proxy, url.host)) {
    return std::optional<HttpProxy>();
  }
  std::optional<HttpProxy> proxy = ParseProxyUrl(setting);
  if (!proxy) return status::Error(status::kUnavailable, core::Sprintf("malformed proxy setting in %s", variable));
  return proxy;
}

}  // namespace cloud
