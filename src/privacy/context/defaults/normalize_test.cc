// The normal and deduplicated forms of the configuration's enumeration lists.
#include "privacy/context/defaults/normalize.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "privacy/context/proto/privacy_context_config.pb.h"

namespace privacycontextdefaults {
namespace {

using privacy::context::PrivacyContextDefaultConfig;
using List = google::protobuf::RepeatedField<int>;

// Checks normalize and dedupKeepFirst on the list types they are used with: repeated enum fields
// of the configuration and a vector of enum values. The field tests fill a list inside a fresh
// message, change it in place through the mutable accessor, and read the result back from that
// message. The cases cover repeats that are not adjacent, lists of one repeated value and empty
// lists, and for dedupKeepFirst both of its algorithms.
TEST(NormalizeTest, SortsAndDropsRepeatsOnEachListKind) {
  struct Case {
    std::vector<int> in, want;
  };
  struct Kind {
    const char* name;
    // An accessor instead of a list, so that the same function finds the field both in the message
    // being changed and in the decoded copy.
    std::function<List*(PrivacyContextDefaultConfig&)> list;
    Case own;  // with values the kind declares (3 is no data usage)
  };
  const Kind kinds[] = {
      {"launch groups", [](PrivacyContextDefaultConfig& c) { return c.mutable_conditional_opt_out_of_launch_group(); },
       {{3, 1, 3, 2}, {1, 2, 3}}},
      {"processing purposes", [](PrivacyContextDefaultConfig& c) { return c.mutable_processing_purpose(); },
       {{3, 1, 3, 2}, {1, 2, 3}}},
      {"data usages", [](PrivacyContextDefaultConfig& c) { return c.mutable_ads_processing_purpose(); },
       {{4, 1, 4, 2}, {1, 2, 4}}},
  };
  for (const Kind& kind : kinds) {
    // Each kind runs its own case, then two shared ones: a pair of equal values that shrinks to
    // one, and an empty list that must stay empty.
    for (const Case& c : {kind.own, Case{{2, 2}, {2}}, Case{{}, {}}}) {
      SCOPED_TRACE(std::string(kind.name) + " " + testing::PrintToString(c.in));
      PrivacyContextDefaultConfig cfg;
      // Points into `cfg`, so normalising the list changes the message that is serialised below.
      List* list = kind.list(cfg);
      list->Add(c.in.begin(), c.in.end());
      normalize(*list);
      EXPECT_EQ(std::vector<int>(list->begin(), list->end()), c.want);
      // The record encodes what the list now holds.
      PrivacyContextDefaultConfig decoded;
      ASSERT_TRUE(decoded.ParseFromString(cfg.SerializeAsString()));
      EXPECT_EQ(kind.list(decoded)->size(), static_cast<int>(c.want.size()));
    }
  }
}

TEST(NormalizeTest, WorksOnListsOfEnumValues) {
  using privacy::data_governance::attributes::ProcessingPurpose;
  std::vector<ProcessingPurpose::Purpose> purposes = {ProcessingPurpose::USER_SUPPORT,
                                                      ProcessingPurpose::TRUST_SAFETY,
                                                      ProcessingPurpose::USER_SUPPORT};
  // The sort matters even though the first two values are already ascending: std::unique drops
  // only adjacent repeats, so without it the second USER_SUPPORT, after TRUST_SAFETY, would
  // survive.
  normalize(purposes);
  EXPECT_EQ(purposes, (std::vector<ProcessingPurpose::Purpose>{ProcessingPurpose::USER_SUPPORT,
                                                               ProcessingPurpose::TRUST_SAFETY}));
}

TEST(NormalizeTest, DedupKeepsFirstOccurrenceInOrder) {
  struct Case {
    std::vector<int> in, want;
  };
  // Lists at the in-place limit and one beyond it: 40, 39, ... with every
  // value repeated after a later one.
  auto longList = [](bool beyond) {
    // Each round adds two entries. 16 rounds give 32 entries, exactly kDedupInPlaceMax, which
    // still takes the in-place search; 32 rounds give 64 and take the branch with the set.
    const int distinct = beyond ? static_cast<int>(kDedupInPlaceMax) : static_cast<int>(kDedupInPlaceMax) / 2;
    Case c;
    for (int v = distinct; v > 0; --v) {
      c.in.push_back(v);
      // After the first round v + 1 is the value the previous round began with, so it is a repeat:
      // with 16 rounds the input starts 16, 17, 15, 16, 14, 15.
      c.in.push_back(v + 1);
      c.want.push_back(v);
    }
    // Only the first round's v + 1 is new. It is the second entry of the input, so it belongs
    // second in the result: 16, 17, 15, 14 and so on down to 1.
    c.want.insert(c.want.begin() + 1, distinct + 1);
    return c;
  };
  // In the first case 3 and 5 stay in place, the second 3 is skipped, 2 is moved into its slot,
  // and the last 5 and 3 are skipped; what lies beyond the three kept values is then erased.
  const Case cases[] = {
      {{3, 5, 3, 2, 5, 3}, {3, 5, 2}},
      {{2, 6, 27, 6, 2}, {2, 6, 27}},
      {{4}, {4}},
      {{}, {}},
      {{7, 7, 7}, {7}},
      longList(false),
      longList(true),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    PrivacyContextDefaultConfig cfg;
    cfg.mutable_request_policy_rollout_enforcement_mode()->Add(c.in.begin(), c.in.end());
    dedupKeepFirst(*cfg.mutable_request_policy_rollout_enforcement_mode());
    const auto& modes = cfg.request_policy_rollout_enforcement_mode();
    EXPECT_EQ(std::vector<int>(modes.begin(), modes.end()), c.want);
  }
}

}  // namespace
}  // namespace privacycontextdefaults
