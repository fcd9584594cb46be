// IAM policy record of the REST services (bucket and project policies), kept
// as the JSON the service sent so that the version, etag, conditions and every
// field not known here are written back unchanged.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace cloud {

class IamPolicy {
 public:
  IamPolicy() : json_(nlohmann::json::object()) {}
  explicit IamPolicy(nlohmann::json json) : json_(std::move(json)) {}

  // The policy of a service's answer, which must be a whole policy: a JSON
  // object with an etag, whose bindings (when present) are a list of objects
  // with a text role and a list of text members. A policy without an etag
  // cannot be written back safely: the write would replace whatever is
  // stored. `what` names the answer in the error.
  static core::Result<IamPolicy> FromAnswer(nlohmann::json answer, std::string_view what);

  // Grants `role` to `member` unless an unconditional binding of the role
  // already holds it (a policy may bind one role several times): the member
  // joins the role's first binding without a condition, or a new binding
  // {role, [member]} at the end when there is none. Conditional bindings and
  // every other field stay as they are. True when the member was added,
  // false when it already held the role (the policy is unchanged).
  bool AddMember(std::string_view role, std::string_view member);
  // Appends the binding {role, members} at the end, whatever is already bound.
  void AppendBinding(std::string_view role, const std::vector<std::string>& members);

  // The members bound to `role` (by every binding of it), in order.
  std::vector<std::string> Members(std::string_view role) const;
  int version() const;
  const nlohmann::json& json() const { return json_; }

 private:
  nlohmann::json& Bindings();

  nlohmann::json json_;
};

}  // namespace cloud
