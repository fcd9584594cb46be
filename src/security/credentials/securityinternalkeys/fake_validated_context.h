// For tests: validated security contexts whose every answer is set by the
// test and which record the names of the questions asked, in order.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "security/context/proto/context.pb.h"
#include "security/credentials/credsinternal/internal_sec_ctx.h"
#include "security/credentials/proto/internal_iam_identity.pb.h"
#include "security/credentials/proto/iam_request_attributes.pb.h"
#include "security/credentials/proto/principal.pb.h"
#include "security/credentials/securityinternalkeys/securityinternalkeys.h"

namespace securityinternalkeys::testing {

// What a fake context answers. An unset optional is an absent answer.
struct Answers {
  std::optional<security::credentials::IAMRequestAttributes> iam_attributes;
  std::optional<security::credentials::InternalIAMIdentity> internal_identity;
  std::optional<security::context::LoggableSecurityContextProto> loggable;
  // The user: present or not, and with or without a user object.
  bool user_present = false;
  std::optional<security::credentials::UserPrincipalProto> user;
};

// The questions asked of a fake, by operation name.
class QuestionLog {
 public:
  void Record(const char* name) const {
    std::lock_guard lock(mu_);
    asked_.emplace_back(name);
  }
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> asked_;
};

// The answers and the question log every fake shares, on the interface
// `Base` (InternalVs or a derived one).
template <typename Base>
class FakeAnswers : public Base {
 public:
  explicit FakeAnswers(Answers answers) : answers_(std::move(answers)) {}
  Reported<security::credentials::IAMRequestAttributes> IAMAttributes() const override {
    log_.Record("IAMAttributes");
    return {Get(answers_.iam_attributes), answers_.iam_attributes.has_value()};
  }
  const security::context::LoggableSecurityContextProto* LoggableProto() const override {
    log_.Record("LoggableProto");
    return Get(answers_.loggable);
  }
  Reported<security::credentials::UserPrincipalProto> User() const override {
    log_.Record("User");
    return {Get(answers_.user), answers_.user_present};
  }
  // The names of the questions asked, in order.
  std::vector<std::string> Asked() const { return log_.Asked(); }

 protected:
  template <typename T>
  static const T* Get(const std::optional<T>& v) {
    return v ? &*v : nullptr;
  }
  const Answers& answers() const { return answers_; }
  const QuestionLog& log() const { return log_; }

 private:
  Answers answers_;
  QuestionLog log_;
};

// A context that is only an InternalVs (no internal identity).
class FakeInternalVs : public FakeAnswers<InternalVs> {
 public:
  explicit FakeInternalVs(Answers answers = {}) : FakeAnswers(std::move(answers)) {}
};

// A complete validated context; derive from it to answer more.
class FakeValidatedContext : public FakeAnswers<credsinternal::internalSecCtx> {
 public:
  explicit FakeValidatedContext(Answers answers = {}) : FakeAnswers(std::move(answers)) {}
  const security::credentials::InternalIAMIdentity* InternalIAMIdentity() const override {
    log().Record("InternalIAMIdentity");
    return Get(answers().internal_identity);
  }
};

// A request context holding `value` under ContextKey().
core::Context WithValidatedSecurity(ValidatedSecurity value);

}  // namespace securityinternalkeys::testing
