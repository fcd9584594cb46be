// Status records: constructors, canonical codes, text forms and equality.
#include "util/status/status.h"

#include <google/protobuf/util/message_differencer.h>

#include "util/status/canonical_error.h"
#include "util/status/stack_trace.h"
#include "util/status/status_named_space.h"

namespace status {
namespace {

// Builds status values and answers questions about them through their space, with a null space
// read as the canonical one. Text forms and comparisons take the space's name from NameOfSpace;
// Timeout and Temporary ask a NetSpace directly and otherwise fall back on CanonicalCode. New
// makes a canonical-space status, and Error passes it on in error form through Err. A status owns
// its extension container alone, so every copy gets a container of its own.
std::unique_ptr<proto2::bridge::MessageSet> CopySet(const proto2::bridge::MessageSet* set) {
  return set ? std::make_unique<proto2::bridge::MessageSet>(*set) : nullptr;
}

const Space& SpaceOf(const Status& st) { return st.space() ? *st.space() : CanonicalSpace(); }

std::string NameOfSpace(const Status& st) {
  const Space& space = SpaceOf(st);
  if (auto* named = dynamic_cast<const StatusNamedSpace*>(&space)) return named->NameOf(st);
  return space.Name();
}

// Two absent containers are equal; otherwise both must exist and be equal as messages.
bool SameExtensions(const proto2::bridge::MessageSet* a, const proto2::bridge::MessageSet* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return google::protobuf::util::MessageDifferencer::Equals(*a, *b);
}

// Never destroyed, so a comparison with a missing status still works during exit.
const Status& ZeroStatus() {
  static const Status* zero = new Status();
  return *zero;
}

}  // namespace

Status::Status(const Space* space, Code code, std::string msg)
    : space_(space), code_(code), msg_(std::move(msg)) {}

Status::Status(const Status& other)
    : space_(other.space_),
      code_(other.code_),
      msg_(other.msg_),
      message_set_(CopySet(other.message_set_.get())),
      canonical_code_(other.canonical_code_) {}

Status& Status::operator=(const Status& other) {
  // The copy is complete before this status changes, so a failed allocation leaves it as it was;
  // the move then takes over the new container.
  if (this != &other) *this = Status(other);
  return *this;
}

Status::~Status() = default;

bool Status::IsCanonicalSpace() const { return space_ == nullptr || space_ == &CanonicalSpace(); }

core::Error Status::Err() const {
  if (code_ == 0) return core::Error();
  // The error holds its own copy, so later changes to this status do not reach it.
  return core::Error(std::make_shared<Status>(*this));
}

std::string Status::SpaceName() const { return NameOfSpace(*this); }

Code Status::CanonicalCode() const {
  if (IsCanonicalSpace()) return IsCanonicalCode(code_) ? code_ : kUnknown;
  // A cached code wins over the space's mapping: with 5 cached, a code that the space maps to 4
  // still gives 5. Zero means nothing is cached, and the space is then asked on each call.
  if (canonical_code_ != 0) return canonical_code_;
  return space_->CanonicalCode(*this);
}

void Status::SetCanonicalCode(Code code) {
  // Keeps the cache at 0 in the canonical space; otherwise Equal, which compares the caches, would
  // tell apart two statuses with the same code and message.
  if (!IsCanonicalSpace()) canonical_code_ = code;
}

Status Status::Canonical() const {
  if (IsCanonicalSpace()) return *this;
  Status canonical(nullptr, CanonicalCode(), msg_);
  canonical.message_set_ = CopySet(message_set_.get());
  return canonical;
}

bool Status::Equal(const Status& other) const {
  // Spaces compare by name, so a null space matches an explicit CanonicalSpace().
  return code_ == other.code_ && SpaceName() == other.SpaceName() &&
         canonical_code_ == other.canonical_code_ && msg_ == other.msg_ &&
         SameExtensions(message_set_.get(), other.message_set_.get());
}

bool Status::ShallowEqual(const Status& other) const {
  return code_ == other.code_ && SpaceName() == other.SpaceName();
}

std::string Status::ShortString() const {
  if (code_ == 0) return "OK";
  const Space& space = SpaceOf(*this);
  std::string text = space.CodeText(code_);
  if (text.empty()) text = std::to_string(code_);
  return NameOfSpace(*this) + "::" + text;
}

std::string Status::String() const {
  if (msg_.empty()) return ShortString();
  return ShortString() + ": " + msg_;
}

bool Status::Timeout() const {
  // The canonical space is a NetSpace too, so the fallback below serves only other kinds of space.
  if (auto* net = dynamic_cast<const NetSpace*>(&SpaceOf(*this))) return net->Timeout(*this);
  return CanonicalCode() == kDeadlineExceeded;
}

bool Status::Temporary() const {
  if (auto* net = dynamic_cast<const NetSpace*>(&SpaceOf(*this))) return net->Temporary(*this);
  return CanonicalCode() == kUnavailable;
}

bool Status::Is(const core::Error& target) const {
  auto* canonical = dynamic_cast<const CanonicalError*>(target.rep());
  return canonical != nullptr && canonical->code() == CanonicalCode();
}

const core::Error& ErrNilStatus() {
  static const core::Error err = core::New("status: the current status is nil");
  return err;
}

Status New(Code code, std::string_view msg) {
  std::string text(msg);
  // Applies to code 0 as well; Error returns before it gets here for that code.
  if (SaveStackTrace()) text += "\n== STACK ==\n" + CallerStackText();
  return Status(nullptr, code, std::move(text));
}

core::Error Error(Code code, std::string_view msg) {
  if (code == 0) return core::Error();
  return New(code, msg).Err();
}

bool Equal(const Status* a, const Status* b) {
  // A null pointer against a code 0 status with the message "m" is unequal here, since the
  // messages differ, but equal in ShallowEqual.
  return (a ? *a : ZeroStatus()).Equal(b ? *b : ZeroStatus());
}

bool ShallowEqual(const Status* a, const Status* b) {
  return (a ? *a : ZeroStatus()).ShallowEqual(b ? *b : ZeroStatus());
}

}  // namespace status
