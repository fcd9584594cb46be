// Conversions between Status and util.StatusProto.
#include "util/status/status_proto.h"

#include <memory>

#include "core/format.h"

namespace status {
namespace {

// The status of a message with a non-zero code, without its extensions. A
// space this process does not know keeps the status canonical and names the
// space in the message.
Status DescribedStatus(const util::StatusProto& m, Code code) {
  if (m.space().empty() || m.space() == kCanonicalSpaceName) return Status(nullptr, code, m.message());
  if (const Space* space = FindSpace(m.space())) {
    Status st(space, code, m.message());
    st.SetCanonicalCode(m.canonical_code());
    return st;
  }
  return Status(nullptr, m.canonical_code() != 0 ? m.canonical_code() : kUnknown,
                core::Sprintf("invalid status %s::%d: %s", m.space(), code, m.message()));
}

}  // namespace

void ToProto(const Status* st, util::StatusProto& target) {
  target.Clear();
  if (st == nullptr) return;
  if (st->code() != 0) {
    target.set_code(Low32(st->code()));
    target.set_space(st->SpaceName());
  }
  if (!st->IsCanonicalSpace()) target.set_canonical_code(Low32(st->CanonicalCode()));
  if (!st->msg().empty()) target.set_message(st->msg());
  if (st->message_set()) *target.mutable_message_set() = *st->message_set();
}

util::StatusProto Proto(const Status* st) {
  util::StatusProto message;
  ToProto(st, message);
  return message;
}

Status FromProto(const util::StatusProto* message) {
  const util::StatusProto& m = message ? *message : util::StatusProto::default_instance();
  const Code code = m.code();
  if (code == 0) return Status();
  Status st = DescribedStatus(m, code);
  if (m.has_message_set()) st.set_message_set(std::make_unique<proto2::bridge::MessageSet>(m.message_set()));
  return st;
}

}  // namespace status
