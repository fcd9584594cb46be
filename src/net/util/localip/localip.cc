// The local-address cache and one resolution from the hosts file or the
// network interfaces.
#include "net/util/localip/localip.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "core/ascii.h"
#include "core/clock.h"
#include "core/format.h"
#include "core/syserror.h"

namespace localip {
namespace {

// Finds the host's own addresses and keeps them in a process-wide cache for 300 seconds. LocalIPs
// takes the cache lock and, when the list is empty or expired, runs resolveLocalIPs, which gets
// the host name, scans the hosts file line by line and turns to the network interfaces when no
// line gave an address. The host name, path and interface list come through replaceable operations
// whose defaults are the system calls here.
constexpr auto kCacheMaxAge = std::chrono::seconds(300);
// A hosts-file line longer than this ends the reading; what came before counts.
constexpr size_t kMaxLineBytes = 65536;

struct CachedState {
  // Guards both fields below and is held during a resolution.
  std::mutex mu;
  std::vector<IP> ips;  // empty until the first successful resolution
  core::Time expiry;
};

// Allocated once and not destroyed, so calls made during process exit still find a live mutex and
// list.
CachedState& cache() {
  static auto* state = new CachedState;
  return *state;
}

core::Result<std::string> osHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so the name is
  // terminated even if it was cut short.
  if (gethostname(name, sizeof name - 1) != 0) return core::PathError("hostname", "", errno);
  return std::string(name);
}

core::Result<std::vector<IP>> osInterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return core::PathError("getifaddrs", "", errno);
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
  std::vector<IP> out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // The system may list an interface without an address.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      // The address is stored in network byte order, so its four bytes can be copied as they
      // stand.
      out.emplace_back(std::string(reinterpret_cast<const char*>(&in->sin_addr), 4));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      out.emplace_back(std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16));
    }
  }
  return out;
}

// Reads one line without its line feed (and a carriage return before it).
// False at the end of the file, at a read failure or for a line longer than
// kMaxLineBytes.
bool readLine(FILE* f, std::string& line) {
  line.clear();
  int c;
  while ((c = getc(f)) != EOF && c != '\n') {
    // Tested before the append: a line of exactly 65536 bytes passes and one more byte ends the
    // reading.
    if (line.size() == kMaxLineBytes) return false;
    line.push_back(static_cast<char>(c));
  }
  // A last line without a line feed still counts, but a partial line before a read error is
  // dropped.
  if (c == EOF && (line.empty() || ferror(f))) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// The non-loopback address of a hosts-file line that names `host`, if any.
std::optional<IP> lineAddress(std::string_view line, std::string_view host) {
  line = line.substr(0, line.find('#'));
  const std::vector<std::string_view> fields = core::AsciiFields(line);
  // Field 0 is the address; the names start at field 1.
  for (size_t n = 1; n < fields.size(); ++n) {
    if (fields[n] != host) continue;
    std::optional<IP> ip = IP::Parse(fields[0]);
    if (ip && !ip->IsLoopback()) return ip;
  }
  return std::nullopt;
}

}  // namespace

core::Replaceable<core::Result<std::string>()>& HostnameOp() {
  static auto* op = new core::Replaceable<core::Result<std::string>()>(osHostname);
  return *op;
}

core::Replaceable<std::string()>& HostsPathOp() {
  static auto* op = new core::Replaceable<std::string()>([] { return std::string("/etc/hosts"); });
  return *op;
}

core::Replaceable<core::Result<std::vector<IP>>()>& InterfaceAddrsOp() {
  static auto* op = new core::Replaceable<core::Result<std::vector<IP>>()>(osInterfaceAddrs);
  return *op;
}

core::Result<std::vector<IP>> resolveLocalIPs() {
  core::Result<std::string> host = HostnameOp()();
  if (!host.ok()) return core::Errorf("error resolving local hostname: %v", host.error());
  const std::string path = HostsPathOp()();
  std::unique_ptr<FILE, decltype(&fclose)> file(fopen(path.c_str(), "re"), fclose);
  if (!file) return core::Errorf("error opening hosts file: %v", core::PathError("open", path, errno));

  std::vector<IP> out;
  std::string line;
  while (readLine(file.get(), line)) {
    if (std::optional<IP> ip = lineAddress(line, *host)) out.push_back(std::move(*ip));
  }
  if (!out.empty()) return out;

  core::Result<std::vector<IP>> addrs = InterfaceAddrsOp()();
  if (!addrs.ok()) return core::Errorf("error resolving network interface addresses: %v", addrs.error());
  for (const IP& ip : *addrs) {
    std::optional<IP> v4 = ip.To4();
    if (v4 && ip.IsGlobalUnicast()) out.push_back(std::move(*v4));
  }
  return out;
}

std::vector<IP> LocalIPs() {
  CachedState& c = cache();
  // Concurrent callers wait for one refresh. The replaceable operations must not call LocalIPs,
  // since the mutex is not recursive.
  std::lock_guard lock(c.mu);
  // At exactly 300 seconds the list is still served. A successful but empty result is not reused,
  // because emptiness alone forces a new resolution.
  if (c.ips.empty() || core::Now() > c.expiry) {
    core::Result<std::vector<IP>> fresh = resolveLocalIPs();
    // The old list and expiry stay untouched, so the next call finds them expired and retries.
    if (!fresh.ok()) {
      const std::string text = core::Sprintf("error resolving local IPs: %v\n", fresh.error());
      fputs(text.c_str(), stderr);
      return {};
    }
    c.ips = std::move(*fresh);
    c.expiry = core::Now() + kCacheMaxAge;
  }
  return c.ips;
}

void ResetCacheForTest() {
  CachedState& c = cache();
  std::lock_guard lock(c.mu);
  c.ips.clear();
  c.expiry = core::Time();
}

}  // namespace localip
