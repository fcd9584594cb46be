// The checks of flag values made before anything else, the transfer account
// given beside an order, and the forms of the IDs, names and locations the
// run will send.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/temp_dir.h"
#include "offline/customer_onboard/prendix/setup/project_id.h"
#include "offline/customer_onboard/prendix/setup/settings.h"
#include "offline/external/base/log/log.h"

namespace prendix {
namespace {

// Nothing fetches this order: CheckFlagValues looks only at the flags, and the transfer account
// test passes its own callback where the order would be read. The name only has to be non-empty
// and of the usual form.
constexpr char kFlagsOrder[] = "projects/p/locations/l/appliances/a";
constexpr char kNoTypeError[] = "invalid appliance_type. Possible values: online, offline, edge";

// A flag written without its value takes the next argument as the value, so "--session_id
// --appliance_type=offline" leaves session_id holding "--appliance_type=offline". The test pins
// how that is told from a real value, and that the type word is checked even when an order is
// named.
TEST(CheckFlagValuesTest, ForgottenValuesAndTypeWords) {
  // Builds the expected text around the flag that lost its value, not the one that was swallowed,
  // since the first is what the user has to correct.
  auto missing = [](const std::string& flag, const std::string& value) {
    return "the value of --" + flag + " is \"" + value + "\": did its value go missing? Write --" + flag + "=VALUE";
  };
  struct Case {
    const char* name;
    std::function<void(ToolFlags&)> set;
    std::string error;  // "" for accepted
  };
  // Only two dashes at the start count as a lost value: "-p/" and "S--1" pass. For appliance_type
  // the lost-value error must win over kNoTypeError, although "--session_id=S" is no type word
  // either.
  const Case cases[] = {
      {"defaults", [](ToolFlags&) {}, ""},
      {"session ID took the next flag", [](ToolFlags& t) { t.session_id = "--appliance_type=offline"; },
       missing("session_id", "--appliance_type=offline")},
      {"order name took the next flag", [](ToolFlags& t) { t.appliance_name = "--use_vmek"; },
       missing("appliance_name", "--use_vmek")},
      {"key location took the next flag", [](ToolFlags& t) { t.create_kms_loc = "--create_bucket_name=b"; },
       missing("create_kms_loc", "--create_bucket_name=b")},
      {"transfer account took the next flag", [](ToolFlags& t) { t.tenant_rvxp_p4sa = "--env=dev"; },
       missing("tenant_rvxp_p4sa", "--env=dev")},
      {"account project took the next flag", [](ToolFlags& t) { t.sa_project = "--x"; }, missing("sa_project", "--x")},
      {"type took the next flag", [](ToolFlags& t) { t.appliance_type = "--session_id=S"; },
       missing("appliance_type", "--session_id=S")},
      {"one dash is a value", [](ToolFlags& t) { t.object_prefix = "-p/"; }, ""},
      {"dashes inside are a value", [](ToolFlags& t) { t.session_id = "S--1"; }, ""},
      {"bogus type beside an order",
       [](ToolFlags& t) {
         t.appliance_name = kFlagsOrder;
         t.appliance_type = "bogus";
       },
       kNoTypeError},
      {"empty type beside an order",
       [](ToolFlags& t) {
         t.appliance_name = kFlagsOrder;
         // An empty type is refused like an unknown word, while the "defaults" case, which leaves
         // the field alone, passes: giving the flag an empty value is not the same as leaving it
         // out.
         t.appliance_type = "";
       },
       kNoTypeError},
      {"type in capitals beside an order",
       [](ToolFlags& t) {
         // Type words are compared without regard to case, so "OFFLINE" here and "Edge" below are
         // both accepted.
         t.appliance_name = kFlagsOrder;
         t.appliance_type = "OFFLINE";
       },
       ""},
      {"edge", [](ToolFlags& t) { t.appliance_type = "Edge"; }, ""},
  };
  for (const Case& c : cases) {
    ToolFlags tool;
    c.set(tool);
    const core::Error err = CheckFlagValues(tool);
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.name;
  }
}

// --tenant_rvxp_p4sa given beside an order naming another transfer account
// wins, and the log says which was used.
TEST(InitNonInteractiveModeTest, TransferAccountFlagWinsOverTheOrders) {
  constexpr char kOrderAgent[] = "order-agent@t.example";
  constexpr char kFlagAgent[] = "flag-agent@t.example";
  struct Case {
    const char* name;
    const char* flag;
    const char* order;  // what the order names ("" for none)
    const char* want;
    bool logged;
  };
  // The log line is due only when both sides name an account and the two differ. With one side
  // empty, or the same address on both, nothing was overridden and nothing may be logged.
  const Case cases[] = {
      {"flag over the order's", kFlagAgent, kOrderAgent, kFlagAgent, true},
      {"order's without a flag", "", kOrderAgent, kOrderAgent, false},
      {"flag when the order names none", kFlagAgent, "", kFlagAgent, false},
      {"the same in both", kFlagAgent, kFlagAgent, kFlagAgent, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::TempDir dir("transfer_account");
    auto closer = extlog::OutputToFile(dir.File("prendix.log"));
    ASSERT_TRUE(closer.ok()) << closer.error().Message();
    ToolFlags tool;
    tool.appliance_name = kFlagsOrder;
    tool.tenant_rvxp_p4sa = c.flag;
    perm::Flags f = FlagsFromCommandLine(tool);
    // The callback plays the reading of the order: it overwrites the account when the order names
    // one and otherwise leaves the settings as they came. In the first case it puts kOrderAgent in
    // place, so the flag's value must still win after the callback has run.
    const core::Error err = InitNonInteractiveMode(
        tool,
        [&](perm::Flags& fl) {
          if (*c.order != '\0') fl.TenantRVXPP4SA = c.order;
          return core::Error();
        },
        f);
    // The log is closed before it is read below, and the sink is set back before the assertion on
    // err, which would otherwise leave the function with logging still pointed at the closed file.
    ASSERT_FALSE((*closer)());
    extlog::SetSink(1);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(f.TenantRVXPP4SA, c.want);
    const std::string log = dir.Read("prendix.log");
    const std::string line = "Transfer service account of --tenant_rvxp_p4sa used instead of the order's ### ";
    // Compares presence with the expectation in both directions, so a line logged without need
    // fails the case just as a missing one does.
    EXPECT_EQ(log.find(line) != std::string::npos, c.logged) << log;
    if (c.logged) {
      EXPECT_NE(log.find(std::string("used=") + kFlagAgent), std::string::npos) << log;
      EXPECT_NE(log.find(std::string("order=") + kOrderAgent), std::string::npos) << log;
    }
  }
}

TEST(ProjectIdTest, PlainAndDomainScopedForms) {
  struct Case {
    const char* id;
    bool ok;
  };
  // The length limits are tried on both sides: 6 and 30 characters pass, 5 and 31 fail. With a
  // domain the part after the colon must satisfy the minimum by itself, so "example.com:ab" fails
  // although it is 14 characters long. One colon at most is allowed, with a lower-case domain
  // before it. The whole text has to match: a trailing carriage return or a second line is
  // refused, not cut off.
  const Case cases[] = {
      {"demo-project", true},
      {"abcdef", true},
      {"a23456789012345678901234567890", true},  // 30 characters
      {"example.com:my-proj1", true},
      {"a-b.c:abcdef", true},
      {"abcde", false},
      {"a234567890123456789012345678901", false},  // 31 characters
      {"1bcdef", false},
      {"abcde-", false},
      {"Bad_Project", false},
      {"bad_project", false},
      {"(unset)", false},
      {"demo-project\r", false},
      {"demo-project\nother-project", false},
      {" demo-project", false},
      {":abcdef", false},
      {"Example.com:abcdef", false},
      {"a:b:abcdef", false},
      {"example.com:ab", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsProjectId(c.id), c.ok) << testing::PrintToString(c.id);

  EXPECT_FALSE(CheckApplianceAccountProject("rezeza-appliance-taviko"));
  // The expected text takes the rule from kProjectIdRule, so rewording the rule needs no change
  // here.
  EXPECT_EQ(CheckApplianceAccountProject("Bad_Project").Message(),
            std::string("invalid --sa_project \"Bad_Project\": the project of the appliance service account must be "
                        "a project ID (") +
                kProjectIdRule + ")");
}

// The appliance account's ID is "la-" and the session ID in lower case, and
// every run grants it roles: whatever the appliance type, it must be a
// service-account ID.
TEST(CheckApplianceAccountTest, TheIdMadeFromTheSessionIdForEveryType) {
  const std::string rule =
      "6 to 30 characters: a lower-case letter, then lower-case letters, digits or \"-\", not ending in \"-\"";
  struct Case {
    std::string session;
    std::string_view type;
    std::string error;  // "" for accepted
  };
  // "la-" uses 3 of the 30 characters, which leaves 27 for the session ID: 27 give an ID of 30 and
  // pass, 28 give 31 and fail. At the short end "S1" gives "la-s1", 5 characters where 6 are
  // needed. The message quotes the session ID as it was given but the account ID in lower case.
  const Case cases[] = {
      {"SESS-01", perm::kDisabled, ""},
      {std::string(27, 'S'), perm::kDisabled, ""},
      {"sess_01", perm::kDisabled,
       "invalid session ID \"sess_01\": the ID \"la-sess_01\" of the appliance service account made from it is not "
       "a service-account ID (" + rule + ")"},
      {std::string(28, 's'), perm::kRudire,
       "invalid session ID \"" + std::string(28, 's') + "\": the ID \"la-" + std::string(28, 's') +
           "\" of the appliance service account made from it is not a service-account ID (" + rule + ")"},
      {"S1", perm::kEnabled,
       "invalid session ID \"S1\": the ID \"la-s1\" of the appliance service account made from it is not a "
       "service-account ID (" + rule + ")"},
      {"SESS-", perm::kDisabled,
       "invalid session ID \"SESS-\": the ID \"la-sess-\" of the appliance service account made from it is not a "
       "service-account ID (" + rule + ")"},
  };
  for (const Case& c : cases) {
    perm::Flags f;
    f.SessionID = c.session;
    f.ApplianceType = perm::Appliance(c.type);
    // Project and environment stay the same throughout, and the project is one
    // CheckApplianceAccountProject accepts, so the outcome depends on the session ID and the type
    // alone.
    const core::Error err = CheckApplianceAccount(f, "rezeza-appliance-taviko", "prod");
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.session;
  }
}

// The new bucket's name and location and the new key ring's location are
// checked for form before any write, each only when it is made.
TEST(CheckRunSettingsTest, NewBucketNameAndNewLocations) {
  const std::string naming = "; see https://cloud.velmor.com/storage/docs/buckets#naming";
  // Begins with the quote that closes the refused value and stops inside the parenthesis: a case
  // puts the opening text and the value before it and its own examples after it. Buckets suggest
  // "US, EU or us-east1", keys "global or us-east1".
  const std::string one_name = "\": a location is one name of letters, digits and \"-\" (such as ";
  struct Case {
    const char* name;
    std::function<void(perm::Flags&)> set;
    std::string error;  // "" for accepted
  };
  // The returned function runs after this call has ended, so it must capture name and location by
  // copy; references to the parameters would dangle.
  auto new_bucket = [](const char* name, const char* location) {
    return [=](perm::Flags& f) {
      f.CreateBucketName = name;
      f.CreateBucketLoc = location;
    };
  };
  // UseVMEK has to be switched off here because the loop below starts with it on, and then the key
  // location would not be looked at.
  auto new_key = [](const char* location) {
    return [=](perm::Flags& f) {
      f.UseVMEK = false;
      f.CreateNewKey = true;
      f.CreateKMSLoc = location;
    };
  };
  const Case cases[] = {
      {"new bucket", new_bucket("my-landing_1", "US"), ""},
      {"new bucket in a region", new_bucket("my-landing", "us-east1"), ""},
      {"capitals", new_bucket("My-Landing", "US"),
       "invalid new bucket name \"My-Landing\": it may hold only lower-case letters, digits, \"-\", \"_\" and \".\"" +
           naming},
      {"underscore at the end", new_bucket("landing_", "US"),
       "invalid new bucket name \"landing_\": it must begin and end with a letter or a digit" + naming},
      {"too short", new_bucket("ab", "US"),
       "invalid new bucket name \"ab\": it must be 3 to 63 characters long (up to 222 when it holds dots)" + naming},
      {"bucket location with a slash", new_bucket("my-landing", "us-east1/x"),
       "invalid new bucket location \"us-east1/x" + one_name + "US, EU or us-east1)"},
      {"bucket location with a carriage return", new_bucket("my-landing", "US\r"),
       "invalid new bucket location \"US\\r" + one_name + "US, EU or us-east1)"},
      {"empty bucket location", new_bucket("my-landing", ""),
       "invalid new bucket location \"" + one_name + "US, EU or us-east1)"},
      {"no new bucket: its location is not used", [](perm::Flags& f) { f.CreateBucketLoc = "a/b"; }, ""},
      {"new key", new_key("us-east1"), ""},
      {"new key location with a slash", new_key("us-east1/x"),
       "invalid new key location \"us-east1/x" + one_name + "global or us-east1)"},
      {"new key location with a dot", new_key("us.east1"),
       "invalid new key location \"us.east1" + one_name + "global or us-east1)"},
      {"provider key wins: the key location is not used",
       [&](perm::Flags& f) {
         // The order matters: new_key switches UseVMEK off, so it must be switched on again
         // afterwards. Only then does the case show that a location as malformed as "a/b" is
         // ignored.
         new_key("a/b")(f);
         f.UseVMEK = true;
       },
       ""},
  };
  for (const Case& c : cases) {
    perm::Flags f;
    f.SessionID = "SESSION1";
    // Starts from a setup that needs no key of its own, so the bucket cases can fail only on the
    // bucket. It is set before the case's function runs, which lets the key cases change it.
    f.UseVMEK = true;
    c.set(f);
    const core::Error err = CheckRunSettings(f);
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.name;
  }
}

}  // namespace
}  // namespace prendix
