// Dialling a backend connection: the socket, the upgrade, the security
// layer's handshake and the channel options exchange, all within one socket
// deadline. A failure after the
// socket is open closes the new connection before the status goes back.
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <utility>

#include "base/envaddr/envaddr.h"
#include "base/log/log.h"
#include "core/duration.h"
#include "core/format.h"
#include "net/base/connfd/connfd.h"
#include "net/base/netqos/netqos.h"
#include "net/rpc/call_monitors.h"
#include "net/rpc/channel_options.h"
#include "net/rpc/conn.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/frame_reader.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcpsp/rpcpsp.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/security_registry.h"
#include "net/rpc/server_identity.h"
#include "net/rpc/testpoints/testpoints.h"
#include "net/rpc/upgrade.h"
#include "util/status/classify.h"
#include "security/narv/platform/uds_peer_cred.h"

namespace rpc {
namespace {

// A security step's error: kept when it already is Unreachable, else
// Unreachable with its text (a status's own message).
core::Error securityStatus(const core::Error& err) {
  if (rpcstatus::IsCode(err, rpcstatus::Unreachable)) return err;
  const std::optional<status::Status> carried = status::FromError(err).first;
  return rpcstatus::New(rpcstatus::Unreachable, carried ? carried->msg() : err.Message()).Err();
}

std::string wireVersionName(int32_t v) {
  if (RPC_WireProtocolVersion::VERSION_IsValid(v)) {
    return RPC_WireProtocolVersion::VERSION_Name(static_cast<RPC_WireProtocolVersion::VERSION>(v));
  }
  return std::to_string(v);
}

// Clears the socket's deadline when the dial returns, whatever the outcome.
struct deadlineClearer {
  netSocket* s;
  ~deadlineClearer() { s->SetDeadline(std::nullopt); }
};

// Shows the wire connection being dialled to the backend connection's close
// until the dial returns. Refused (nothing shown) once the close began.
class dialShown {
 public:
  dialShown(netAddrConn& nc, const std::shared_ptr<conn>& c) : nc_(nc) {
    std::lock_guard held(nc_.mu);
    shown_ = !nc_.closing;
    if (shown_) nc_.dialing = c;
  }
  ~dialShown() {
    std::lock_guard held(nc_.mu);
    nc_.dialing = nullptr;
  }
  dialShown(const dialShown&) = delete;
  dialShown& operator=(const dialShown&) = delete;

  bool shown() const { return shown_; }

