// Reading the state file: what it seeds, and the errors that name the entry.
#include "state.h"

#include <gtest/gtest.h>

#include "policy.h"

namespace standin {
namespace {

// One entry of each kind covered is linked to its parents by name, so the parse succeeds only if
// parents are read before children.
TEST(StandinStateTest, SeedsEveryKindOfResource) {
  auto state = ParseState(R"({"projects":[{"id":"p","number":7,"enabled_services":["a.velmorapis.com"],
      "billing":false,"pending_enables":true,
      "policy":{"bindings":[{"role":"roles/editor","members":["user:u@x"]}]}}],
      "buckets":[{"name":"b1","project":"p"}],
      "key_rings":[{"name":"projects/p/locations/global/keyRings/r"}],
      "crypto_keys":[{"name":"projects/p/locations/global/keyRings/r/cryptoKeys/k","purpose":"ASYMMETRIC_DECRYPT",
                      "algorithm":"RSA_DECRYPT_OAEP_4096_SHA256"}],
      "key_versions":[{"name":"projects/p/locations/global/keyRings/r/cryptoKeys/k/cryptoKeyVersions/4",
                       "state":"PENDING_GENERATION","pending_polls":2}],
      "appliances":[{"name":"projects/p/locations/l/appliances/a","sessionId":"S"}]})");
  // ASSERT ends the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(state.ok()) << state.error().Message();
  EXPECT_EQ(state->projects.at("p").number, 7);
  EXPECT_FALSE(state->projects.at("p").billing);
  EXPECT_TRUE(state->projects.at("p").pending_enables);
  // The right comes from the seeded roles/editor binding. Another user, or a project that doesn't
  // exist, gives plain false rather than an error.
  EXPECT_TRUE(HasProjectRights(*state, "p", "user:u@x"));
  EXPECT_FALSE(HasProjectRights(*state, "p", "user:other@x"));
  EXPECT_FALSE(HasProjectRights(*state, "nope", "user:u@x"));
  EXPECT_EQ(state->buckets.at("b1").location, "US");
  // The seeded version is number 4, so the key's next one is 4 + 1 = 5.
  EXPECT_EQ(state->keys.begin()->second.next_version, 5);
  EXPECT_EQ(state->versions.begin()->second.polls_left, 2);
  EXPECT_EQ(state->service_account_domain, kDefaultServiceAccountDomain);
}

// Compares whole messages, so the list name, the zero-based position and the quoting are all fixed
// by these cases.
TEST(StandinStateTest, ErrorsNameTheEntry) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"[]", "state file is not a JSON object"},
      {R"({"buckets":[{"name":"b","project":"none"}]})", "buckets[0]: unknown project \"none\""},
      {R"({"projects":[{"id":"p"},{"number":1}]})", "projects[1]: missing \"id\""},
      {R"({"projects":[{"id":"p","number":"x"}]})", ""},
      {R"({"projects":[{"id":"p","billing":"no"}]})", "projects[0]: \"billing\" must be true or false"},
      {R"({"projects":[{"id":"p","pending_enables":1}]})", "projects[0]: \"pending_enables\" must be true or false"},
      {R"({"crypto_keys":[{"name":"projects/p/locations/l/keyRings/r/cryptoKeys/k"}]})",
       "crypto_keys[0]: key \"projects/p/locations/l/keyRings/r/cryptoKeys/k\" has no key ring"},
      {R"({"key_rings":[{"name":"projects/p/locations/l/keyRings/r"}],
           "crypto_keys":[{"name":"projects/p/locations/l/keyRings/r/cryptoKeys/k","purpose":"NOPE"}]})",
       "crypto_keys[0]: unknown purpose \"NOPE\""},
  };
  for (const Case& c : cases) {
    auto state = ParseState(c.text);
    ASSERT_FALSE(state.ok()) << c.text;
    // A case without a message only checks that parsing fails.
    if (*c.message) {
      EXPECT_EQ(state.error().Message(), c.message);
    }
  }
}

// Checks which member forms are accepted, then the etag rule for policy writes: a write with an
// outdated etag is refused, one with the current etag goes through.
TEST(StandinPolicyTest, MembersAndEtags) {
  for (const char* good : {"allUsers", "user:a@b", "serviceAccount:x@p.iam.velmorserviceaccount.com", "group:g@x"}) {
    EXPECT_TRUE(ValidMember(good)) << good;
  }
  for (const char* bad : {"", "serviceAccount:", "a@b", "robot:x"}) EXPECT_FALSE(ValidMember(bad)) << bad;
  Policy stored;
  const std::string first = stored.Etag();
  EXPECT_FALSE(ApplyPolicyWrite(stored, PolicyWrite{Policy{}, "stale"}));
  // Etag `first` still being accepted shows that the refused write before it did not change the
  // stored policy's etag.
  EXPECT_TRUE(ApplyPolicyWrite(stored, PolicyWrite{Policy{}, first}));
  // The etag changes even though the policy written is as empty as the one it replaces, so `first`
  // can't be used for a second write.
  EXPECT_NE(stored.Etag(), first);
  EXPECT_TRUE(ApplyPolicyWrite(stored, PolicyWrite{Policy{}, ""}));
}

}  // namespace
}  // namespace standin
