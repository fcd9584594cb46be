// The RPC system's code spaces and the questions the rest of the runtime asks
// about an RPC error: the RPC space's 29 codes, the older legacy status kept
// on the wire and in statistics, the application spaces, and the queries
// (Default, IsCode, Is*Error). Statistics, fault injection and interceptors
// include this header; the gRPC bridge has its own (grpc_bridge.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/format.h"
#include "util/status/space.h"
#include "util/status/status.h"
#include "util/status/status_named_space.h"

namespace rpcstatus {

// A code of the RPC space. Valid codes are 0 to numStatusCodes - 1; any other
// value is kept as it is and prints as "unknown status <n>".
class Code {
 public:
  static constexpr std::string_view kTypeName = "rpcstatus.Code";
  constexpr Code() = default;
  constexpr Code(status::Code value) : value_(value) {}  // NOLINT: a code is an integer
  constexpr operator status::Code() const { return value_; }  // NOLINT
  constexpr status::Code value() const { return value_; }
  // The code's text, or "unknown status " and the decimal value.
  std::string String() const;
  // The number for integer verbs, the text otherwise.
  void Format(std::string& out, const core::FormatSpec& spec) const;

 private:
  status::Code value_ = 0;
};

inline constexpr Code OK{0};
inline constexpr Code UnknownError{1};
inline constexpr Code ClientError{2};
inline constexpr Code ServerError{3};
inline constexpr Code DeadlineExceeded{4};
inline constexpr Code Unreachable{5};
inline constexpr Code Canceled{6};
inline constexpr Code StreamBroken{7};
inline constexpr Code RateACLLimited{8};
inline constexpr Code RateACLRejected{9};
inline constexpr Code EarlyRejected{10};
inline constexpr Code DuplicateRequestClient{11};
inline constexpr Code IncompleteRequestClient{12};
inline constexpr Code NoSuchMethodClient{13};
inline constexpr Code ServerDeadlineExceededDoNotUse{14};
inline constexpr Code InsufficientSecurityClient{15};
inline constexpr Code CredsPolicyRejected{16};
inline constexpr Code FlowControlDenyRetryable{17};
inline constexpr Code FlowControlDenyNonretryable{18};
inline constexpr Code DependencyBlockedClient{19};
inline constexpr Code LabelACLRejected{20};
inline constexpr Code RilletDelegationClient{21};
inline constexpr Code PayloadOversizeClient{22};
inline constexpr Code PayloadOversizeServer{23};
inline constexpr Code ResponsePayloadSizeLimitExceeded{24};
inline constexpr Code PerRPCAuthClient{25};
inline constexpr Code PerRPCAuthServer{26};
inline constexpr Code RPCRestrictionsViolation{27};
inline constexpr Code RPCAttemptsExhaustedForRetries{28};
inline constexpr int numStatusCodes = 29;

// The older status scheme carried in a response's `status` field and kept in
// each statistics record.
class Legacy {
 public:
  static constexpr std::string_view kTypeName = "rpcstatus.Legacy";
  constexpr Legacy() = default;
  constexpr Legacy(int32_t value) : value_(value) {}  // NOLINT: a legacy status is an integer
  constexpr operator int32_t() const { return value_; }  // NOLINT
  constexpr int32_t value() const { return value_; }
  // The text for 0 to 8 when it has one, else "unknown legacy status " and the
  // decimal value (LegacyActive has no text).
  std::string String() const;
  void Format(std::string& out, const core::FormatSpec& spec) const;

 private:
  int32_t value_ = 0;
};

inline constexpr Legacy LegacyOK{0};
inline constexpr Legacy LegacyActive{1};  // a non-final streaming response without error
inline constexpr Legacy LegacyDeadlineExceeded{2};
inline constexpr Legacy LegacyClientError{3};
inline constexpr Legacy LegacyServerError{4};
inline constexpr Legacy LegacyUnreachable{5};
inline constexpr Legacy LegacyApplicationError{6};
inline constexpr Legacy LegacyCanceled{7};
inline constexpr Legacy LegacyStreamBroken{8};

// The RPC space: code texts from the table, canonical codes, timeouts (code 4
// only) and temporary errors (codes that are not persistent). Each answer
// first checks that the status belongs to this space.
class RpcSpaceImpl final : public status::NetSpace {
 public:
  status::Code CanonicalCode(const status::Status& st) const override;
  std::string CodeText(status::Code code) const override;
  std::string Name() const override { return "RPC"; }
  bool Timeout(const status::Status& st) const override;
  bool Temporary(const status::Status& st) const override;
  std::string String() const { return "RPC-Space"; }
};

// A space whose codes are chosen by the called service: no code texts,
// canonical code UNKNOWN.
class AppSpaceImpl final : public status::Space {
 public:
  explicit AppSpaceImpl(std::string name) : name_(std::move(name)) {}
  status::Code CanonicalCode(const status::Status&) const override { return status::kUnknown; }
  std::string CodeText(status::Code) const override { return ""; }
  std::string Name() const override { return name_; }
  std::string String() const { return name_ + "-Space"; }

