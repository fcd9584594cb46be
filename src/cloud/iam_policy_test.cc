#include "cloud/iam_policy.h"

#include <gtest/gtest.h>

namespace cloud {
namespace {

using Json = nlohmann::json;

TEST(IamPolicy, AddMemberJoinsTheRoleOnceAndKeepsEverythingElse) {
  IamPolicy policy(Json::parse(R"({"kind":"storage#policy","etag":"CAE=","version":1,"bindings":[
      {"role":"roles/storage.admin","members":["user:a@x"]},
      {"role":"roles/storage.admin","members":["user:c@x"],"condition":{"expression":"true"}}]})"));
  policy.AddMember("roles/storage.admin", "serviceAccount:s@p");
  policy.AddMember("roles/storage.admin", "serviceAccount:s@p");
  policy.AddMember("roles/pubsub.editor", "serviceAccount:s@p");
  EXPECT_EQ(policy.json(), Json::parse(R"({"kind":"storage#policy","etag":"CAE=","version":1,"bindings":[
      {"role":"roles/storage.admin","members":["user:a@x","serviceAccount:s@p"]},
      {"role":"roles/storage.admin","members":["user:c@x"],"condition":{"expression":"true"}},
      {"role":"roles/pubsub.editor","members":["serviceAccount:s@p"]}]})"));
}

TEST(IamPolicy, AppendBindingAddsAtTheEndEvenWhenTheRoleIsBound) {
  IamPolicy policy(Json::parse(R"({"version":3,"etag":"x","bindings":[{"role":"r","members":["m"]}]})"));
  policy.AppendBinding("r", {"m"});
  EXPECT_EQ(policy.json()["bindings"].size(), 2u);
  EXPECT_EQ(policy.Members("r"), (std::vector<std::string>{"m", "m"}));
  EXPECT_EQ(policy.version(), 3);

  IamPolicy empty(Json::parse("{}"));
  empty.AppendBinding("r", {"m"});
  EXPECT_EQ(empty.json(), Json::parse(R"({"bindings":[{"role":"r","members":["m"]}]})"));
}

}  // namespace
}  // namespace cloud
