// The type-of-service byte of received packets, read from a connection's
// socket through the options of the maker's kernel, with the once-only
// warnings of the fall-backs.
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>

#include "base/log/log.h"
#include "base/log/log_init.h"
#include "core/component.h"
#include "core/syserror.h"
#include "net/base/connfd/connfd.h"
#include "net/base/netqos/netqos.h"
#include "net/base/qos/qos_schema.h"
#include "net/loadshedding/proto/request_qos_schema.h"
#include "production/machine_locality/prodhostname/labels.h"

namespace netqos {
namespace {

// The received byte at the TCP level: an integer whose low 8 bits are it.
constexpr int kTCPRecvdTOS = 1729;
// The received record (velmorTOS) at the IPv6 and IPv4 levels.
constexpr int kRecvdIPTOS = 0x1600BD76;
// The same number in decimal, so a slip in either spelling stops the build.
static_assert(kRecvdIPTOS == 369147254);

// mu covers every read and write of spent, because connections on different threads may reach the
// warnings at the same time.
struct Guards {
  std::mutex mu;
  WarningGuards spent;
};

// Built on first use and never deleted, so a thread that still reads a socket while the process
// exits finds a live mutex.
Guards& guards() {
  static auto* g = new Guards;
  return *g;
}

// True for the one caller that spends the guard.
bool spend(bool WarningGuards::*guard) {
  Guards& g = guards();
  std::lock_guard lock(g.mu);
  // The test and the set below happen under one lock, so of two threads racing for a fresh guard
  // exactly one gets true and writes the warning.
  if (g.spent.*guard) return false;
  g.spent.*guard = true;
  return true;
}

// Folds the -1 and errno convention into one return value, read directly after the call before
// anything else can overwrite errno.
int realGetsockopt(int fd, int level, int option, void* value, socklen_t* length) {
  return ::getsockopt(fd, level, option, value, length) == 0 ? 0 : errno;
}

core::Result<std::string> osHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the zeroed buffer is offered, so the name stays terminated even if the
  // system cuts it short without a terminator.
  if (gethostname(name, sizeof name - 1) != 0) return core::PathError("hostname", "", errno);
  return std::string(name);
}

// 0 or the errno value.
int getsockoptInt(int fd, int level, int option, int& out) {
  socklen_t length = sizeof out;
  return GetsockoptOp()(fd, level, option, &out, &length);
}

core::Error errnoError(int err) { return core::New(core::ErrnoText(err)); }

// A failed domain query counts as not Unix-domain, so the read goes on to the IP levels.
bool isUnixDomain(int fd) {
  int domain = 0;
  return getsockoptInt(fd, SOL_SOCKET, SO_DOMAIN, domain) == 0 && domain == AF_UNIX;
}

// Steps of the read on one descriptor; never fails.
uint8_t readReceived(int fd) {
  int value = 0;
  const int tcp_err = getsockoptInt(fd, IPPROTO_TCP, kTCPRecvdTOS, value);
  // Only the low 8 bits count: a value of 0x1F7 gives 0xF7.
  if (tcp_err == 0) return static_cast<uint8_t>(value & 0xFF);
  // A Unix-domain socket carries no IP header, so 0 is the proper answer here. Returning before
  // any spend keeps the guards fresh for a real IP socket.
  if (isUnixDomain(fd)) return 0;
  const IPVersions versions = ipVersions(fd);
  if (spend(&WarningGuards::fallbackToIPTOS)) logging::Warning("Fall-back to VELMOR_RECVD_IP_TOS");
  // Starts as the TCP-level error and is replaced by each later refusal, so the final warning
  // names the last read tried. A socket of neither IP version keeps the TCP error.
  core::Error last = errnoError(tcp_err);
  velmorTOS record;
  // IPv6 goes first; a socket that carries both versions reaches the IPv4 level only when the IPv6
  // level refuses.
  if (versions.v6) {
    core::Error err = getsockoptVelmorTOS(fd, IPPROTO_IPV6, kRecvdIPTOS, record);
    if (!err) return record.tos;
    last = err;
  }
  if (versions.v4) {
    core::Error err = getsockoptVelmorTOS(fd, IPPROTO_IP, kRecvdIPTOS, record);
    if (!err) return record.tos;
    last = err;
  }
  if (spend(&WarningGuards::notSupported)) logging::Warningf("QOS support not detected. Cannot get QOS: %v", last);
  return 0;
}

}  // namespace