 private:
  netAddrConn& nc_;
  bool shown_ = false;
};

}  // namespace

std::pair<std::shared_ptr<rpc::conn>, core::Error> netAddrConn::dial() {
  ClientConn& channel = *cc;
  core::Result<std::unique_ptr<netSocket>> dialled =
      channel.dialFunc ? channel.dialFunc(protocol, addr, channel.qos)
                       : netDial(core::Context::Background(), protocol, addr);
  if (!dialled.ok()) {
    runConnectErrorHook(failedDialAddr(dialled.error()));
    return {nullptr, unreachableStatus(dialled.error())};
  }
  const core::Duration handshakeTimeout = testpoints::HandshakeTimeout(testpoints::Client18468511(), timeout);

  std::shared_ptr<rpc::conn> c = std::make_shared<rpc::conn>();
  netSocket* socket = dialled->get();
  socket->SetDeadline(core::Now() + handshakeTimeout);
  const deadlineClearer clearDeadline{socket};
  {
    connInitParams p;
    p.side = rpc::side{false};
    p.reader = std::make_unique<bufferedReader>(*socket);
    p.laddr = socket->LocalAddr();
    p.raddr = socket->RemoteAddr();
    p.fd = std::move(*dialled);
    p.tag = core::Sprintf("%s @%v", channel.addr, core::FormatDuration(core::Now() - startTime()));
    p.ai = noClientAuthInfo(p.raddr.String());
    p.qos = channel.qos;
    p.serverRequiresPackageNames = false;
    p.streamingOmbrox = false;
    p.allowFlowControl = true;
    c->init(std::move(p));
  }
  auto fail = [&c](core::Error st) -> std::pair<std::shared_ptr<rpc::conn>, core::Error> {
    c->close();
    return {nullptr, std::move(st)};
  };
  // A close from now on shuts the socket: the dial's next read or write fails.
  const dialShown shown(*this, c);
  if (!shown.shown()) return fail(statusClosing());

  const std::string mapped = securityProtocolName(security);
  const std::string wireSecurity = mapped.empty() ? security : mapped;
  if (connStatus != nullptr) connStatus->SetAddrs(c->laddr.String(), c->raddr.String());

  if (core::Error err = sendHTTPRequest(*c, wireSecurity)) return fail(unreachableStatus(err));
  auto [info, err] = readHTTPResponse(*c, *c->r, wireSecurity);
  if (err) return fail(unreachableStatus(err));
  if (const logging::Verbose v = logging::V(2)) {
    v.Infof("%v: using wire protocol %s (1.%d)", *c, wireVersionName(info.protocolVersion), info.protocolVersion);
    v.Infof("%v: using security version %d", *c, info.securityVersion);
  }
  c->wireProtocol = info.protocolVersion;
  c->effectiveQOS = netqos::ReceivedQOS(c->fd.get());

  if (!security.empty()) {
    authIO io(*c, channel.addr, "", nullptr, nullptr, false, false);
    auto [layer, initErr] = initSecurity({security, info.securityVersion}, io);
    if (initErr) return fail(securityStatus(initErr));
    c->AuthInfo = std::move(layer);
  }
  if (c->AuthInfo != nullptr) {
    // The sidecar's address is looked up only when a test set a signal; a
    // dial to the sidecar leaves the signal for the next dial.
    testpoints::testPoint18468511& point = testpoints::Client18468511();
    if (std::shared_ptr<testpoints::SignalQueue> signal = point.Chan()) {
      if (envaddr::IsEnvelopeAddress(addr)) {
        point.SetChan(std::move(signal));
      } else {
        logging::Infof("%v: waiting for the dial test point's signal", *this);
        (void)signal->Receive(core::Context::Background());
        logging::Infof("%v: the dial test point signalled", *this);
      }
    }
    if (channel.allowPSP) pspClientData = rpcpsp::NewClientData();
    bool advertisePSP = false;
    if (pspClientData != nullptr) {
      // Only the check's own answer counts: reaching the descriptor may fail.
      (void)connfd::Apply(c->fd.get(), [&](int fd) {
        auto [ok, checkErr] = pspClientData->CheckPSPRoute(fd);
        if (checkErr) {
          if (const logging::Verbose v = logging::V(2)) v.Infof("%v: CheckPSPRoute(%v) = (%v)", *this, fd, checkErr);
        } else {
          advertisePSP = ok;
        }
        return checkErr;
      });
    }
    bool advertiseUdsPassthrough = false;
    if (c->laddr.network().starts_with("unix") && protocol == "unix") {
      advertiseUdsPassthrough = platform::VerifyUdsPeerCred(*c->fd);
    }
    authIO io(*c, channel.addr, "", serverAuthorizationPolicy, secureWrapperCryptoOptions, advertisePSP,
              advertiseUdsPassthrough);
    if (core::Error hsErr = c->ClientHandshake(io)) {
      if (const logging::Verbose v = logging::V(2)) {
        v.Infof("%v: ClientHandshake(%q) = %T %v", *this, security, hsErr, hsErr);
      }
      if (hsErr == errTotalConnectionFailureStatus()) {
        if (const logging::Verbose v = logging::V(2)) {
          v.Infof("Received ConnectionFailureStatus during the auth handshake.");
        }
        channel.setConnectionFailureStatus(addr, true, c->connectionFailureStatus);
        return fail(hsErr);
      }
      return fail(securityStatus(hsErr));
    }
    {
      std::lock_guard held(channel.mu);
      channel.nextProtocol = c->NextProtocol();
    }
    if (advertisePSP) pspClientData->PSPVersion = c->RemotePeer().PSPVersion;
  }
  // A copy: the channel's close lets its balancer go, perhaps meanwhile.
  if (core::Error st = sendClientOptions(c.get(), channel.requestedFDD, channel.balancerRef().get())) return fail(st);
  if (c->wireProtocol >= RPC_WireProtocolVersion::CHANNEL_OPTIONS_HANDSHAKE) {
    if (core::Error st = awaitServerOptions(*c)) return fail(st);
  }
  return {c, {}};
}

}  // namespace rpc
