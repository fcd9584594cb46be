// Making RPC statuses and asking what an error is: Default, IsCode, the
// application-error and persistence queries, and the legacy status of a call.
#include "net/rpc/rpcstatus/code_table.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "util/status/classify.h"

namespace rpcstatus {
namespace {

// The RPC-space status an error carries, or nullopt.
std::optional<status::Status> RpcStatusOf(const core::Error& err) {
  auto [st, ok] = status::FromError(err);
  // Spaces are compared by address, so a status from another space does not count even if its code
  // number is also an RPC code.
  if (!st || st->space() != &RPCSpace()) return std::nullopt;
  return st;
}

}  // namespace

// The code is not checked against the table: New(40, "") is a valid RPC status with code 40.
status::Status New(Code code, std::string_view msg) { return status::Status(&RPCSpace(), code, std::string(msg)); }

std::optional<status::Status> Default(const core::Error& err, Code default_code) {
  if (!err) return std::nullopt;
  if (std::optional<status::Status> st = RpcStatusOf(err)) return st;
  // A status of another space ends up here too: its code is replaced by the default and only the
  // text survives.
  return New(default_code, err.Message());
}

bool IsCode(const core::Error& err, Code code) {
  if (!err) return code == OK;
  std::optional<status::Status> st = RpcStatusOf(err);
  return st && st->code() == code;
}

ApplicationError IsApplicationError(const core::Error& err) {
  auto [st, ok] = status::FromError(err);
  if (!st) return {};
  if (st->space() == &AppSpace()) return {st->code(), st->msg(), true};
  // The carried code is 1, but the service's own code was 0, so 0 is reported.
  if (st->space() == &ZeroAppSpace()) return {0, st->msg(), true};
  return {};
}

bool IsLocalizedError(const core::Error& err) {
  std::optional<status::Status> st = RpcStatusOf(err);
  return st && CodeLocalized(st->code());
}

bool IsPersistentError(const core::Error& err) {
  std::optional<status::Status> st = RpcStatusOf(err);
  return st && CodePersistent(st->code());
}

bool IsTemporaryError(const core::Error& err) {
  std::optional<status::Status> st = RpcStatusOf(err);
  // Not simply the opposite of IsPersistentError: for an APP status both are false, and for RPC
  // code 40, which has no row, this one is true.
  return st && !CodePersistent(st->code());
}

status::Status AppErrorStatus(int32_t code, std::string_view msg) {
  // A status with code 0 would read as OK, so an application error with code 0 moves to its own
  // space under code 1.
  status::Status st = code == 0 ? status::Status(&ZeroAppSpace(), 1, std::string(msg))
                                : status::Status(&AppSpace(), code, std::string(msg));
  st.SetCanonicalCode(status::kUnknown);
  return st;
}

Legacy LegacyStatus(const status::Status* final_status) {
  // Success is tested before the space, so code 0 gives LegacyOK in any space. AppErrorStatus(0,
  // ...) carries code 1 and therefore gives LegacyApplicationError.
  if (final_status == nullptr || final_status->ok()) return LegacyOK;
  if (final_status->space() != &RPCSpace()) return LegacyApplicationError;
  return CodeLegacy(final_status->code());
}

}  // namespace rpcstatus
