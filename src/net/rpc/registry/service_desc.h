// The descriptor records of RPC services (ServiceDesc, MethodDesc, StreamDesc)
// that generated service code builds from a schema's method options, and the
// security states derived from them at registration.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <google/protobuf/message.h>

#include "core/error.h"
#include "core/format.h"
#include "core/result.h"

namespace google::protobuf {
class FileDescriptorProto;
}

namespace rpc {

class Call;

// The implementation of a service. Generated server interfaces derive from it,
// so a handler can check that the server it was given implements its service.
class ServiceImplementation {
 public:
  virtual ~ServiceImplementation() = default;
};

// The server-side entry of a method: the implementation, the call and the
// decoded request in, the implementation's error out.
using MethodHandler = core::Error (*)(ServiceImplementation* srv, Call* call,
                                      google::protobuf::Message* msg);
// The server-side entry of a stream; streams are served by the full call object.
using StreamHandler = core::Error (*)(ServiceImplementation* srv, Call* call);

// The derived security state; a higher value is a stronger requirement.
enum SecState : uint32_t {
  secStateDefault = 0,
  secNone = 1,
  secIntegrity = 2,
  secPrivacyAndIntegrity = 3,
  secStrongPrivacyAndIntegrity = 4,
};
// The C++ name of a type (demangled where the runtime can), as descriptors
// and handler failures show it.
std::string TypeName(const std::type_info& type);

// The state's level name; empty for secStateDefault and unknown values.
std::string_view SecStateString(uint32_t state);

enum FailFastOption : uint8_t { failFastDefault = 0, failFastFalse = 1, failFastTrue = 2 };

// ServiceDesc.OptionalFields bits.
inline constexpr int32_t SDFullName = 1;
inline constexpr int32_t SDFailureDetectionDelay = 2;

// MethodDesc.OptionalFields bits: a set bit means the schema set the option.
inline constexpr int32_t MDStreamType = 1;
inline constexpr int32_t MDProtocol = 2;
inline constexpr int32_t MDDeadline = 4;
inline constexpr int32_t MDDuplicateSuppression = 8;
inline constexpr int32_t MDFailFast = 16;
inline constexpr int32_t MDClientLogging = 32;
inline constexpr int32_t MDServerLogging = 64;
inline constexpr int32_t MDSecurityLevel = 128;
inline constexpr int32_t MDResponseFormat = 256;
inline constexpr int32_t MDRequestFormat = 512;
inline constexpr int32_t MDSecurityLabel = 1024;
inline constexpr int32_t MDEndUserCredsRequested = 2048;
inline constexpr int32_t MDLegacyClientInitialTokens = 4096;
inline constexpr int32_t MDLegacyServerInitialTokens = 8192;
inline constexpr int32_t MDClientMaxTokens = 16384;
inline constexpr int32_t MDServerMaxTokens = 32768;
inline constexpr int32_t MDServerRequiredSecurityLevel = 65536;

// StreamDesc.OptionalFields bits (numbered differently from the method bits).
inline constexpr int32_t StDClientInitialTokens = 1;
inline constexpr int32_t StDServerInitialTokens = 2;
inline constexpr int32_t StDClientMaxTokens = 4;
inline constexpr int32_t StDServerMaxTokens = 8;
inline constexpr int32_t StDTokenUnit = 16;
inline constexpr int32_t StDSecurityLevel = 32;
inline constexpr int32_t StDSecurityLabel = 64;
inline constexpr int32_t StDClientLogging = 128;
inline constexpr int32_t StDServerLogging = 256;
inline constexpr int32_t StDDeadline = 512;
inline constexpr int32_t StDFailFast = 1024;
inline constexpr int32_t StDEndUserCredsRequested = 2048;
inline constexpr int32_t StDLegacyResultType = 4096;
inline constexpr int32_t StDLegacyStreamType = 8192;
inline constexpr int32_t StDServerRequiredSecurityLevel = 16384;

// The security states of one method or stream, derived once by Init. Generated
// code leaves them at their initial values.
class SecurityStates {
 public:
  // Derives both states from the level texts, once; later calls do nothing.
  void Init(std::string_view name, std::string_view level, std::string_view server_required_level,
            std::source_location where);
  // A refused attempt also uses up the one override.
  void OverrideSecurityLevel(std::string_view name, std::string_view level, std::source_location where);
  void OverrideServerRequiredSecurityLevel(std::string_view name, std::string_view level,
                                           std::source_location where);

  uint32_t security() const { return security_.load(std::memory_order_acquire); }
  uint32_t server_required() const { return server_required_.load(std::memory_order_acquire); }
  // Raises the state to `state` unless it is already at least as strong
  // (secStateDefault counting as secIntegrity); never lowers it. True when
  // this call raised it. Lock-free: concurrent raises settle on the highest.
  bool Raise(uint32_t state);

