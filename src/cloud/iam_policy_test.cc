#include "cloud/iam_policy.h"

#include <gtest/gtest.h>

namespace cloud {
namespace {

using Json = nlohmann::json;

TEST(IamPolicy, AddMemberJoinsTheRoleOnceAndKeepsEverythingElse) {
  IamPolicy policy(Json::parse(R"({"kind":"storage#policy","etag":"CAE=","version":1,"bindings":[
      {"role":"roles/storage.admin","members":["user:a@x"]},
      {"role":"roles/storage.admin","members":["user:c@x"],"condition":{"expression":"true"}}]})"));
  EXPECT_TRUE(policy.AddMember("roles/storage.admin", "serviceAccount:s@p"));
  EXPECT_FALSE(policy.AddMember("roles/storage.admin", "serviceAccount:s@p"));
  EXPECT_TRUE(policy.AddMember("roles/pubsub.editor", "serviceAccount:s@p"));
  EXPECT_EQ(policy.json(), Json::parse(R"({"kind":"storage#policy","etag":"CAE=","version":1,"bindings":[
      {"role":"roles/storage.admin","members":["user:a@x","serviceAccount:s@p"]},
      {"role":"roles/storage.admin","members":["user:c@x"],"condition":{"expression":"true"}},
      {"role":"roles/pubsub.editor","members":["serviceAccount:s@p"]}]})"));
}

// A policy that binds one role several times (as earlier tools left them):
// a member any unconditional binding of the role holds is not added again; a
// member that only a conditional binding holds joins the first unconditional
// one, whose missing member list is made; a role bound only under a condition
// gets a new binding at the end.
TEST(IamPolicy, AddMemberLooksAtEveryUnconditionalBindingOfTheRole) {
  const Json conditional = Json::parse(R"({"role":"r","members":["m"],"condition":{"expression":"true"}})");
  struct Case {
    const char* name;
    Json bindings;
    Json want;
    bool added;
  };
  const Case cases[] = {
      {"held by the second binding",
       Json::array({{{"role", "r"}, {"members", {"a"}}}, {{"role", "s"}, {"members", {"m"}}},
                    {{"role", "r"}, {"members", {"b", "m"}}}}),
       Json::array({{{"role", "r"}, {"members", {"a"}}}, {{"role", "s"}, {"members", {"m"}}},
                    {{"role", "r"}, {"members", {"b", "m"}}}}),
       false},
      {"held only under a condition", Json::array({conditional, {{"role", "r"}}, {{"role", "r"}, {"members", {"b"}}}}),
       Json::array({conditional, {{"role", "r"}, {"members", {"m"}}}, {{"role", "r"}, {"members", {"b"}}}}),
       true},
      {"role only under a condition", Json::array({conditional, {{"role", "s"}, {"members", {"m"}}}}),
       Json::array({conditional, {{"role", "s"}, {"members", {"m"}}}, {{"role", "r"}, {"members", {"m"}}}}),
       true},
  };
  for (const Case& c : cases) {
    IamPolicy policy(Json{{"version", 3}, {"etag", "BwE="}, {"bindings", c.bindings}});
    EXPECT_EQ(policy.AddMember("r", "m"), c.added) << c.name;
    EXPECT_EQ(policy.json(), (Json{{"version", 3}, {"etag", "BwE="}, {"bindings", c.want}})) << c.name;
  }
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
