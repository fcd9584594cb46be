// The wire connection's set-up, release and names.
#include "net/rpc/conn.h"

#include <charconv>
#include <string_view>

#include "core/clock.h"
#include "base/log/log.h"
#include "core/format.h"
#include "net/rpc/bdp_estimator.h"
#include "net/rpc/frame_writer.h"
#include "net/rpc/holds.h"
#include "net/rpc/payload_compression.h"
#include "net/rpc/preallocated_headers.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcstats/connstatus.h"

namespace rpc {
namespace {

constexpr std::string_view kMonitoredNetworks[] = {"ip", "ip4", "ip6", "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"};

int portNumber(std::string_view port) {
  int n = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  return ec == std::errc() && end == port.data() + port.size() ? n : 0;
}

}  // namespace

conn::conn() = default;
// The health checker's timer reaches this connection under the checker's
// lock until it is closed; closing it takes that lock, so no check runs once
// the members it reads begin to go.
conn::~conn() { healthChecker.Close(); }

void conn::init(connInitParams p) {
  const core::Time now = core::Now();
  side = p.side;
  r = std::move(p.reader);
  fd = std::move(p.fd);
  laddr = std::move(p.laddr);
  raddr = std::move(p.raddr);
  rw = std::make_unique<connReadWriteWatcher>(*r, *fd, laddr, raddr, now);
  streamingOmbrox = p.streamingOmbrox;
  AuthInfo = std::move(p.ai);
  tag = std::move(p.tag);
  std::tie(ctx, cancelCtx) = core::WithCancel(core::Context::Background());
  sentVersion = false;
  recvSeq = -1;
  effectiveQOS = p.qos;
  serverRequiresPackageNames = p.serverRequiresPackageNames;
  allowFlowControl = p.allowFlowControl;
  maxSupportedCompressionFormat.store(highestPayloadFormat());
  const std::string& network = laddr.network();
  for (std::string_view monitored : kMonitoredNetworks) {
    if (network != monitored) continue;
    const std::string local = laddr.String();
    const std::string remote = raddr.String();
    std::string_view lhost, lport, rhost, rport;
    splitHostPort(local, lhost, lport);
    splitHostPort(remote, rhost, rport);
    netmonEntry = netmon::PortMap().Add({network, portNumber(lport), portNumber(rport), ipaddress::IP::Parse(rhost),
                                         side.server ? netmon::Mode::kServer : netmon::Mode::kClient});
    break;
  }
}

void conn::close() {
  healthChecker.Close();
  if (cancelCtx) cancelCtx();
  if (rw) rw->Close();
  holdPoint()("wire connection closes its writer");
  writerList.close();
  if (netmonEntry) netmon::PortMap().Delete(netmonEntry);
}

healthState conn::healthCheckState() {
  if (rw == nullptr) return {};
  return {rw->LastRead(), rw->LastWrite()};
}

void conn::sendHealthCheck(int32_t type) {
  if (type < 0 || type >= kRequestTypes) logging::Fatalf("rpc: unknown RPC request type for health check %v", type);
  if (side.server) rpcstats::Add(rpcstats::Global::ServerHealthChecksSent, 1);
  writeHeaderOnly(type);
}

void conn::writeHeaderOnly(int32_t type) {
  // A peer that pings and never reads would have its answers queue without
  // end: past this many unwritten frames an answer is dropped, which the
  // peer, not reading, cannot tell.
  const bool answer = type == RPC_Request::HEALTH_CHECK_RESPONSE || type == RPC_Request::BDP_PING_ACK;
  if (answer && writerList.unawaited() >= kMaxUnwrittenAnswers) return;
  messagePtr msg = msgalloc(0);
  // The writer takes a header it may change; the table's bytes are shared.
  const auto& headers = side.server ? preAllocatedResponseHeaders() : preAllocatedRequestHeaders();
  protoraw::Message header(headers[static_cast<size_t>(type)].Raw);
  writeRPCReq req;
  req.msg = msg.get();
  req.hdr = &header;
  req.earlyReturn = true;
  writeRPC(this, core::Context::Background(), req);
  msgfree(msg);
}

std::string conn::Addr() const {
  if (raddr.empty()) return "<nil>";
  const std::string text = raddr.String();
  std::string_view host, port;
  if (!splitHostPort(text, host, port)) return text;
  return std::string(host);
}

std::string conn::String() const {
  if (raddr.empty()) return "rpc.conn(nil)";
  return core::Sprintf("rpc.conn(%s, %s, %s)", side.String(), raddr.String(), tag);
}

std::string conn::protocol() {
  if (wireProtocol < RPC_WireProtocolVersion::SECURE_CHANNEL_OPTIONS) return {};
  return AuthInfo->Protocol();
}

}  // namespace rpc
