// Changing IAM policy records.
#include "cloud/iam_policy.h"

#include <algorithm>

#include "core/format.h"
#include "util/status/status.h"

namespace cloud {
namespace {

// A missing field and one of another type both give false, so a caller may take the text by
// reference once this is true.
bool IsText(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string();
}

// True when the binding is an object whose role is `role`.
bool HasRole(const nlohmann::json& binding, std::string_view role) {
  if (!binding.is_object()) return false;
  auto it = binding.find("role");
  return it != binding.end() && it->is_string() && it->get_ref<const std::string&>() == role;
}

// The empty error means the bindings are usable, and an absent list counts as usable. Otherwise
// the first bad binding is named by its index from zero: a number as the second binding's role
// gives "binding 1 has no text role".
core::Error BindingsError(const nlohmann::json& policy) {
  auto bindings = policy.find("bindings");
  if (bindings == policy.end()) return core::Error();
  if (!bindings->is_array()) return core::New("its bindings are not a list");
  for (size_t i = 0; i < bindings->size(); ++i) {
    const nlohmann::json& binding = (*bindings)[i];
    if (!binding.is_object()) return core::Errorf("binding %d is not an object", i);
    if (!IsText(binding, "role")) return core::Errorf("binding %d has no text role", i);
    auto members = binding.find("members");
    // A binding without members passes, because AddMember makes the missing list and Members skips
    // such a binding.
    if (members == binding.end()) continue;
    if (!members->is_array() || !std::all_of(members->begin(), members->end(),
                                             [](const nlohmann::json& m) { return m.is_string(); })) {
      return core::Errorf("binding %d has members that are not a list of texts", i);
    }
  }
  return core::Error();
}

}  // namespace

core::Result<IamPolicy> IamPolicy::FromAnswer(nlohmann::json answer, std::string_view what) {
  if (!answer.is_object()) return status::Error(status::kInternal, core::Sprintf("%s is not a JSON object", what));
  // IsText has to come first: on an object without the field, operator[] would insert a null etag,
  // and get_ref throws on a value that is not text.
  if (!IsText(answer, "etag") || answer["etag"].get_ref<const std::string&>().empty()) {
    return status::Error(status::kInternal, core::Sprintf("%s has no etag", what));
  }
  if (core::Error err = BindingsError(answer)) {
    return status::Error(status::kInternal, core::Sprintf("%s is not a policy: %s", what, err.Message()));
  }
  return IamPolicy(std::move(answer));
}

// Gets or makes the list inside json_, so {} becomes {"bindings":[]}. A value of another type is
// replaced, which can happen since the public constructors check nothing.
nlohmann::json& IamPolicy::Bindings() {
  if (!json_.is_object()) json_ = nlohmann::json::object();
  nlohmann::json& bindings = json_["bindings"];
  if (!bindings.is_array()) bindings = nlohmann::json::array();
  return bindings;
}

bool IamPolicy::AddMember(std::string_view role, std::string_view member) {
  nlohmann::json& bindings = Bindings();
  nlohmann::json* first = nullptr;
  for (nlohmann::json& binding : bindings) {
    if (!HasRole(binding, role) || binding.contains("condition")) continue;
    // Only remembered here, since a later binding may still hold the member: adding m to r:[a],
    // r:[b,m] returns false at the second.
    if (!first) first = &binding;
    auto members = binding.find("members");
    if (members != binding.end() && members->is_array() &&
        std::find(members->begin(), members->end(), member) != members->end()) {
      return false;
    }
  }
  if (!first) {
    bindings.push_back({{"role", role}, {"members", {member}}});
    return true;
  }
  // For {"role":"r"} operator[] inserts a null, which the next line turns into a list before the
  // member is added.
  nlohmann::json& members = (*first)["members"];
  if (!members.is_array()) members = nlohmann::json::array();
  members.push_back(member);
  return true;
}

void IamPolicy::AppendBinding(std::string_view role, const std::vector<std::string>& members) {
  Bindings().push_back({{"role", role}, {"members", members}});
}

// Conditional bindings count here, unlike in AddMember, and repeats are kept. A member listed here
// can therefore still be added by AddMember.
std::vector<std::string> IamPolicy::Members(std::string_view role) const {
  std::vector<std::string> out;
  auto bindings = json_.find("bindings");
  if (bindings == json_.end() || !bindings->is_array()) return out;
  for (const nlohmann::json& binding : *bindings) {
    if (!HasRole(binding, role)) continue;
    auto members = binding.find("members");
    if (members == binding.end() || !members->is_array()) continue;
    for (const nlohmann::json& m : *members) {
      if (m.is_string()) out.push_back(m.get<std::string>());
    }
  }
  return out;
}

// Zero stands for a missing version and for one that is not an integer, such as the text "3".
int IamPolicy::version() const {
  auto it = json_.find("version");
  return it != json_.end() && it->is_number_integer() ? it->get<int>() : 0;
}

}  // namespace cloud
