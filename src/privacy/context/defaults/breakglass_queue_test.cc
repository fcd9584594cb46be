// The break-glass justification queue and the de-duplication of break-glass
// entries.
#include "privacy/context/defaults/breakglass_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "privacy/context/merge/text_testing.h"
#include "privacy/context/proto/policy_breakglass.pb.h"
#include "privacy/ptoken/public/core/logical_policy.pb.h"

namespace privacycontextdefaults {
namespace {

using Breakglass = privacy::context::PolicyBreakglass;
using text_testing::FromText;

// Entries written in the text form, one per element.
PolicyBreakglassList entries(const std::vector<std::string>& texts) {
  PolicyBreakglassList list;
  for (const std::string& text : texts) *list.Add() = FromText<Breakglass>(text);
  return list;
}

// Turns the entries into text so that two lists compare with EXPECT_EQ and a mismatch prints
// readably.
std::vector<std::string> texts(const PolicyBreakglassList& list) {
  std::vector<std::string> out;
  for (const Breakglass& entry : list) out.push_back(entry.ShortDebugString());
  return out;
}

TEST(BreakglassQueueTest, DedupKeepsOnePerPolicyPreferringEvaluated) {
  struct Row {
    std::vector<std::string> in, want;
  };
  // In turn: an evaluated entry replaces the kept one but stays at the first position of its
  // policy; an unevaluated entry replaces nothing; an absent policy merges with an explicit 0; the
  // first of two evaluated entries stays, reasons included; empty input gives an empty result.
  const Row rows[] = {
      {{"policy: 5 evaluated: false", "policy: 7", "policy: 5 evaluated: true"},
       {"policy: 5 evaluated: true", "policy: 7"}},
      {{"policy: 5 evaluated: true", "policy: 5 evaluated: false"}, {"policy: 5 evaluated: true"}},
      {{"evaluated: false", "policy: 0 evaluated: true", "policy: 7"}, {"policy: 0 evaluated: true", "policy: 7"}},
      {{"policy: 5", "policy: 5 evaluated: true reasons { manual_reason: \"a\" }", "policy: 5 evaluated: true"},
       {"policy: 5 evaluated: true reasons { manual_reason: \"a\" }"}},
      {{}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.in));
    const PolicyBreakglassList in = entries(row.in);
    EXPECT_EQ(texts(dedupPolicyBreakglass(in)), texts(entries(row.want)));
    EXPECT_EQ(texts(in), texts(entries(row.in))) << "the input stays as it was";
  }
}

// The caller can keep the returned pointer and later check that a queue entry refers to the very
// same list.
Justifications justificationsOf(std::vector<std::string> texts) {
  auto list = std::make_shared<std::vector<policybreakglassutil::BreakGlassReason>>();
  for (std::string& text : texts) list->push_back({.FormattedJustification = std::move(text), .IsValid = true});
  return list;
}

TEST(BreakglassQueueTest, ATakenListOutlivesTheClear) {
  // The queue is shared by the whole process, so entries left by an earlier test would shift the
  // count and the indexes checked below.
  ClearTallyzQueue();
  const Justifications first = justificationsOf({"ticket/1"});
  ExportBreakglassJustifications(static_cast<ptoken::LogicalPolicy_Enum>(5), first, false);
  ExportBreakglassJustifications(static_cast<ptoken::LogicalPolicy_Enum>(7), justificationsOf({"ticket/2"}), true);
  const std::vector<PolicyAndJustification> taken = GetJustifications();
  ClearTallyzQueue();
  // Stops the test on a wrong size, because the lines below index the list.
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].Policy, 5);
  EXPECT_EQ(taken[0].FormattedJustification, first) << "the same justification list, not a copy";
  EXPECT_FALSE(taken[0].Evaluated);
  EXPECT_EQ(taken[1].Policy, 7);
  EXPECT_EQ(taken[1].FormattedJustification->at(0).FormattedJustification, "ticket/2");
  EXPECT_TRUE(taken[1].Evaluated);
  EXPECT_TRUE(GetJustifications().empty());
}

// One thread exports while another takes lists; each list taken is a prefix
// of what was exported, in order.
TEST(BreakglassQueueTest, ExportsWhileAnotherThreadTakesLists) {
  ClearTallyzQueue();
  constexpr int kExports = 500;
  std::atomic<bool> done{false};
  // Counts mismatched entries from the taker's thread; the main thread judges the total after the
  // join.
  std::atomic<int> badLists{0};
  std::thread taker([&] {
    // If the exports finish before this thread first looks, it checks no list at all; the size
    // check at the end still applies.
    while (!done.load()) {
      const std::vector<PolicyAndJustification> list = GetJustifications();
      for (size_t i = 0; i < list.size(); ++i) {
        // Export i carries policy i and exactly one justification, so a gap, a swapped pair or a
        // half-written entry shows up as a mismatch at its index.
        if (list[i].Policy != static_cast<int>(i) || list[i].FormattedJustification->size() != 1) badLists++;
      }
    }
  });
  for (int i = 0; i < kExports; ++i) {
    ExportBreakglassJustifications(static_cast<ptoken::LogicalPolicy_Enum>(i),
                                   justificationsOf({"ticket/" + std::to_string(i)}), i % 2 == 0);
  }
  // Set after the last export to end the taker's loop. The join must follow before the locals that
  // the thread captured by reference go out of scope.
  done = true;
  taker.join();
  EXPECT_EQ(badLists.load(), 0);
  EXPECT_EQ(GetJustifications().size(), static_cast<size_t>(kExports));
  // Leaves the shared queue empty for whatever test runs next.
  ClearTallyzQueue();
}

}  // namespace
}  // namespace privacycontextdefaults
