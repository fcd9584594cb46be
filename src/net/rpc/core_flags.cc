// Declarations of the RPC core's flags, with their usage texts.
#include "net/rpc/core_flags.h"

#include <memory>

#include "base/flag/flag.h"
#include "base/flag/values.h"
#include "net/rpc/atomicflag/atomicflag.h"

namespace rpc {
namespace {

// Never destroyed: the flag set holds references to its members.
CoreFlags& mutableFlags() {
  // The local static is built on the first call, so a declaring step does not depend on the order
  // in which other files' statics are set up.
  static auto* flags = new CoreFlags();
  return *flags;
}

// Stores the default and declares the flag with a value of kind V bound to
// `var`.
template <typename V, typename T, typename... Kind>
void declare(T& var, const T& def, std::string_view name, std::string_view usage, const Kind&... kind) {
  // `def` has to be in `var` before the value object is bound, because flag::Var is given no
  // default of its own. The assignment also discards whatever `var` held, so a declaring step
  // belongs before the command line is parsed. T is deduced from both `var` and `def`, so the two
  // must have exactly the same type: a plain 10 for a uint64_t member would not compile.
  var = def;
  flag::Var(std::make_unique<V>(var, kind...), name, usage);
}

}  // namespace

// Hands out the very object the flags are bound to, so a reference taken early shows the parsed
// values later. The members are plain, not atomic, so they must not be read while flags are still
// being written.
const CoreFlags& Flags() { return mutableFlags(); }

// Never destroyed, like the flag values bound to them.
std::atomic<uint32_t>& zstdCompressionEnabled() {
  // The word starts at 0 and becomes 1 when declareCompressionSwitches() stores the default, so a
  // reader that comes before that step sees zstd as off.
  static auto* word = new std::atomic<uint32_t>(0);
  return *word;
}
std::atomic<uint32_t>& brotliCompressionEnabled() {
  static auto* word = new std::atomic<uint32_t>(0);
  return *word;
}
std::atomic<uint32_t>& kruffleCompressionEnabled() {
  static auto* word = new std::atomic<uint32_t>(0);
  return *word;
}

namespace internal {

void declareProxySanityFlag() {
  CoreFlags& f = mutableFlags();
  // The default here repeats the member's initializer in CoreFlags, as do the defaults of the
  // steps below. Change the two together: code that reads Flags() before the declaring step has
  // run gets the initializer.
  flag::BoolVar(f.rillet_disable_proxy_flags_sanity_check, "rillet_disable_proxy_flags_sanity_check", false,
                "If set to true, rpc_proxy_flags sanity checking will be skipped, and users would be allowed to set "
                "both rpc_proxy_whitelist and rpc_proxy_allowlist to different values. This should be used only as "
                "a temporary measure since it exposes your service to security issues.");
}

void declarePickAttemptsFlag() {
  CoreFlags& f = mutableFlags();
  flag::IntVar(f.consistent_hashing_channel_pick_attempts, "consistent_hashing_channel_pick_attempts", 10,
               "The family of ConsistentHashing load balancing policies map each scheduling hash value to a fixed "
               "list of channels of the size given by this flag. An RPC is sent to a new distinctive channel added "
               "to this list corresponding to the RPC's scheduling hash.");
}

void declareClientFlags() {
  CoreFlags& f = mutableFlags();
  // With this off, version 1 is left out of the security versions offered for "narv": with
  // versions 1 and 2 registered, the upgrade request names "2", and with the flag on "1 2".
  flag::BoolVar(f.rpc_client_enable_narv1, "rpc_client_enable_narv1", false,
                "Enables the first generation of the NARV security protocol for RPC clients.");
  // The flag also decides the wire version in the client's upgrade request: 1.9 when it is on, 1.7
  // when it is off.
  flag::BoolVar(f.rpc_opt_in_client_connection_failure_status, "rpc_opt_in_client_connection_failure_status", true,
                "When true, RPC clients advertise support for Connection Failure Status v1.");
  flag::BoolVar(f.rpc_client_enable_interceptor_retry_fix, "rpc_client_enable_interceptor_retry_fix", true,
                "When true, the fixed retry behaviour applies to errors returned by outgoing RPC interceptors that "
                "do not use the RPC error space. See docs/ARCHITECTURE.md, \"RPC core start-up\".");
  flag::BoolVar(f.rpc_client_enable_cloud_aldune_custom_routing, "rpc_client_enable_cloud_aldune_custom_routing", false,
                "When true, custom routing logic applies to cloud Aldune targets when dialling. See "
                "docs/ARCHITECTURE.md, \"RPC core start-up\".");
}

void declareCongestionFlags() {
  CoreFlags& f = mutableFlags();
  // The threshold is a fraction, not a percentage: 0.025 stands for 2.5%.
  declare<flag::Float64Value>(
      f.rpc_compress_congestion_threshold, 0.025, "rpc_compress_congestion_threshold",
      "Loss rate threshold at which the compression logic will start compressing traffic that is by default not "
      "compressed such as intra-fabric traffic. Setting the threshold to 0.0 disables congestion monitoring. The "
      "default threshold is 2.5%");
  flag::BoolVar(f.rpc_compress_only_when_congested, "rpc_compress_only_when_congested", true,
                "Enable congestion aware compression. If this flag is enabled, compression will be used only if the "
                "network is considered congested.");
  // The explicit core::Duration passes the member's exact type, which the deduction of T needs.
  declare<flag::DurationValue>(f.rpc_compress_congestion_monitoring_interval, core::Duration(std::chrono::seconds(60)),
                               "rpc_compress_congestion_monitoring_interval",
                               "Monitoring interval duration for congestion aware compression.");
  // The literal is a uint64_t for the same reason. The trailing "uint" goes through `kind` to the
  // UintValue constructor; the other two values declared this way take nothing besides their
  // variable.
  declare<flag::UintValue>(f.rpc_compress_congestion_monitoring_window_length, uint64_t{10},
                           "rpc_compress_congestion_monitoring_window_length",
                           "Monitoring averaging window length for congestion aware compression rate calculation. "
                           "This is used to smooth out the rate.",
                           std::string("uint"));
}

void declareCompressionFlags() {
  CoreFlags& f = mutableFlags();
  flag::IntVar(f.rpc_experimental_zstd_compression_level, "rpc_experimental_zstd_compression_level", 1,
               "Level (compression strength) to use when compressing payloads with zstd. This flag is not a supported "
               "interface and may go away or stop working at any time.");
  // The number is an exponent: the default 18 gives a window of 2^18 = 262144 bytes, and each step
  // up doubles it.
  flag::IntVar(f.rpc_experimental_zstd_compression_window, "rpc_experimental_zstd_compression_window", 18,
               "Log_2 length of the zstd compression window. This flag is not a supported interface and may go away "
               "or stop working at any time.");
  flag::BoolVar(f.rpc_use_compression_format_from_description, "rpc_use_compression_format_from_description", true,
                "Use the compression format for request and response from the method description in the proto file.");
}

void declareServerFlags() {
  CoreFlags& f = mutableFlags();
  flag::BoolVar(f.rpc_opt_in_server_connection_failure_status, "rpc_opt_in_server_connection_failure_status", true,
                "When true, Server supports Connection Failure Status v1.");
  flag::IntVar(f.rpc_total_server_connection_limit, "rpc_total_server_connection_limit", -1,
               "The maximum number of total connections allowed at the server.");
  flag::BoolVar(f.rpc_disable_pelvane_for_rillet_udp_sockets, "rpc_disable_pelvane_for_rillet_udp_sockets", true,
                "Explicitly opt-out of Pelvane for Rillet UDP sockets.");
}

void declareStreamFlags() {
  CoreFlags& f = mutableFlags();
  flag::BoolVar(f.rpc_stream_disable_override_first_msg_token, "rpc_stream_disable_override_first_msg_token", true,
                "When true, bidi-streaming rpc will not override the token to 0 when sequence number is 0.");
  flag::BoolVar(f.rpc_enable_grace_mode, "rpc_enable_grace_mode", true,
                "When true, bidi-streaming will be able to use grace mode.");
  flag::BoolVar(f.rpc_server_allows_safe_client_flow_control_token_config,
                "rpc_server_allows_safe_client_flow_control_token_config", true,
                "Whether the server trusts the client's bidi streaming flow control configuration in relatively safe "
                "ways.");
  flag::BoolVar(f.rpc_stream_retry, "rpc_stream_retry", false,
                "When true, bidi-streaming rpc will be retried when 1. the stream is not fail-fast, 2. the first "
                "message is not pure control message, 3. no more than one user request is sent out(before the Rillet "
                "pops out the next sending event), 4. no response is received, 5. the previous failure is not a "
                "persistent error, and 6. the connection has not been closed.");
  flag::BoolVar(f.rpc_zorvel_client_enable_server_streaming, "rpc_zorvel_client_enable_server_streaming", true,
                "If true, the client can send empty/valid/mixed result_type legacy streaming RPC by modern API.");
  flag::BoolVar(f.rpc_server_response_marshal_error_as_server_error,
                "rpc_server_response_marshal_error_as_server_error", true,
                "If true, server response preparation errors (e.g., missing required fields) will be treated as "
                "server errors instead of app errors.");
}

void declareSubsettingFlag() {
  CoreFlags& f = mutableFlags();
  // No check of the name is passed here. It is looked up by defaultSubsetter(), so a misspelt
  // value ends the process at that point and not during parsing.
  flag::StringVar(f.rpc_subsetting_algorithm, "rpc_subsetting_algorithm", "quietmark",
                  "Subsetting algorithm for selecting RPC backends. Valid options: 'quietmark', 'deterministic'.");
}

void declareLbFeedbackFlag() {
  CoreFlags& f = mutableFlags();
  flag::BoolVar(f.rpc_enable_client_stream_lbfeedback, "rpc_enable_client_stream_lbfeedback", true,
                "Include streamQPS when calculating the WRR weight. Please contact the RPC team before enabling it.");
}

void declareCompressionSwitches() {
  // The three words must hold their defaults before the flags are bound, as in `declare`. The zero
  // stores count too: they switch a word off whatever it held, so this step has to run before
  // parsing or it would undo a value given on the command line.
  zstdCompressionEnabled().store(1);
  brotliCompressionEnabled().store(0);
  kruffleCompressionEnabled().store(0);
  // The flag is bound to the same process-wide word that zstdCompressionEnabled() returns, so a
  // new setting is seen through that function with no copying step. Being atomic, the word may be
  // read by calls while it is being set.
  flag::Var(std::make_unique<atomicflag::boolValue>(zstdCompressionEnabled()), "rpc_zstd_compression_enabled",
            "When true, zstd compression format support is advertised in channel handshake.");
  flag::Var(std::make_unique<atomicflag::boolValue>(brotliCompressionEnabled()), "rpc_brotli_compression_enabled",
            "When true, brotli compression format support is advertised in channel handshake.");
  flag::Var(std::make_unique<atomicflag::boolValue>(kruffleCompressionEnabled()), "rpc_kruffle_compression_enabled",
            "When true, kruffle compression format support is advertised in channel handshake.");
}

}  // namespace internal
}  // namespace rpc
