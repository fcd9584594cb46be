// The RPC core's own flags. Each is declared at its place in the core's
// start-up order; values are read after the command line is parsed, except
// where a start-up step reads its default.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/duration.h"

namespace rpc {

struct CoreFlags {
  bool rillet_disable_proxy_flags_sanity_check = false;
  int64_t consistent_hashing_channel_pick_attempts = 10;
  bool rpc_client_enable_narv1 = false;
  bool rpc_opt_in_client_connection_failure_status = true;
  bool rpc_client_enable_interceptor_retry_fix = true;
  bool rpc_client_enable_cloud_aldune_custom_routing = false;
  double rpc_compress_congestion_threshold = 0.025;
  bool rpc_compress_only_when_congested = true;
  core::Duration rpc_compress_congestion_monitoring_interval = std::chrono::seconds(60);
  uint64_t rpc_compress_congestion_monitoring_window_length = 10;
  int64_t rpc_experimental_zstd_compression_level = 1;
  int64_t rpc_experimental_zstd_compression_window = 18;
  bool rpc_use_compression_format_from_description = true;
  bool rpc_opt_in_server_connection_failure_status = true;
  int64_t rpc_total_server_connection_limit = -1;
  bool rpc_disable_pelvane_for_rillet_udp_sockets = true;
  bool rpc_stream_disable_override_first_msg_token = true;
  bool rpc_enable_grace_mode = true;
  bool rpc_server_allows_safe_client_flow_control_token_config = true;
  bool rpc_stream_retry = false;
  bool rpc_zorvel_client_enable_server_streaming = true;
  bool rpc_server_response_marshal_error_as_server_error = true;
  std::string rpc_subsetting_algorithm = "quietmark";
  bool rpc_enable_client_stream_lbfeedback = true;
};

// The most bytes a peer may make this side hold for one frame: the frame's
// header and data parts together, and a compressed payload decoded. The
// writer's own ceiling (2 GiB) would let a few peers take all memory. A
// frame above it fails its connection before any of it is buffered:
//   "rpc: peer's %d-byte frame exceeds the limit of %d bytes"
// and a payload decoding past it fails its call:
//   "rpc: decompressed payload exceeds its limit of %d bytes"
inline constexpr int64_t maxPeerMessageSize = int64_t{64} << 20;

// The flags' variables (the flag set writes them while parsing).
const CoreFlags& Flags();

// rpc_zstd_compression_enabled (on), rpc_brotli_compression_enabled and
// rpc_kruffle_compression_enabled (off): the payload formats advertised in
// the channel handshake, read atomically on the call path (0 or 1).
std::atomic<uint32_t>& zstdCompressionEnabled();
std::atomic<uint32_t>& brotliCompressionEnabled();
std::atomic<uint32_t>& kruffleCompressionEnabled();

namespace internal {
// The declaring steps of the core's start-up, in their order.
void declareProxySanityFlag();
void declarePickAttemptsFlag();
void declareClientFlags();
void declareCongestionFlags();
void declareCompressionFlags();
void declareServerFlags();
void declareStreamFlags();
void declareSubsettingFlag();
void declareLbFeedbackFlag();
void declareCompressionSwitches();
}  // namespace internal

}  // namespace rpc
