// IAM policy reading, writing and the checks the services make on them.
#include "core/encoding.h"
#include "policy.h"

#include <algorithm>
#include <array>

#include "core/format.h"

namespace standin {
namespace {

// The kinds allowed before the colon; the two members without a colon are handled in ValidMember
// itself.
constexpr std::array<const char*, 10> kMemberKinds = {"user",          "serviceAccount", "group",   "domain",
                                                      "principal",     "principalSet",   "deleted", "projectOwner",
                                                      "projectEditor", "projectViewer"};

}  // namespace

// Writes the generation with its highest byte first: 258 becomes six zero bytes, then 1 and 2.
std::string Policy::EtagBytes() const {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[7 - i] = static_cast<char>((generation >> (8 * i)) & 0xff);
  return bytes;
}

std::string Policy::Etag() const { return core::Base64Encode(EtagBytes()); }

bool Policy::HasConditions() const {
  return std::any_of(bindings.begin(), bindings.end(), [](const Binding& b) { return !b.condition.is_null(); });
}

// Members are compared as exact text, kind prefix included; a group or domain is not expanded to
// the people in it.
bool Policy::Binds(const std::string& member, const std::vector<std::string>& roles) const {
  for (const Binding& b : bindings) {
    if (std::find(roles.begin(), roles.end(), b.role) == roles.end()) continue;
    if (std::find(b.members.begin(), b.members.end(), member) != b.members.end()) return true;
  }
  return false;
}

// Checks the shape alone; role names, member kinds and the version rule are left to
// CheckPolicyWrite. Absent fields keep the defaults of Policy, so a missing version reads as 1,
// and a generation in the input is ignored.
core::Result<PolicyWrite> PolicyFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return core::New("policy must be a JSON object");
  PolicyWrite out;
  if (j.contains("version")) {
    if (!j["version"].is_number_integer()) return core::New("policy version must be an integer");
    out.policy.version = j["version"].get<int>();
  }
  if (j.contains("etag")) {
    if (!j["etag"].is_string()) return core::New("policy etag must be a string");
    out.etag = j["etag"].get<std::string>();
  }
  if (j.contains("bindings")) {
    if (!j["bindings"].is_array()) return core::New("policy bindings must be a list");
    for (const auto& jb : j["bindings"]) {
      // The null default lets one test catch both a missing role and one that is not a text.
      if (!jb.is_object() || !jb.value("role", nlohmann::json()).is_string()) {
        return core::New("every binding needs a role");
      }
      Binding b;
      b.role = jb["role"].get<std::string>();
      if (jb.contains("members")) {
        if (!jb["members"].is_array()) return core::New("binding members must be a list");
        for (const auto& m : jb["members"]) {
          if (!m.is_string()) return core::New("binding members must be texts");
          b.members.push_back(m.get<std::string>());
        }
      }
      // An explicit null is the same as no condition, since the other functions test for null.
      if (jb.contains("condition")) b.condition = jb["condition"];
      out.policy.bindings.push_back(std::move(b));
    }
  }
  return out;
}

nlohmann::json PolicyToJson(const Policy& p) {
  nlohmann::json j = {{"version", p.version}, {"etag", p.Etag()}};
  nlohmann::json bindings = nlohmann::json::array();
  for (const Binding& b : p.bindings) {
    nlohmann::json jb = {{"role", b.role}, {"members", b.members}};
    if (!b.condition.is_null()) jb["condition"] = b.condition;
    bindings.push_back(std::move(jb));
  }
  // A policy without bindings leaves the key out instead of sending an empty list.
  if (!bindings.empty()) j["bindings"] = std::move(bindings);
  return j;
}

// Splits at the first colon, so an identity may contain further colons. "user:" fails for its
// empty identity, and "robot:x" for its unknown kind.
bool ValidMember(const std::string& member) {
  if (member == "allUsers" || member == "allAuthenticatedUsers") return true;
  const size_t colon = member.find(':');
  if (colon == std::string::npos || colon + 1 == member.size()) return false;
  const std::string kind = member.substr(0, colon);
  return std::find(kMemberKinds.begin(), kMemberKinds.end(), kind) != kMemberKinds.end();
}

core::Error CheckPolicyWrite(const Policy& incoming) {
  for (const Binding& b : incoming.bindings) {
    // Searching backwards from position 0 tests for a prefix, so a role must start with one of
    // these three.
    if (b.role.rfind("roles/", 0) != 0 && b.role.rfind("projects/", 0) != 0 && b.role.rfind("organizations/", 0) != 0) {
      return core::New(core::Sprintf("Role %s is not supported.", b.role));
    }
    for (const std::string& m : b.members) {
      if (!ValidMember(m)) return core::New(core::Sprintf("Invalid argument: member %q", m));
    }
    // The version is that of the written policy itself. As a missing version reads as 1, a
    // conditional binding sent without one is refused.
    if (!b.condition.is_null() && incoming.version < kConditionalPolicyVersion) {
      return core::New("Conditional role bindings require policy version 3.");
    }
  }
  return {};
}

// A reader that names no version passes 0 and is refused like one that asks for 1; policies
// without conditions pass for any version.
core::Error CheckPolicyRead(const Policy& stored, int requested_version) {
  if (stored.HasConditions() && requested_version < kConditionalPolicyVersion) {
    return core::New("The policy has conditional role bindings; request policy version 3 to read it.");
  }
  return {};
}

// Expects a policy that has passed CheckPolicyWrite and changes nothing when it returns false.
bool ApplyPolicyWrite(Policy& stored, PolicyWrite incoming) {
  // An empty etag skips the comparison, so such a write replaces whatever is stored.
  if (!incoming.etag.empty() && incoming.etag != stored.Etag()) return false;
  // Taken before the assignment below, which overwrites the generation with the incoming policy's
  // default of 1. Without this, the etag would fall back to an earlier value and an outdated
  // writer could match it.
  const uint64_t next = stored.generation + 1;
  stored = std::move(incoming.policy);
  if (stored.version == 0) stored.version = 1;
  stored.generation = next;
  return true;
}

void GrantOnPolicy(Policy& stored, const std::string& role, const std::string& member) {
  // Counts up even when the member is already bound, so an etag read before this call stops
  // matching in either case.
  ++stored.generation;
  for (Binding& b : stored.bindings) {
    // A binding with a condition is passed over, as joining it would tie the grant to that
    // condition.
    if (b.role != role || !b.condition.is_null()) continue;
    if (std::find(b.members.begin(), b.members.end(), member) == b.members.end()) b.members.push_back(member);
    return;
  }
  stored.bindings.push_back(Binding{role, {member}, nullptr});
}

}  // namespace standin
