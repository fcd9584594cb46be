// Status values, the error currency of the runtime: an integer code within a
// code space, a message, typed extensions (a message set) and a cached
// canonical code. A Status is itself an error representation, so
// core::Errorf("...: %w", st.Err()) wraps it and ApproximateCanonicalCode
// finds its code anywhere along the chain.
//
// A missing status (std::nullopt, or a null pointer where accepted) and a
// status with code 0 both mean OK.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "core/error.h"
#include "core/format.h"
#include "core/result.h"
#include "net/proto2/bridge/message_set.h"
#include "util/status/code.h"
#include "util/status/space.h"

namespace status {

class Status;

// An error representation that offers a status: the error form of a status,
// canonical errors, and the errors of other components (the gRPC bridge).
class StatusCarrier {
 public:
  virtual ~StatusCarrier() = default;
  // The offered status; nullopt for none.
  virtual std::optional<Status> CarriedStatus() const = 0;
};

class Status final : public core::ErrorRep, public StatusCarrier {
 public:
  // The OK status of the canonical space.
  Status() = default;
  // `space` null means the canonical space; it must outlive the status.
  Status(const Space* space, Code code, std::string msg);
  Status(const Status& other);
  Status& operator=(const Status& other);
  Status(Status&&) noexcept = default;
  Status& operator=(Status&&) noexcept = default;
  ~Status() override;

  // The space; null for the canonical space.
  const Space* space() const { return space_; }
  Code code() const { return code_; }
  const std::string& msg() const { return msg_; }
  // The extension container; null until the first extension is set.
  const proto2::bridge::MessageSet* message_set() const { return message_set_.get(); }
  // Replaces the extension container (null removes it).
  void set_message_set(std::unique_ptr<proto2::bridge::MessageSet> set) { message_set_ = std::move(set); }
  // The cached canonical code; 0 when not set.
  Code cached_canonical_code() const { return canonical_code_; }

  bool ok() const { return code_ == 0; }
  bool IsCanonicalSpace() const;

  // Nil for code 0, else this status in error form.
  core::Error Err() const;
  // The name of the status's space ("generic" for the canonical space).
  std::string SpaceName() const;
  Code CanonicalCode() const;
  // Caches the canonical code; no effect on a status of the canonical space.
  void SetCanonicalCode(Code code);
  // The status in the canonical space (itself when already canonical).
  Status Canonical() const;

  // Extensions (generated extension identifiers of proto2.bridge.MessageSet).
  template <typename Id, typename M>
  core::Error SetExtension(const Id& id, const M& message) {
    *protolegacyextension::MutableExtension(message_set_, id) = message;
    return core::Error();
  }
  // The extension's message, or the missing-extension error.
  template <typename Id>
  auto GetExtension(const Id& id) const {
    return protolegacyextension::GetExtension(message_set_.get(), id);
  }
  template <typename Id>
  bool HasExtension(const Id& id) const {
    return protolegacyextension::HasExtension(message_set_.get(), id);
  }

  bool Equal(const Status& other) const;
  bool ShallowEqual(const Status& other) const;

  // "generic::not_found"; "OK" for code 0.
  std::string ShortString() const;
  // ShortString, then ": " and the message when there is one.
  std::string String() const;

  // The error form.
  std::string Message() const override { return String(); }
  std::optional<Status> CarriedStatus() const override { return *this; }
  bool Timeout() const;
  bool Temporary() const;
  // True only when `target` is a canonical error whose code is CanonicalCode().
  bool Is(const core::Error& target) const;

 private:
  const Space* space_ = nullptr;
  Code code_ = 0;
  std::string msg_;
  std::unique_ptr<proto2::bridge::MessageSet> message_set_;
  Code canonical_code_ = 0;
};

// "status: the current status is nil": the extension operations on a missing
// status answer it.
const core::Error& ErrNilStatus();

// The extension operations that accept a missing status.
template <typename Id, typename M>
core::Error SetExtension(Status* st, const Id& id, const M& message) {
  if (st == nullptr) return ErrNilStatus();
  return st->SetExtension(id, message);
}
template <typename Id>
auto GetExtension(const Status* st, const Id& id) -> decltype(st->GetExtension(id)) {
  if (st == nullptr) return ErrNilStatus();
  return st->GetExtension(id);
}
template <typename Id>
bool HasExtension(const Status* st, const Id& id) {
  return st != nullptr && st->HasExtension(id);
}

// Constructors; all make canonical-space statuses. With the flag
// util_status_save_stack_trace on, the message gets "\n== STACK ==\n" and the
// calling task's stack appended.
Status New(Code code, std::string_view msg);
template <typename... Args>
Status Newf(Code code, std::string_view format, const Args&... args) {
  return New(code, core::Sprintf(format, args...));
}
// New in error form; nil for code 0.
core::Error Error(Code code, std::string_view msg);
template <typename... Args>
core::Error Errorf(Code code, std::string_view format, const Args&... args) {
  return Newf(code, format, args...).Err();
}

// Equality with a missing status read as the zero status.
bool Equal(const Status* a, const Status* b);
bool ShallowEqual(const Status* a, const Status* b);

}  // namespace status
