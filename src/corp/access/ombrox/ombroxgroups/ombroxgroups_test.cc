// The partner-cloud test and the group lists it chooses.
#include "corp/access/ombrox/ombroxgroups/ombroxgroups.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/scoped_env.h"
#include "corp/access/ombrox/locality/locality.h"
#include "production/machine_locality/norvak/produniverse.h"

namespace ombroxgroups {
namespace {

// Checks the partner-cloud answer and the lists that follow from it, then the lists chosen at
// start-up. The first test drives IsRunningInNORVAK with a task handle and a replaced universe
// lookup for each case, and passes the answer to chooseLists. FakeUniverse gives one id for all
// its names.
class FakeUniverse final : public produniverse::Interface {
 public:
  explicit FakeUniverse(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  std::string Label() const override { return id_; }
  std::string Name() const override { return id_; }
  std::string ScopeID() const override { return id_; }

 private:
  std::string id_;
};

TEST(LocalityTest, PartnerCloudTest) {
  // The failing case returns this error together with a partner universe, so it passes only if the
  // error outranks the universe.
  const core::Error lookupFailed = core::New("universe table unreadable");
  const struct {
    std::string name;
    const char* taskHandle;  // null: unset
    self::UniverseAnswer universe;
    bool want;
    core::Error wantErr;
  } kCases[] = {
      {"no task, partner universe", nullptr, {std::make_shared<FakeUniverse>("ptn"), {}}, false, {}},
      {"empty task handle", "", {std::make_shared<FakeUniverse>("ptn"), {}}, false, {}},
      {"partner universe", "/pellar/c/u/j/0", {std::make_shared<FakeUniverse>("ptn"), {}}, true, {}},
      {"maker's universe", "/pellar/c/u/j/0", {std::make_shared<FakeUniverse>("vlm"), {}}, false, {}},
      {"no universe", "/pellar/c/u/j/0", {nullptr, {}}, false, {}},
      {"lookup fails", "/pellar/c/u/j/0", {std::make_shared<FakeUniverse>("ptn"), lookupFailed}, false,
       lookupFailed},
  };
  for (const auto& c : kCases) {
    core::ScopedEnv task("PELLAR_TASK_HANDLE", c.taskHandle);
    // Both this replacement and the environment setting are scoped to one pass of the loop, so no
    // case sees the one before it.
    auto universe = locality::MyProdUniverseOp().ScopedReplace([&] { return c.universe; });
    const locality::NORVAKAnswer got = locality::IsRunningInNORVAK();
    EXPECT_EQ(got.inNORVAK, c.want) << c.name;
    EXPECT_TRUE(got.error == c.wantErr) << c.name;
    // The lists follow the answer; an error counts as outside.
    const Lists lists = chooseLists(got.inNORVAK);
    // Three regular frontends plus five partner ones make 8; one streaming group plus five makes
    // 6; together they are 14, against 3 + 1 = 4 outside.
    EXPECT_EQ(lists.Ombrox.size(), c.want ? 8u : 3u) << c.name;
    EXPECT_EQ(lists.StreamingOmbrox.size(), c.want ? 6u : 1u) << c.name;
    // Rebuilt by hand to check the order of All as well as its length.
    std::vector<std::string> all = lists.Ombrox;
    all.insert(all.end(), lists.StreamingOmbrox.begin(), lists.StreamingOmbrox.end());
    EXPECT_EQ(lists.All, all) << c.name;
    EXPECT_EQ(lists.All.size(), c.want ? 14u : 4u) << c.name;
  }
}

TEST(OmbroxGroupsTest, ChosenAtStartUpOutsideAClusterTask) {
  // With the handle unset the answer is false before any universe lookup, so this test needs no
  // replacement for it.
  core::ScopedEnv task("PELLAR_TASK_HANDLE", nullptr);
  InitOmbroxGroups();
  EXPECT_EQ(Ombrox().size(), 3u);
  EXPECT_EQ(StreamingOmbrox().size(), 1u);
  EXPECT_EQ(All(), chooseLists(false).All);
}

}  // namespace
}  // namespace ombroxgroups
