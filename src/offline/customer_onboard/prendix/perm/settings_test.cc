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

// Every field set, each to its own value, so that any two fields swapped or
// one left out changes the text; the booleans sit at fields 8, 10 and 15.
TEST(FlagsTest, LogTextHoldsEveryFieldInItsPlace) {
  struct Case {
    bool new_key, vmek, export_session;
    const char* want_bools[3];
  };
  const Case cases[] = {{true, false, false, {"true", "false", "false"}},
                        {false, true, false, {"false", "true", "false"}},
                        {false, false, true, {"false", "false", "true"}}};
  for (const Case& c : cases) {
    Flags f;
    f.SessionID = "s1";
    f.ApplianceType = Appliance(kEnabled);
    f.ExistingBucketName = "b3";
    f.CreateBucketName = "b4";
    f.CreateBucketLoc = "l5";
    f.ObjectPrefix = "p6";
    f.ExistingKeyPath = "k7";
    f.CreateNewKey = c.new_key;
    f.CreateKMSLoc = "l9";
    f.UseVMEK = c.vmek;
    f.ExistingCustServiceAcc = "a11";
    f.TenantRVXPP4SA = "a12";
    f.ExistingCorvaneSA = "a13";
    f.ApplianceResource = "r14";
    f.ExportSession = c.export_session;
    EXPECT_EQ(f.LogText(), std::string("&{s1 Rezeza Appliance with Enabled connectivity b3 b4 l5 p6 k7 ") +
                               c.want_bools[0] + " l9 " + c.want_bools[1] + " a11 a12 a13 r14 " + c.want_bools[2] +
                               "}");
  }
}

// An empty field leaves nothing between its neighbouring blanks, the first
// one too: an order with no session ID logs "&{" and a blank before the type.
TEST(FlagsTest, LogTextKeepsTheBlanksOfEmptyLeadingFields) {
  Flags f;
  f.ApplianceType = Appliance(kDisabled);
  EXPECT_EQ(f.LogText(), "&{ Rezeza Appliance with Disabled connectivity      false  false     false}");
  Flags g;
  g.UseVMEK = true;
  g.ApplianceResource = "r14";
  EXPECT_EQ(g.LogText(), "&{       false  true    r14 false}");
}

}  // namespace
}  // namespace perm
