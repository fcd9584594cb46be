// The binary RPC log's environment defaults, flags, full-message set and
// logging sizes.
#include "net/rpc/binary_log_settings.h"

#include <algorithm>
#include <memory>

#include "base/flag/number_parse.h"
#include "base/log/log.h"
#include "core/env.h"
#include "core/format.h"
#include "net/rpc/registry/service_desc.h"
#include "net/rpc/rpc.pb.h"

namespace rpc {
namespace {

// Holds the switch for binary logging and decides how many payload bytes a record keeps. Settings
// live in function-local statics handed out by reference, so the environment reader, the flags and
// logSize share the same variables. readBinaryLogEnvironment has to run before
// declareBinaryLogFlags, which takes current values as flag defaults. logSize uses the first that
// applies: a kind in the full-message set, a size in the call's descriptor, the client or server
// default.
struct KindName {
  std::string_view name;
  uint32_t bits;
};

// The single kinds in bit order, then the groups the flag also accepts.
constexpr KindName kKindNames[] = {
    {"client_request", kLogClientRequest},
    {"client_response", kLogClientResponse},
    {"server_request", kLogServerRequest},
    {"server_response", kLogServerResponse},
    {"client_stream_request", kLogClientStreamRequest},
    {"client_stream_response", kLogClientStreamResponse},
    {"server_stream_request", kLogServerStreamRequest},
    {"server_stream_response", kLogServerStreamResponse},
    {"client", 0x33},
    {"server", 0xCC},
};
constexpr uint32_t kAllKinds = 0xFF;
// The leading rows of kKindNames, which String() lists; a new single kind has to go before the
// groups and raise this count.
constexpr size_t kSingleKinds = 8;

// The full-message bit of a record type; 0 for STATUS_MESSAGE and unknown
// types, which are always shortened.
uint32_t fullMessageBit(int32_t type) {
  if (type >= RPC_LogEntry::CLIENT_REQUEST && type <= RPC_LogEntry::SERVER_RESPONSE) return 1u << type;
  if (type >= RPC_LogEntry::STREAM_CLIENT_REQUEST && type <= RPC_LogEntry::STREAM_SERVER_RESPONSE) {
    // Stream types shift by one less than their value: a type of 5 would give bit 4, or 0x10.
    return 1u << (type - 1);
  }
  return 0;
}

// The logging size the call's descriptor sets for `type`, if it sets one.
std::optional<int64_t> descriptorSize(const MethodDesc* md, const StreamDesc* sd, int32_t type) {
  switch (type) {
    case RPC_LogEntry::CLIENT_REQUEST:
    case RPC_LogEntry::CLIENT_RESPONSE:
      // The OptionalFields bit tells a size set to 0, which keeps no payload, from one that was
      // not set, which leaves the choice to the defaults. The stream types below consult sd in the
      // same way and never md.
      if (md != nullptr && (md->OptionalFields & MDClientLogging) != 0) return md->ClientLogging;
      break;
    case RPC_LogEntry::SERVER_REQUEST:
    case RPC_LogEntry::SERVER_RESPONSE:
      if (md != nullptr && (md->OptionalFields & MDServerLogging) != 0) return md->ServerLogging;
      break;
    case RPC_LogEntry::STREAM_CLIENT_REQUEST:
    case RPC_LogEntry::STREAM_CLIENT_RESPONSE:
      if (sd != nullptr && (sd->OptionalFields & StDClientLogging) != 0) return sd->ClientLogging;
      break;
    case RPC_LogEntry::STREAM_SERVER_REQUEST:
    case RPC_LogEntry::STREAM_SERVER_RESPONSE:
      if (sd != nullptr && (sd->OptionalFields & StDServerLogging) != 0) return sd->ServerLogging;
      break;
  }
  return std::nullopt;
}

// Without the matching descriptor a client type answers false, so logSize gives a client request
// with a null md the server default.
bool isClientRecord(const MethodDesc* md, const StreamDesc* sd, int32_t type) {
  const bool method_kind = type == RPC_LogEntry::CLIENT_REQUEST || type == RPC_LogEntry::CLIENT_RESPONSE;
  const bool stream_kind = type == RPC_LogEntry::STREAM_CLIENT_REQUEST || type == RPC_LogEntry::STREAM_CLIENT_RESPONSE;
  return (method_kind && md != nullptr) || (stream_kind && sd != nullptr);
}

}  // namespace

core::Result<bool> parseBoolEnv(const char* name, std::string_view value, bool def) {
  if (value.empty()) return def;
  auto [parsed, err] = flag::ParseBool(value);
  if (err) return core::Errorf("error parsing env variable %q=%q as bool: %v", name, value, err);
  return parsed;
}

core::Result<int64_t> parseIntEnv(const char* name, std::string_view value, int64_t def) {
  if (value.empty()) return def;
  auto [parsed, err] = flag::ParseDecimalInt(value, 64, "Atoi");
  if (err) return core::Errorf("error parsing env variable %q=%q as integer: %v", name, value, err);
  return parsed;
}

bool boolFromEnv(const char* name, bool def) {
  core::Result<bool> value = parseBoolEnv(name, core::Getenv(name), def);
  if (!value.ok()) logging::Fatal(value.error());
  return *value;
}

int64_t intFromEnv(const char* name, int64_t def) {
  core::Result<int64_t> value = parseIntEnv(name, core::Getenv(name), def);
  if (!value.ok()) logging::Fatal(value.error());
  return *value;
}

// Allocated once and never deleted, so the reference stays valid during static destruction. It is
// a plain bool without a lock: changes have to be finished before other threads log calls.
bool& EnableBinaryLogging() {
  static auto* on = new bool(true);
  return *on;
}
int64_t& RPCClientDefaultLoggingSize() {
  static auto* size = new int64_t(kDefaultLoggingSize);
  return *size;
}
int64_t& RpcServerDefaultLoggingSize() {
  // Stays 0 until declareBinaryLogFlags raises it; until then server payload bytes are kept only
  // through a descriptor's size, the full-message set or a direct assignment.
  static auto* size = new int64_t(0);
  return *size;
}
bool& BinaryLogPayloadTypes() {
  static auto* on = new bool(true);
  return *on;
}

core::Error binaryLogType::Set(std::string_view text) {
  // Collected apart from bits_ and stored only at the end, so an unknown name leaves the previous
  // set in force. Empty text skips the loop and clears the set.
  uint32_t bits = 0;
  for (size_t start = 0; !text.empty();) {
    const size_t comma = text.find(',', start);
    // For the last piece comma is npos, and substr cuts the huge count to the end of the text. In
    // "client," the last piece is empty, matches no name and is an error.
    const std::string_view piece = text.substr(start, comma - start);
    const auto* kind = std::find_if(std::begin(kKindNames), std::end(kKindNames),
                                    [&](const KindName& k) { return k.name == piece; });
    if (piece == "all") {
      bits = kAllKinds;
    } else if (kind != std::end(kKindNames)) {
      bits |= kind->bits;
    } else {
      return core::Errorf("unknown rpc_log_full_messages value: %q", piece);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  bits_.store(bits, std::memory_order_relaxed);
  return {};
}

// Groups come out as their single kinds in table order, and Set() reads the result back to the
// same bits.
std::string binaryLogType::String() const {
  const uint32_t bits = load();
  std::string out;
  for (size_t i = 0; i < kSingleKinds; ++i) {
    if ((bits & kKindNames[i].bits) == 0) continue;
    if (!out.empty()) out += ',';
    out += kKindNames[i].name;
  }
  return out;
}

binaryLogType& BinaryLogFullMessages() {
  static auto* kinds = new binaryLogType();
  return *kinds;
}

PayloadSize logSize(const MethodDesc* md, const StreamDesc* sd, int32_t type) {
  const uint32_t bit = fullMessageBit(type);
  // The 0 is not a limit here: truncate is false, so logBinaryRecord leaves the payload whole.
  if (bit != 0 && (BinaryLogFullMessages().load() & bit) != 0) return {0, false};
  int64_t size = 0;
  if (std::optional<int64_t> set = descriptorSize(md, sd, type)) {
    size = *set;
  } else {
    size = isClientRecord(md, sd, type) ? RPCClientDefaultLoggingSize() : RpcServerDefaultLoggingSize();
  }
  // Clamped because logBinaryRecord passes the size on as a substr count: -1 would become a huge
  // one and keep the whole payload, while 0 keeps none.
  return {std::max<int64_t>(size, 0), true};
}

namespace internal {

void readBinaryLogEnvironment() {
  EnableBinaryLogging() = boolFromEnv(kBinaryLogGenerationEnv, true);
  RPCClientDefaultLoggingSize() = intFromEnv(kClientLoggingSizeEnv, kDefaultLoggingSize);
}

void declareBinaryLogFlags() {
  // Has to precede the IntVar for this size, which reads the current value as its default.
  RpcServerDefaultLoggingSize() = kDefaultLoggingSize;
  // The variable supplies its own default, so what the environment set survives when the flag is
  // not given.
  flag::BoolVar(EnableBinaryLogging(), "rpc_binarylog", EnableBinaryLogging(),
                core::Sprintf("Write the binary RPC log of every call. The default comes from the environment variable "
                              "%s: tasks started by the cluster manager's node agent get it set to false, so their "
                              "logging is off unless this flag turns it on; other processes log by default.",
                              kBinaryLogGenerationEnv));
  flag::Var(BinaryLogFullMessages(), "rpc_log_full_messages", "sets rpc.BinaryLogFullMessages");
  flag::IntVar(RPCClientDefaultLoggingSize(), "rpc_client_logging_size", RPCClientDefaultLoggingSize(),
               core::Sprintf("Bytes of a client payload written to the binary RPC log when the method or stream sets "
                             "no size. The default comes from the environment variable %s, and is 256 when it is "
                             "unset.",
                             kClientLoggingSizeEnv));
  flag::IntVar(RpcServerDefaultLoggingSize(), "rpc_server_logging_size", RpcServerDefaultLoggingSize(),
               "sets rpc.RpcServerDefaultLoggingSize. This value is overridden if --rpc_log_full_messages is set to "
               "include server payloads. This value is also overridden by any limits defined in the RPC's method or "
               "stream.");
  flag::BoolVar(BinaryLogPayloadTypes(), "rpc_binarylog_log_payload_types", true,
                "Write the message type of the payload into binary RPC log records when it is known.");
  flag::BoolVar(LogPrivatePayloads(), "TEST_ONLY_log_private_payloads", false,
                "sets rpc.LogPrivatePayloads. Log payloads for private RPCs (those marked PRIVACY_AND_INTEGRITY or "
                "higher). This must NOT be enabled in production.");
}

}  // namespace internal
}  // namespace rpc