 private:
  std::atomic<uint32_t> security_{secStateDefault};
  std::atomic<uint32_t> server_required_{secStateDefault};
  std::once_flag init_once_;
  std::once_flag override_once_;
  std::once_flag server_required_override_once_;
};

struct MethodDesc {
  std::string MethodName;
  std::string PackageName;
  // Typed empty references (default instances) of the message types.
  const google::protobuf::Message* ArgumentType = nullptr;
  const google::protobuf::Message* ResultType = nullptr;
  const google::protobuf::Message* StreamType = nullptr;
  bool setDefaultLegacyHandlerStreamType = false;
  const google::protobuf::Message* LegacyResponseType = nullptr;
  std::string Protocol;
  double Deadline = 0;  // seconds
  bool DuplicateSuppression = false;
  bool FailFast = false;
  int32_t ClientLogging = 0;
  int32_t ServerLogging = 0;
  std::string SecurityLevel;
  std::string ServerRequiredSecurityLevel;
  std::string ResponseFormat;
  std::string RequestFormat;
  std::string SecurityLabel;
  bool EndUserCredsRequested = false;
  int64_t LegacyClientInitialTokens = 0;
  int64_t LegacyServerInitialTokens = 0;
  int64_t ClientMaxTokens = 0;
  int64_t ServerMaxTokens = 0;
  int32_t OptionalFields = 0;
  MethodHandler Handler = nullptr;
  bool isRegisteredHandler = false;
  // Raised at run time through a const descriptor (a call's), atomically.
  mutable SecurityStates states;

  void Init(std::source_location where = std::source_location::current()) {
    states.Init(MethodName, SecurityLevel, ServerRequiredSecurityLevel, where);
  }
  // securityState, with secStateDefault read as secIntegrity.
  SecState secState() const;
  FailFastOption failFast() const;
  // Deadline in nanoseconds (truncated) and whether the schema set it.
  std::pair<int64_t, bool> timeout() const;
  const std::string& name() const { return MethodName; }
  void OverrideSecurityLevel(std::string_view level,
                             std::source_location where = std::source_location::current()) {
    states.OverrideSecurityLevel(MethodName, level, where);
  }
  void OverrideServerRequiredSecurityLevel(std::string_view level,
                                           std::source_location where = std::source_location::current()) {
    states.OverrideServerRequiredSecurityLevel(MethodName, level, where);
  }

  // %v and %+v (with field names).
  void Format(std::string& out, const core::FormatSpec& spec) const;
};

struct StreamDesc {
  std::string StreamName;
  std::string PackageName;
  const google::protobuf::Message* ClientMessageType = nullptr;
  const google::protobuf::Message* ServerMessageType = nullptr;
  int64_t ClientInitialTokens = 0;
  int64_t ServerInitialTokens = 0;
  int64_t ClientMaxTokens = 0;
  int64_t ServerMaxTokens = 0;
  std::string TokenUnit;
  std::string SecurityLevel;
  std::string ServerRequiredSecurityLevel;
  std::string SecurityLabel;
  int32_t ClientLogging = 0;
  int32_t ServerLogging = 0;
  double Deadline = 0;  // seconds
  bool FailFast = false;
  bool EndUserCredsRequested = false;
  std::string ResponseFormat;
  std::string RequestFormat;
  const google::protobuf::Message* LegacyResultType = nullptr;
  const google::protobuf::Message* LegacyStreamType = nullptr;
  const google::protobuf::Message* LegacyMixedResultType = nullptr;
  int32_t OptionalFields = 0;
  StreamHandler Handler = nullptr;
  // Raised at run time through a const descriptor (a call's), atomically.
  mutable SecurityStates states;

  void Init(std::source_location where = std::source_location::current()) {
    states.Init(StreamName, SecurityLevel, ServerRequiredSecurityLevel, where);
  }
  SecState secState() const;
  FailFastOption failFast() const;
  std::pair<int64_t, bool> timeout() const;
  const std::string& name() const { return StreamName; }
  void OverrideSecurityLevel(std::string_view level,
                             std::source_location where = std::source_location::current()) {
    states.OverrideSecurityLevel(StreamName, level, where);
  }
  void OverrideServerRequiredSecurityLevel(std::string_view level,
                                           std::source_location where = std::source_location::current()) {
    states.OverrideServerRequiredSecurityLevel(StreamName, level, where);
  }

  void Format(std::string& out, const core::FormatSpec& spec) const;
};

// One per service; generated code allocates it statically with its method and
// stream arrays, and it is never freed.
struct ServiceDesc {
  std::string Filename;
  std::string ServiceName;
  const std::type_info* HandlerType = nullptr;
  const std::type_info* GRPCHandlerType = nullptr;
  std::string FullName;
  double FailureDetectionDelay = 0;  // seconds
  std::span<MethodDesc> Methods;
  std::span<StreamDesc> Streams;
  int32_t OptionalFields = 0;

  // The schema file that declares the service, from the process-wide pool;
  // "rpc: could not find descriptor for <FullName>" when it is not registered.
  core::Result<google::protobuf::FileDescriptorProto> ProtoDesc() const;

  void Format(std::string& out, const core::FormatSpec& spec) const;
};

// The state that a level text names: "" gives secStateDefault; "NONE" to
// "STRONG_PRIVACY_AND_INTEGRITY" give 1 to 4 (exact match). Any other text is
// logged as an error attributed to `where` and gives secNone.
SecState secStateFromLevel(std::string_view name, std::string_view level, std::source_location where);

// The service and method of a full method path ("/pkg.Svc/Method").
std::pair<std::string, std::string> ParseMethod(std::string_view path);

// Permits the two override operations when non-zero; off at start-up.
namespace rpctypessecurityoverride {
extern std::atomic<uint32_t> allowSecurityLevelOverride;
}

}  // namespace rpc
