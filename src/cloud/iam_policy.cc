// Changing IAM policy records.
#include "cloud/iam_policy.h"

#include <algorithm>

namespace cloud {

nlohmann::json& IamPolicy::Bindings() {
  if (!json_.is_object()) json_ = nlohmann::json::object();
  nlohmann::json& bindings = json_["bindings"];
  if (!bindings.is_array()) bindings = nlohmann::json::array();
  return bindings;
}

void IamPolicy::AddMember(std::string_view role, std::string_view member) {
  nlohmann::json& bindings = Bindings();
  for (nlohmann::json& binding : bindings) {
    if (!binding.is_object() || binding.value("role", "") != role || binding.contains("condition")) continue;
    nlohmann::json& members = binding["members"];
    if (!members.is_array()) members = nlohmann::json::array();
    if (std::find(members.begin(), members.end(), member) == members.end()) members.push_back(member);
    return;
  }
  bindings.push_back({{"role", role}, {"members", {member}}});
}

void IamPolicy::AppendBinding(std::string_view role, const std::vector<std::string>& members) {
  Bindings().push_back({{"role", role}, {"members", members}});
}

std::vector<std::string> IamPolicy::Members(std::string_view role) const {
  std::vector<std::string> out;
  auto bindings = json_.find("bindings");
  if (bindings == json_.end() || !bindings->is_array()) return out;
  for (const nlohmann::json& binding : *bindings) {
    if (!binding.is_object() || binding.value("role", "") != role) continue;
    auto members = binding.find("members");
    if (members == binding.end() || !members->is_array()) continue;
    for (const nlohmann::json& m : *members) {
      if (m.is_string()) out.push_back(m.get<std::string>());
    }
  }
  return out;
}

int IamPolicy::version() const {
  auto it = json_.find("version");
  return it != json_.end() && it->is_number_integer() ? it->get<int>() : 0;
}

}  // namespace cloud
