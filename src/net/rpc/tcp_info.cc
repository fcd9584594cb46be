// Reading TCP_INFO and TCP_CONGESTION off a connection's socket.
#include "net/rpc/tcp_info.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace rpc {
namespace {

// Queries a socket for its kernel statistics and returns them as one record. readTCPInfo
// duplicates the descriptor, reads the statistics from the duplicate, converts them with
// tcpInfoFromUnix and adds the name found by congestionOf. If only the name cannot be read, the
// record is still returned with Congestion empty.
constexpr int kLevelTCP = 6;
constexpr int kOptionInfo = 11;
constexpr int kOptionCongestion = 13;
// Stops the build where the system headers number these options differently.
static_assert(kLevelTCP == IPPROTO_TCP && kOptionInfo == TCP_INFO && kOptionCongestion == TCP_CONGESTION);

// The name of the congestion-control algorithm, NUL bytes trimmed at both ends.
std::string congestionOf(int fd) {
  char name[64] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, kLevelTCP, kOptionCongestion, name, &len) != 0) return {};
  // getsockopt has set len to the number of bytes it returned, which may include padding.
  std::string text(name, len);
  // For "cubic" followed by NUL bytes, first is 0 and the last other character is at 4, so 4 - 0 +
  // 1 = 5 characters are kept.
  const size_t first = text.find_first_not_of('\0');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of('\0') - first + 1);
}

}  // namespace

rpcstats::TCPInfo tcpInfoFromUnix(const tcp_info& k) {
  rpcstats::TCPInfo t;
  t.State = k.tcpi_state;
  t.Ca_state = k.tcpi_ca_state;
  t.Retransmits = k.tcpi_retransmits;
  t.Probes = k.tcpi_probes;
  t.Backoff = k.tcpi_backoff;
  t.Options = k.tcpi_options;
  t.Rto = k.tcpi_rto;
  t.Ato = k.tcpi_ato;
  t.Snd_mss = k.tcpi_snd_mss;
  t.Rcv_mss = k.tcpi_rcv_mss;
  t.Unacked = k.tcpi_unacked;
  t.Sacked = k.tcpi_sacked;
  t.Lost = k.tcpi_lost;
  t.Retrans = k.tcpi_retrans;
  t.Fackets = k.tcpi_fackets;
  t.Last_data_sent = k.tcpi_last_data_sent;
  t.Last_ack_sent = k.tcpi_last_ack_sent;
  t.Last_data_recv = k.tcpi_last_data_recv;
  t.Last_ack_recv = k.tcpi_last_ack_recv;
  t.Pmtu = k.tcpi_pmtu;
  t.Rcv_ssthresh = k.tcpi_rcv_ssthresh;
  t.Rtt = k.tcpi_rtt;
  t.Rttvar = k.tcpi_rttvar;
  t.Snd_ssthresh = k.tcpi_snd_ssthresh;
  t.Snd_cwnd = k.tcpi_snd_cwnd;
  t.Advmss = k.tcpi_advmss;
  t.Reordering = k.tcpi_reordering;
  t.Rcv_rtt = k.tcpi_rcv_rtt;
  t.Rcv_space = k.tcpi_rcv_space;
  t.Total_retrans = k.tcpi_total_retrans;
  return t;
}

std::optional<rpcstats::TCPInfo> readTCPInfo(rawconn::Conn& conn) {
  core::Result<rawconn::RawConn*> raw = conn.SyscallConn();
  if (!raw.ok()) return std::nullopt;
  int dup = -1;
  // dup stays -1 if the callback does not run or fcntl fails. The duplicate has its own lifetime,
  // so it can be queried after Control returns.
  if ((*raw)->Control([&](int fd) { dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }) || dup < 0) return std::nullopt;
  std::optional<rpcstats::TCPInfo> out;
  // Zeroed, so fields beyond a shorter kernel record read as 0.
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(dup, kLevelTCP, kOptionInfo, &info, &len) == 0 && len > 0) {
    out = tcpInfoFromUnix(info);
    out->Congestion = congestionOf(dup);
  }
  ::close(dup);
  return out;
}

}  // namespace rpc
