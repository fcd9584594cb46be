// The binary RPC log's settings: the environment defaults read at static
// initialisation, its six flags, the set of record kinds logged whole
// (rpc_log_full_messages) and the logging size of a record (logSize).
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/flag/flag.h"
#include "core/error.h"
#include "core/result.h"
#include "net/rpc/call_hooks.h"

namespace rpc {

// The environment variables of the defaults.
inline constexpr const char* kBinaryLogGenerationEnv = "DEFAULT_BINARYINFO_GENERATION";
inline constexpr const char* kClientLoggingSizeEnv = "DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE";
inline constexpr int64_t kDefaultLoggingSize = 256;

// The variable `name` read as a boolean or a decimal integer; `def` when it is
// unset or empty. A value that does not parse ends the process with a FATAL
// record naming the variable, its value and the parse error.
bool boolFromEnv(const char* name, bool def);
int64_t intFromEnv(const char* name, int64_t def);
// The parse behind them: the value, or the FATAL record's text.
core::Result<bool> parseBoolEnv(const char* name, std::string_view value, bool def);
core::Result<int64_t> parseIntEnv(const char* name, std::string_view value, int64_t def);

// The flags' variables: rpc_binarylog (the master switch),
// rpc_client_logging_size, rpc_server_logging_size and
// rpc_binarylog_log_payload_types. Written while the command line is parsed.
bool& EnableBinaryLogging();
int64_t& RPCClientDefaultLoggingSize();
int64_t& RpcServerDefaultLoggingSize();
bool& BinaryLogPayloadTypes();

// Bits of the full-message set, one per record kind but STATUS_MESSAGE.
inline constexpr uint32_t kLogClientRequest = 0x01;
inline constexpr uint32_t kLogClientResponse = 0x02;
inline constexpr uint32_t kLogServerRequest = 0x04;
inline constexpr uint32_t kLogServerResponse = 0x08;
inline constexpr uint32_t kLogClientStreamRequest = 0x10;
inline constexpr uint32_t kLogClientStreamResponse = 0x20;
inline constexpr uint32_t kLogServerStreamRequest = 0x40;
inline constexpr uint32_t kLogServerStreamResponse = 0x80;

// The value of rpc_log_full_messages: the record kinds whose payloads are
// logged whole, stored and read atomically (calls read it while the flag may
// be set).
class binaryLogType final : public flag::Value {
 public:
  uint32_t load() const { return bits_.load(std::memory_order_relaxed); }

  // The set as an integer.
  std::any Get() const override { return static_cast<int64_t>(load()); }
  // Comma-separated names; "" is the empty set, "all" replaces the set. An
  // unknown piece (an empty one too) is refused and the old set kept.
  core::Error Set(std::string_view text) override;
  // The names of the set bits in bit order, joined with ",".
  std::string String() const override;

 private:
  std::atomic<uint32_t> bits_{0};
};

// The process's rpc_log_full_messages.
binaryLogType& BinaryLogFullMessages();

// How many payload bytes a record of `type` keeps: none of the shortening
// when its kind is logged whole, else the size the method or stream sets,
// else rpc_client_logging_size for client records and
// rpc_server_logging_size for the others. A size below 0 counts as 0. The
// binary log's size hook.
PayloadSize logSize(const MethodDesc* md, const StreamDesc* sd, int32_t type);

namespace internal {
// Static initialisation: the switch and the client logging size from the
// environment.
void readBinaryLogEnvironment();
// The further step that declares the six flags.
void declareBinaryLogFlags();
}  // namespace internal

}  // namespace rpc
