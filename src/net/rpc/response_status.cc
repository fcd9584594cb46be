// Writing and reading the error fields of a response header.
#include "net/rpc/response_status.h"

#include <memory>
#include <string>

#include "net/proto2/bridge/proto/message_set.pb.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcstatus/rpcstatus.h"

namespace rpc {
namespace {

// The RPC code a legacy status converts to on receipt; UnknownError for a
// value outside 0 to 8 (6, the application error, is read before this).
rpcstatus::Code codeOfLegacy(int32_t legacy) {
  // LegacyOK and LegacyActive both become code 0, which unmarshalStatus reports as no status. An
  // absent field reads as 0 and so counts as success too.
  switch (legacy) {
    case rpcstatus::LegacyOK:
    case rpcstatus::LegacyActive:
      return rpcstatus::OK;
    case rpcstatus::LegacyDeadlineExceeded:
      return rpcstatus::DeadlineExceeded;
    case rpcstatus::LegacyClientError:
      return rpcstatus::ClientError;
    case rpcstatus::LegacyServerError:
      return rpcstatus::ServerError;
    case rpcstatus::LegacyUnreachable:
      return rpcstatus::Unreachable;
    case rpcstatus::LegacyCanceled:
      return rpcstatus::Canceled;
    case rpcstatus::LegacyStreamBroken:
      return rpcstatus::StreamBroken;
    // The number comes from the peer and can be any int32: 9 or -1 ends here and counts as a
    // failure.
    default:
      return rpcstatus::UnknownError;
  }
}

// The space an error_space names; null for the canonical space.
const status::Space* spaceNamed(const RPC_Response& header) {
  if (!header.has_error_space() || header.error_space().empty()) return &rpcstatus::RPCSpace();
  const std::string& name = header.error_space();
  // Null is the form in which the canonical space is handed on, so this name is handled before the
  // registry is asked.
  if (name == status::kCanonicalSpaceName) return nullptr;
  if (const status::Space* space = status::FindSpace(name)) return space;
  // An unregistered name still gives a non-null space, so it is not mistaken for the canonical
  // one.
  return &rpcstatus::UnknownSpaceNamed(name);
}

}  // namespace

void marshalStatus(RPC_Response& header, const status::Status* st, bool active) {
  header.clear_error_code();
  header.clear_error_detail();
  header.clear_error_payload();
  header.clear_app_code();
  header.clear_status();
  // A header written a second time (a reply that could not be encoded) must
  // not keep the space of the first status.
  header.clear_error_space();
  header.clear_canonical_code();

  // Code 0 is caught first, whatever the space. Such a status writes no code, but its message and
  // extensions are still written below.
  if (st == nullptr || st->ok()) {
    if (active) header.set_status(rpcstatus::LegacyActive);
  } else if (st->space() == &rpcstatus::RPCSpace()) {
    header.set_error_code(static_cast<int32_t>(st->code()));
    // The legacy status is coarser than the code: code 28 gives status 6. The reader prefers
    // error_code, so nothing is lost.
    header.set_status(rpcstatus::LegacyStatus(st));
  } else if (st->space() == &rpcstatus::AppSpace() || st->space() == &rpcstatus::ZeroAppSpace()) {
    // The explicit 0 is what lets the reader rebuild ZERO_APP code 1.
    header.set_app_code(st->space() == &rpcstatus::AppSpace() ? static_cast<int32_t>(st->code()) : 0);
    header.set_status(rpcstatus::LegacyApplicationError);
    header.set_canonical_code(static_cast<int32_t>(st->CanonicalCode()));
  } else {
    header.set_error_code(static_cast<int32_t>(st->code()));
    header.set_error_space(st->SpaceName());
    header.set_canonical_code(static_cast<int32_t>(st->CanonicalCode()));
    header.set_status(rpcstatus::LegacyApplicationError);
    // The reader looks at error_code first, so this copy does not turn the status into an APP
    // error.
    header.set_app_code(header.error_code());
  }
  if (st == nullptr) return;
  if (!st->msg().empty()) header.set_error_detail(st->msg());
  if (st->message_set() == nullptr) return;
  *header.mutable_error_payload() = *st->message_set();
  // Works on the header's copy, so `st` keeps its name. If that name was the only extension, the
  // payload is now empty and is removed.
  rpcstatus::DropUnknownSpaceName(*header.mutable_error_payload());
  if (header.error_payload().ByteSizeLong() == 0) header.clear_error_payload();
}

std::optional<status::Status> unmarshalStatus(const RPC_Response& header) {
  const status::Space* space = &rpcstatus::RPCSpace();
  status::Code code = 0;
  if (header.has_error_code()) {
    code = header.error_code();
    space = spaceNamed(header);
  } else if (header.status() == rpcstatus::LegacyApplicationError || (!header.has_status() && header.has_app_code())) {
    code = header.app_code();
    space = &rpcstatus::AppSpace();
    if (code == 0) {
      space = &rpcstatus::ZeroAppSpace();
      code = 1;
    }
  } else {
    code = codeOfLegacy(header.status());
  }
  // Also reached by an error_code that is present but 0, which means success even beside status 6.
  if (code == 0) return std::nullopt;
  status::Status st(space, code, header.has_error_detail() ? header.error_detail() : std::string());
  // A canonical code is its own answer: "generic" 7 with canonical_code 3 stays 7.
  if (space != nullptr && space != &status::CanonicalSpace() && header.canonical_code() != 0) {
    st.SetCanonicalCode(header.canonical_code());
  }
  if (header.has_error_payload()) {
    st.set_message_set(std::make_unique<proto2::bridge::MessageSet>(header.error_payload()));
  }
  // Must follow set_message_set, since the name is kept among the extensions that call replaces.
  rpcstatus::KeepUnknownSpaceName(st, header.error_space());
  return st;
}

}  // namespace rpc