 private:
  std::string name_;
};

// The process-wide spaces, compared by identity: "RPC", "APP", and "ZERO_APP"
// (an application error whose code was 0, carried as code 1).
const RpcSpaceImpl& RPCSpace();
const AppSpaceImpl& AppSpace();
const AppSpaceImpl& ZeroAppSpace();

// The space of a status read from a peer under a space name that no
// registered space has: its name is the name received, it has no code texts,
// its canonical code is UNKNOWN, and it is never registered. Two values with
// the same name compare equal. The shared space of names past the table's
// limit has the name ""; each of its statuses keeps its own name
// (KeepUnknownSpaceName), which is the status's SpaceName.
class UnknownSpace final : public status::StatusNamedSpace {
 public:
  explicit UnknownSpace(std::string name) : name_(std::move(name)) {}
  status::Code CanonicalCode(const status::Status&) const override { return status::kUnknown; }
  std::string CodeText(status::Code) const override { return ""; }
  std::string Name() const override { return name_; }
  std::string NameOf(const status::Status& st) const override;
  bool operator==(const UnknownSpace& other) const { return name_ == other.name_; }

 private:
  std::string name_;
};

// The process-wide unknown space of `name`, made on its first request and
// kept for the statuses that point at it, so one name gives one object. At
// most kMaxUnknownSpaces names are kept; past them every further name shares
// the one unknown space named "", and a status made with it must be given its
// name by KeepUnknownSpaceName, so that statuses of different names never
// compare equal and the name reads back.
inline constexpr size_t kMaxUnknownSpaces = 1024;
const UnknownSpace& UnknownSpaceNamed(std::string_view name);
namespace internal {
// How many names the table keeps now.
size_t unknownSpaceNamesKeptForTest();
}  // namespace internal

// Keeps `name` in `st` when its space is the shared unknown space (after its
// extensions are set: they replace the container); otherwise no effect.
void KeepUnknownSpaceName(status::Status& st, std::string_view name);
// Removes a kept name from extensions about to be sent, which carry the name
// elsewhere.
void DropUnknownSpaceName(proto2::bridge::MessageSet& set);

// A new status of the RPC space, without extensions.
status::Status New(Code code, std::string_view msg);

// Nullopt for a nil error; the status status::FromError finds for an error
// that carries an RPC-space status (its message is the whole error text);
// otherwise New(default_code, the error's text).
std::optional<status::Status> Default(const core::Error& err, Code default_code);

// A nil error matches OK only; otherwise true when the error carries an
// RPC-space status with exactly `code`.
bool IsCode(const core::Error& err, Code code);

struct ApplicationError {
  int64_t code = 0;
  std::string message;
  bool is_application = false;
};
// An APP-space status gives its code and message; a ZERO_APP-space one gives
// 0 and its message; anything else is no application error.
ApplicationError IsApplicationError(const core::Error& err);

// The localized and persistent flags of an RPC-space status's code; false for
// nil, other spaces and codes outside the table.
bool IsLocalizedError(const core::Error& err);
bool IsPersistentError(const core::Error& err);
// False for nil and other spaces; for an RPC-space status not persistent
// (true for a code outside the table).
bool IsTemporaryError(const core::Error& err);

// A status of AppSpace with `code` and `msg`, or of ZeroAppSpace with code 1
// when `code` is 0; either way its canonical code is fixed to UNKNOWN.
status::Status AppErrorStatus(int32_t code, std::string_view msg);

// The legacy status of a call's final status (null: none): LegacyOK for none or
// code 0; the code's legacy status in the RPC space (LegacyApplicationError for
// code 28 and codes outside the table); LegacyApplicationError for every other
// space, the canonical one included.
Legacy LegacyStatus(const status::Status* final_status);

// Registers the spaces (RPC, APP, ZERO_APP, in that order) after the status
// component and this component's schemas. Run before any component that
// looks a space up during its own initialisation.
void InitRpcStatus();

// Keeps error_details_ext.proto linked, after the schemas it imports (generated
// from net/rpc/rpcstatus/CMakeLists.txt; InitRpcStatus runs it).
void InitRpcStatusSchemas();

}  // namespace rpcstatus