core::Replaceable<GetsockoptFn>& GetsockoptOp() {
  static auto* op = new core::Replaceable<GetsockoptFn>(realGetsockopt);
  return *op;
}

core::Replaceable<core::Result<std::string>()>& HostnameOp() {
  static auto* op = new core::Replaceable<core::Result<std::string>()>(osHostname);
  return *op;
}

IPVersions ipVersions(int fd) {
  int domain = 0;
  if (getsockoptInt(fd, SOL_SOCKET, SO_DOMAIN, domain) != 0) return {};
  if (domain == AF_INET) return {.v4 = true, .v6 = false};
  if (domain != AF_INET6) return {};
  int v6only = 0;
  // When the query fails the socket is taken to carry both versions, which costs at most one extra
  // refused read.
  if (getsockoptInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, v6only) != 0) v6only = 0;
  return {.v4 = v6only == 0, .v6 = true};
}

core::Error getsockoptVelmorTOS(int fd, int level, int option, velmorTOS& out) {
  socklen_t length = sizeof out;
  const int err = GetsockoptOp()(fd, level, option, &out, &length);
  return err == 0 ? core::Error() : errnoError(err);
}

Class receivedVTOS(rawconn::Conn* conn) {
  uint8_t received = 0;
  // The function passed in returns no error of its own, so err tells that the descriptor could not
  // be reached; received then stays 0.
  core::Error err = connfd::Apply(conn, [&](int fd) {
    received = readReceived(fd);
    return core::Error();
  });
  // Shares its guard with the last warning of readReceived, so whichever comes first silences the
  // other.
  if (err && spend(&WarningGuards::notSupported)) logging::Warning(err.Message());
  return Class(received);
}

Class MaskReceived(uint8_t byte) {
  constexpr uint8_t kLLQBits = 0x14;
  // 0x37 has both bits of 0x14, so 0xF4 applies and gives 0x34; 0x1B has only 0x10 of them, so
  // 0xF0 gives 0x10.
  return Class(static_cast<uint8_t>(byte & ((byte & kLLQBits) == kLLQBits ? 0xF4 : 0xF0)));
}

Class ReceivedQOS(rawconn::Conn* conn) { return MaskReceived(receivedVTOS(conn).byte()); }

WarningGuards SpentGuards() {
  Guards& g = guards();
  std::lock_guard lock(g.mu);
  return g.spent;
}

void ResetGuardsForTest() {
  Guards& g = guards();
  std::lock_guard lock(g.mu);
  g.spent = {};
}

void spendGuardsOnCorporateHost(std::string_view hostname) {
  // Another host leaves the guards as they are; it does not make spent ones fresh.
  if (!hostname.ends_with(prodhostname::labels::kCorpHostSuffix)) return;
  Guards& g = guards();
  std::lock_guard lock(g.mu);
  g.spent = {.notSupported = true,
             .nscNotAllowed = true,
             .tosNotAllowed = true,
             .fallbackToIPTOS = true,
             .fallbackToIPv6TClass = true};
}

void InitNetqos() {
  PRENDIX_COMPONENT_INIT("net/base/netqos") {
    logging::InitLog();
    net_base::qos::InitQosSchema();
    net::loadshedding::InitRequestQosSchema();
    // Corporate workstations never see these warnings; an unreadable host name
    // counts as another host.
    if (core::Result<std::string> host = HostnameOp()(); host.ok()) spendGuardsOnCorporateHost(*host);
  };
}

}  // namespace netqos
