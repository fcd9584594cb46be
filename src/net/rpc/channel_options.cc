// The channel options exchange on the client side.
#include "net/rpc/channel_options.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>

#include "base/log/log.h"
#include "core/format.h"
#include "net/base/netmon/netmon.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/conn.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/frame_reader.h"
#include "net/rpc/frame_writer.h"
#include "net/rpc/goaway.pb.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/payload_compression.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcstats/connstatus.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctypes/token_unit.h"
#include "production/dependency/rpc/outboundacl/proto/protocols.pb.h"
#include "security/rpc_restrictions/reportingreg/reportingreg.h"
#include "security/rpc_restrictions/restriction_usage_reporting.pb.h"
#include "util/status/classify.h"

namespace rpc {
namespace {

// The PSP transmit key of both option messages: never logged.
constexpr int kPspPeerTxKeyField = 21;
// The header's protocol_version: CLIENT_HANDLES_UNKNOWN_SERVER_OPTIONS.
constexpr int32_t kClientHandlesUnknownServerOptions = 3;
constexpr int32_t kHealthCheckVersion = 4;

// Prints every field, so callers must strip what may not be logged first.
std::string textOf(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::TextFormat::PrintToString(m, &out);
  return out;
}

// The text of o, from a copy without the listed fields and field 21 when
// there is anything to leave out.
template <typename Options>
std::string filteredText(const Options& o) {
  // Looks field 21 up by number through reflection, which lets one template serve both option
  // messages whatever the field is called in each.
  const google::protobuf::Reflection* refl = o.GetReflection();
  const google::protobuf::FieldDescriptor* key = o.GetDescriptor()->FindFieldByNumber(kPspPeerTxKeyField);
  const bool hasKey = key != nullptr && refl->HasField(o, key);
  // With nothing to hide the message is printed directly, which saves the copy.
  if (o.sensitive_options_size() == 0 && !hasKey) return textOf(o);
  Options copy = o;
  // Walks the list in o and not in the copy, because a listed number could be that of
  // sensitive_options itself, and clearing it would change the list during the loop. Only
  // top-level fields can be named this way.
  for (int64_t number : o.sensitive_options()) {
    // FindFieldByNumber takes an int. Without this check a number such as 4294967305 would wrap to
    // 9 in the cast and clear a field nobody listed.
    if (number < INT32_MIN || number > INT32_MAX) continue;
    const google::protobuf::FieldDescriptor* f = copy.GetDescriptor()->FindFieldByNumber(static_cast<int>(number));
    if (f != nullptr) refl->ClearField(&copy, f);
  }
  // Field 21 goes even when the sender did not list it; clearing a field that is not set does
  // nothing.
  if (key != nullptr) refl->ClearField(&copy, key);
  return textOf(copy);
}

// A type number the enum does not know is printed in decimal, since the peer may send values
// outside the generated names.
std::string typeName(int32_t type) {
  if (RPC_Request::TYPE_IsValid(type)) return RPC_Request::TYPE_Name(static_cast<RPC_Request::TYPE>(type));
  return std::to_string(type);
}

core::Error serverError(std::string_view msg) { return rpcstatus::New(rpcstatus::ServerError, msg).Err(); }

// The new form of the permission wins when both are set. Presence decides, not content: a
// permission that is set but empty gives an empty text, and "<nil>" means that neither form was
// sent.
std::string matchedPermission(const security_rpc_restrictions::PermissionUsageReport& r) {
  if (r.has_matched_permission_new()) return r.matched_permission_new().ShortDebugString();
  if (r.has_matched_permission()) return r.matched_permission().ShortDebugString();
  return "<nil>";
}

}  // namespace

std::string filterClientSensitiveOptionsStr(const RPC_ClientChannelOptions& o) { return filteredText(o); }
std::string filterServerSensitiveOptionsStr(const RPC_ServerChannelOptions& o) { return filteredText(o); }

// Fills in the connection's defaults, lets the balancer change them, stamps the sequence number
// and then writes one frame with the options as payload. The order matters: whatever is set after
// the balancer's turn cannot be overridden by it.
core::Error sendClientOptions(conn* c, core::Duration fdd, Balancer* b) {
  if (c == nullptr) return statusClosing();
  RPC_ClientChannelOptions opts;
  // Splits the delay into whole seconds and a remainder counted in nanoseconds. A delay of 2.5 s
  // gives 2 and 500000000, which add up to 2.5.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(fdd);
  RPC_FailureDetectionDelayOption* delay = opts.mutable_failure_detection_delay();
  delay->set_fdd(static_cast<double>(seconds.count()) + static_cast<double>((fdd - seconds).count()) / 1e9);
  delay->set_health_check_version(kHealthCheckVersion);
  opts.mutable_netmon_remote_label()->set_label(netmon::LocalLabel());
  opts.mutable_max_payload_format()->set_max_format(highestPayloadFormat());
  opts.mutable_client_streaming_option()->set_send_response_extensions_on_abort(true);
  // The cast gives null for a null balancer and for one that does not offer the interface; both
  // simply skip this step.
  if (auto* setter = dynamic_cast<ClientChannelOptionSetter*>(b)) setter->SetClientChannelOptions(opts);
  opts.set_sequence_number(0);
  {
    // The number is read and advanced under one lock, so two senders on the same connection cannot
    // get the same one.
    std::lock_guard held(c->mu);
    opts.set_sequence_number(c->sendSeq);
    ++c->sendSeq;
    c->sentVersion = true;
  }
  RPC_Request hdr;
  hdr.set_type(RPC_Request::CHANNEL_OPTIONS);
  hdr.set_id(0);
  hdr.set_protocol_version(kClientHandlesUnknownServerOptions);
  messagePtr m = msgalloc(0);
  // Without a security protocol the frame goes out plain. With "local_cookie_auth" it is signed
  // only, and with any other protocol it is signed and encrypted.
  if (const std::string protocol = c->protocol(); !protocol.empty()) {
    m->signed_ = true;
    m->encrypted = protocol != "local_cookie_auth";
  }
  if (const logging::Verbose v = logging::V(2)) {
    v.Infof("%v: sendClientOptions %s", *c, filterClientSensitiveOptionsStr(opts));
  }
  // The request holds plain pointers to the header, the options and the message, so all three must
  // outlive writeRPC; the message is freed only afterwards.
  writeRPCReq req;
  req.msg = m.get();
  req.hdr = &hdr;
  req.pay = &opts;
  const writeRPCResp resp = writeRPC(c, core::Context::Background(), req);
  msgfree(m);
  return resp.st;
}

// Reads exactly one frame and sorts it by type. Only a CHANNEL_OPTIONS frame with enough
// protection reaches handleServerOptions; every other outcome is an error for the caller.
core::Error netAddrConn::awaitServerOptions(rpc::conn& c) {
  RPC_Response hdr;
  readRPCReq req = startReadRPC(c, &hdr);
  auto [m, err] = rpc::finishReadRPC(c, req);
  if (err) {
    logging::Infof("%v: readRPC failed for ServerOptions: %v", *this, err);
    // Keeps the space and code of the read error and only rewrites its text to name the server, so
    // callers can still tell an unreachable server from other failures.
    const status::Status st = *rpcstatus::Default(err, rpcstatus::ServerError);
    return status::Status(st.space(), st.code(),
                          core::Sprintf("reading channel options from server %s: %v", addr, st.msg()))
        .Err();
  }
  if (const logging::Verbose v = logging::V(2)) {
    v.Infof("%v.awaitServerOptions got %s %s", *this, typeName(hdr.type()), hdr.ShortDebugString());
  }
  core::Error st;
  if (hdr.type() == RPC_Request::CONNECTION_FAILURE_STATUS) {
    if (const logging::Verbose v = logging::V(2)) {
      v.Infof("Receive ConnectionFailureStatus during the server option handshake.");
    }
    auto status = std::make_shared<ConnectionFailureStatus>();
    if (!status->ParseFromArray(m->pay.data, static_cast<int>(m->pay.size))) {
      logging::Errorf("cannot unmarshal connection failure status: %v",
                      core::New("proto: cannot parse invalid wire-format data"));
    }
    // Recorded under the server's address, so the reason outlives this connection attempt. The
    // attempt itself still fails with the ServerError below.
    cc->setConnectionFailureStatus(addr, true, std::move(status));
    st = serverError(core::Sprintf("received %s while awaiting server options", "CONNECTION_FAILURE_STATUS"));
  } else if (hdr.type() != RPC_Request::CHANNEL_OPTIONS) {
    st = serverError(core::Sprintf("received %s while awaiting server options", typeName(hdr.type())));
  } else if (!c.protocol().empty() && !m->signed_) {
    st = serverError(core::Sprintf("server %s: secure channel options unprotected", addr));
  } else {
    // The payload belongs to m, which is why m is freed only after the options have been handled.
    st = handleServerOptions(c, m->pay.text(), m->encrypted);
  }
  msgfree(m);
  return st;
}

// Applies one server options message, first to the wire connection and then to this backend
// connection. Bytes that do not parse are logged and dropped without an error, so they do not end
// the connection.
core::Error netAddrConn::handleServerOptions(rpc::conn& c, std::string_view payload, bool encrypted) {
  RPC_ServerChannelOptions o;
  if (!o.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    logging::Errorf("%v: cannot unmarshal server options: %v", *this,
                    core::New("proto: cannot parse invalid wire-format data"));
    return {};
  }
  // On a secured connection, options that list sensitive fields must arrive encrypted; a signature
  // is not enough. The check comes before any change, so a refused message leaves no trace in the
  // state.
  if (!encrypted && !c.Protocol().empty() && o.sensitive_options_size() > 0) {
    return serverError(core::Sprintf("sensitive options from server %s unencrypted", addr));
  }
  // Takes and releases c.mu itself, so it has to be called before the lock below. The label is
  // empty when the message was stale or carried none.
  const std::string label = c.recvServerOptions(o);
  bool lame = false;
  {
    // This block runs for stale messages too. A format in the message can only lower the ceiling:
    // after 2, a 4 changes nothing and a 1 gives 1. A message without a format sets
    // BriskoCompressed outright, even if the ceiling was lower.
    std::lock_guard held(c.mu);
    if (o.has_max_payload_format()) {
      const int32_t f = o.max_payload_format().max_format();
      if (f < c.maxSupportedCompressionFormat.load()) c.maxSupportedCompressionFormat.store(f);
    } else {
      c.maxSupportedCompressionFormat.store(rpctypes::BriskoCompressed);
    }
    // Reads the mode the connection now holds, not the message's field, so a stale or silent
    // message repeats the current mode.
    lame = c.serverLameduck.mode;
  }
  // The channel is told only when duck() returns true, and after c.mu has been released.
  if (duck(lame)) cc->duck(this, lame);
  if (!label.empty() && connStatus != nullptr) connStatus->SetWEXNET(label);
  return {};
}

std::string conn::recvServerOptions(const RPC_ServerChannelOptions& o) {
  if (const logging::Verbose v = logging::V(2)) {
    v.Infof("%v: recvServerOptions %s", *this, filterServerSensitiveOptionsStr(o));
  }
  std::lock_guard held(mu);
  if (o.has_sequence_number()) {
    // An equal number counts as old too, so a repeated message is not applied twice. A message
    // without a number skips this check, is applied, and leaves recvSeq alone.
    if (o.sequence_number() <= recvSeq) {
      if (const logging::Verbose v = logging::V(2)) {
        v.Infof("ignoring old server options with sequence number %d < conn.recvSeq = %d", o.sequence_number(),
                recvSeq);
      }
      return {};
    }
    recvSeq = o.sequence_number();
  }
  // Needs both the option and its field: an absent one keeps the mode, while an explicit false
  // ends lame duck.
  if (o.has_lameduck_mode() && o.lameduck_mode().has_in_lameduck()) serverLameduck.mode = o.lameduck_mode().in_lameduck();
  std::string label;
  if (!o.netmon_remote_label().label().empty()) {
    label = o.netmon_remote_label().label();
    netmon::SetRemoteLabel(netmonEntry, label);
  }
  if (o.has_failure_detection_delay()) healthChecker.SetFailureDelay(&o.failure_detection_delay());
  if (o.has_package_name_option() && o.package_name_option().has_require_package_names()) {
    serverRequiresPackageNames = o.package_name_option().require_package_names();
  }
  if (o.has_streaming_option()) allowFlowControl = o.streaming_option().server_streaming_supported();
  // Set without a presence check, unlike its neighbours: a message without the option puts the
  // layer back to the field's default.
  serverDependencyLayer = o.dependency_layer_option().dependency_layer();
  if (o.has_permission_usage_report()) {
    const security_rpc_restrictions::PermissionUsageReport& r = o.permission_usage_report();
    rpcstats::Add(rpcstats::Global::ClientPermissionUsageReports, 1);
    logging::Warningf(
        "RPC /%s.%s would have been rejected by RPC restrictions, but report_usage was enabled. More information: %s "
        "Matched permission: %v",
        r.service(), r.method(), r.context_url(), matchedPermission(r));
    // The task may run after this call has returned and o is gone, so it gets its own copies of
    // the peer and the report. The peer stays null when the connection has no AuthInfo.
    std::shared_ptr<const rpctypes::Peer> peer;
    if (AuthInfo != nullptr) peer = std::make_shared<const rpctypes::Peer>(AuthInfo->RemotePeer());
    auto report = std::make_shared<const security_rpc_restrictions::PermissionUsageReport>(r);
    startTask()([report, peer] {
      reportingreg::UsageReporter().load()->ReportRestrictionUsage(
          report.get(), production::dependency::rpc::outboundacl::PROTOCOL_RILLET, peer);
    });
  }
  sendResponseExtensionsOnAbortedStream = false;
  return label;
}

}  // namespace rpc
