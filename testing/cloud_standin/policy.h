// IAM policies as the stand-in keeps them for projects, buckets and keys: role
// bindings, a policy version and an etag that changes with every write.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/result.h"

namespace standin {

// The first policy version that may hold conditional bindings.
inline constexpr int kConditionalPolicyVersion = 3;

struct Binding {
  std::string role;
  std::vector<std::string> members;
  nlohmann::json condition;  // null when the binding is unconditional
};

struct Policy {
  int version = 1;
  std::vector<Binding> bindings;
  // Bumped by every write; the etag is derived from it, so a writer holding an
  // older etag is refused.
  uint64_t generation = 1;

  // The etag as raw bytes (the key-management form) and as base64 (REST).
  std::string EtagBytes() const;
  std::string Etag() const;
  bool HasConditions() const;
  // True when `member` is bound to any of `roles`.
  bool Binds(const std::string& member, const std::vector<std::string>& roles) const;
};

// Reads the REST form {"version","etag","bindings":[{"role","members","condition"}]}.
// The etag is returned apart (empty when absent) for the caller's check.
struct PolicyWrite {
  Policy policy;
  std::string etag;
};
core::Result<PolicyWrite> PolicyFromJson(const nlohmann::json& j);
nlohmann::json PolicyToJson(const Policy& p);

// A member the IAM services accept: allUsers, allAuthenticatedUsers or
// "<kind>:<non-empty identity>".
bool ValidMember(const std::string& member);

// The checks every policy write makes, in the services' words: a non-nil error
// means 400 with its message.
core::Error CheckPolicyWrite(const Policy& incoming);
// The version rule of reads: a policy with conditions is only handed to a
// reader that asked for version 3.
core::Error CheckPolicyRead(const Policy& stored, int requested_version);

// Replaces `stored` with `incoming` when the etag matches (or is empty); false on a
// mismatch.
bool ApplyPolicyWrite(Policy& stored, PolicyWrite incoming);

// Another writer's grant: `member` joins the first unconditional binding of
// `role` (a new binding when there is none), and the etag changes as with any
// write.
void GrantOnPolicy(Policy& stored, const std::string& role, const std::string& member);

}  // namespace standin
