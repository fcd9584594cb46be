#include "offline/customer_onboard/prendix/perm/settings.h"

#include <gtest/gtest.h>

namespace perm {
namespace {

TEST(ApplianceTest, WordsAndTextForm) {
  struct Case { const char* word; std::string_view want; };
  const Case cases[] = {{"online", kEnabled}, {"Online", kEnabled}, {"OFFLINE", kDisabled},
                        {"EDGE", kRudire},    {"tape", ""},         {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(ApplianceFromWord(c.word).String(), c.want) << c.word;
  EXPECT_EQ(Appliance("Rudire appliance").String(), "");  // exact text only
}

TEST(FlagsTest, LogTextListsFieldsInOrder) {
  Flags f;
  f.SessionID = "S1";
  f.ApplianceType = Appliance(kRudire);
  f.CreateBucketName = "b";
  f.CreateBucketLoc = "US";
  f.UseVMEK = true;
  EXPECT_EQ(f.LogText(), "&{S1 Rudire Appliance  b US   false  true     false}");
}

}  // namespace
}  // namespace perm
