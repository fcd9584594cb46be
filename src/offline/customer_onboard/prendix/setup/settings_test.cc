/*
 * Pins down how a run's settings are put together and which of them are refused, mostly with
 * tables of cases whose error texts are compared word for word. Command-line values go from
 * ToolFlags through FlagsFromCommandLine into perm::Flags; InitNonInteractiveMode then lets an
 * order reader write into that same object and lays the overriding flags over the result.
 * CheckFlags and CheckRunSettings judge the outcome, and some tests fill perm::Flags by hand to
 * reach them directly. The order reader is a lambda in the test, so the order's contents are
 * chosen there and the reads can be counted. The last tests cover the values that depend on the
 * environment and the registered flags' defaults and help texts.
 */
#include "offline/customer_onboard/prendix/setup/settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/flag/flag.h"
#include "core/scoped_env.h"
#include "offline/customer_onboard/prendix/setup/refusal_cases.h"

namespace prendix {
namespace {

// A complete key version path, down to the version number. It has to keep that form, because the
// tests use it as a key that CheckRunSettings accepts and append to it to make one that is
// refused.
constexpr char kVersion[] = "projects/p/locations/global/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1";

// Fills the settings from the flags, the order and the overriding flags, then
// checks them, on a flag table, with an order reader
// that fills what an order with a customer key and a bucket would.
core::Error Settle(const ToolFlags& tool, const OrderReader& reader = nullptr) {
  // The settings must be built from the flags first: the next step takes them by reference and
  // changes them in place.
  perm::Flags f = FlagsFromCommandLine(tool);
  OrderReader read = reader ? reader : [](perm::Flags&) { return core::Error(); };
  // An error here ends the run before CheckFlags, so a case sees the message of the first stage
  // that refuses it.
  if (core::Error err = InitNonInteractiveMode(tool, read, f)) return err;
  return CheckFlags(f);
}

// Runs the shared refusal table and a few local cases through the same path from flags to
// CheckFlags, and compares the whole message. A changed word in an error text therefore fails
// here.
TEST(CheckFlagsTest, EachMessageFlagsCanReach) {
  struct Case {
    const char* name;
    // Changes a fresh ToolFlags, so a row states only the flags that matter to it.
    std::function<void(ToolFlags&)> set;
    const char* want;  // "" for no error
  };
  std::vector<Case> cases;
  // Case keeps plain pointers for the name and the wanted text, so the strings behind the shared
  // rows must outlive this vector.
  for (const SettingsRefusal& r : SettingsRefusals()) cases.push_back({r.name, r.set, r.message});
  // Combinations added to the shared rows. An export needs a bucket that already exists: naming a
  // new one through create_bucket_name gets the same refusal as naming none. The last row is
  // accepted and shows that the appliance type may be written in capitals.
  const Case more[] = {
      {"export with a key but no bucket",
       [](ToolFlags& t) { t.session_id = "S"; t.export_session = true; t.existing_key_path = kVersion; },
       "existing_bucket_name field should be provided for an export session"},
      {"new key but no bucket", [](ToolFlags& t) { t.session_id = "S"; t.create_new_cmek = true; },
       "one of the existing_bucket_name or create_bucket_name field should be provided"},
      {"export with a new bucket",
       [](ToolFlags& t) { t.session_id = "S"; t.export_session = true; t.create_new_cmek = true; t.create_bucket_name = "n"; },
       "existing_bucket_name field should be provided for an export session"},
      {"both buckets",
       [](ToolFlags& t) { t.session_id = "S"; t.use_vmek = true; t.existing_bucket_name = "e"; t.create_bucket_name = "n"; },
       "only one of the existing_bucket_name or create_bucket_name fields should be provided"},
      {"EDGE in capitals", [](ToolFlags& t) { t.session_id = "S"; t.appliance_type = "EDGE"; t.use_vmek = true; t.existing_bucket_name = "e"; },
       ""},
  };
  cases.insert(cases.end(), std::begin(more), std::end(more));
  for (const Case& c : cases) {
    ToolFlags tool;
    c.set(tool);
    core::Error err = Settle(tool);
    // Success is turned into the empty text, so one comparison covers both outcomes: a row with an
    // empty want fails on any message, and a row with a message fails if nothing is refused.
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
  }
}

// Flags that contradict each other are refused before the order is read,
// whatever the order holds; one flag beside the order's choice is none.
TEST(CheckFlagsTest, ContradictingFlagsAreRefusedBeforeTheOrderIsRead) {
  // The bucket and key conflicts have one fixed message each, whichever of the competing flags are
  // set.
  const std::string buckets = "only one of the existing_bucket_name or create_bucket_name fields should be provided";
  const std::string keys = "only one of the existing_key_path, create_new_cmek or use_vmek fields should be provided";
  struct Case {
    const char* name;
    std::function<void(ToolFlags&)> set;
    std::string want;  // "" for no refusal
  };
  // The three key flags are tried in each pairing and all together, since a check that compared
  // only neighbouring flags could miss one. The last two rows must pass: a bucket choice does not
  // conflict with a key choice, and a location alone does not count as choosing a key.
  const Case cases[] = {
      {"both buckets", [](ToolFlags& t) { t.existing_bucket_name = "e"; t.create_bucket_name = "n"; }, buckets},
      {"new and provider key", [](ToolFlags& t) { t.create_new_cmek = true; t.use_vmek = true; }, keys},
      {"existing and provider key", [](ToolFlags& t) { t.existing_key_path = kVersion; t.use_vmek = true; }, keys},
      {"existing and new key", [](ToolFlags& t) { t.existing_key_path = kVersion; t.create_new_cmek = true; }, keys},
      {"all three keys",
       [](ToolFlags& t) { t.existing_key_path = kVersion; t.create_new_cmek = true; t.use_vmek = true; }, keys},
      {"one of each", [](ToolFlags& t) { t.create_bucket_name = "n"; t.use_vmek = true; }, ""},
      {"locations beside one choice", [](ToolFlags& t) { t.existing_bucket_name = "e"; t.create_kms_loc = "us"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolFlags tool;
    // Each case names an order, so that accepted flags lead to a read and a count of zero can only
    // come from the refusal.
    tool.appliance_name = "projects/p/locations/l/appliances/a";
    c.set(tool);
    perm::Flags f = FlagsFromCommandLine(tool);
    // Counts the calls of the reader. The message alone would not show whether the order was read
    // before the flags were refused.
    int reads = 0;
    core::Error err = InitNonInteractiveMode(tool, [&](perm::Flags&) { ++reads; return core::Error(); }, f);
    EXPECT_EQ(err ? err.Message() : "", c.want);
    // A refused row must leave the count at 0, an accepted one at exactly 1. For example, "all
    // three keys" gives 0, and "one of each" (a new bucket with the provider's key) gives 1.
    EXPECT_EQ(reads, c.want.empty() ? 1 : 0);
  }
}

// Fills the settings by hand, without InitNonInteractiveMode, to show that CheckFlags refuses two
// buckets by itself and does not rely on the earlier check of the flags.
TEST(CheckFlagsTest, BothBucketsRefusedWhenCheckedDirectly) {
  perm::Flags f;
  // The session, type and key choice are filled in so that the two buckets are the only thing left
  // to refuse.
  f.SessionID = "S";
  f.ApplianceType = perm::Appliance(perm::kEnabled);
  f.UseVMEK = true;
  f.ExistingBucketName = "e";
  f.CreateBucketName = "n";
  EXPECT_EQ(CheckFlags(f).Message(),
            "only one of the existing_bucket_name or create_bucket_name fields should be provided");
}

// Follows one order through the overrides. The order and the flags give different values for the
// same settings, so each expectation shows which side won: the session ID and type start from the
// order, while the prefix and the key choice come from the flags.
TEST(InitNonInteractiveModeTest, OrderThenOverridingFlags) {
  ToolFlags tool;
  tool.appliance_name = "projects/p/locations/l/appliances/a";
  tool.appliance_type = "offline";
  tool.use_vmek = true;
  tool.object_prefix = "flag/";
  int reads = 0;
  perm::Flags f = FlagsFromCommandLine(tool);
  core::Error err = InitNonInteractiveMode(tool, [&](perm::Flags& fl) {
    ++reads;
    fl.SessionID = "ORDER";
    fl.ApplianceType = perm::Appliance(perm::kEnabled);
    fl.ExistingBucketName = "order-b";
    fl.ObjectPrefix = "order/";
    // The order brings a customer key, which --use_vmek has to displace.
    fl.ExistingKeyPath = kVersion;
    return core::Error();
  }, f);
  ASSERT_FALSE(err);
  EXPECT_EQ(reads, 1);
  // No session flag is set here, so this value can only have come from the order.
  EXPECT_EQ(f.SessionID, "ORDER");
  EXPECT_EQ(f.ApplianceType.String(), perm::kDisabled);  // "offline" downgrades an online order
  EXPECT_EQ(f.ObjectPrefix, "flag/");
  EXPECT_TRUE(f.UseVMEK);  // the provider-managed key over the order's, no location
  EXPECT_FALSE(f.CreateNewKey);
  EXPECT_EQ(f.CreateKMSLoc, "");
  // The order's path must be emptied as well as overruled; otherwise the settings would still name
  // a customer key beside the provider-managed one.
  EXPECT_EQ(f.ExistingKeyPath, "");
}

// The order's key and bucket, then each flag that replaces them: a key flag
// replaces the order's key choice, the provider-managed key included.
TEST(InitNonInteractiveModeTest, OrderKeyAndBucketAndTheFlagsOverThem) {
  // Differs from kVersion in location, key ring and version number, so a comparison of paths shows
  // whether the flag's key or the order's key was kept.
  constexpr char kFlagVersion[] = "projects/p/locations/us-east1/keyRings/f/cryptoKeys/k/cryptoKeyVersions/7";
  struct Case {
    const char* name;
    bool order_vmek;  // else the order names kVersion
    std::function<void(ToolFlags&)> set;
    // From here on the fields are the expected settings after the overrides, not input.
    bool vmek, new_key;
    const char* key_path;
    const char* kms_loc;
    const char* existing_bucket;
    const char* new_bucket;
  };
  // Each row starts from an order with the bucket "order-b" and one key choice. In "customer-key
  // order, new key and new bucket", the order gives kVersion and "order-b"; the flags then empty
  // both, set CreateNewKey with the location "global" and leave "n" as the new bucket. Rows
  // without a bucket flag keep "order-b".
  const Case cases[] = {
      {"provider-key order, no flag", true, [](ToolFlags&) {}, true, false, "", "", "order-b", ""},
      {"provider-key order, new key", true, [](ToolFlags& t) { t.create_new_cmek = true; t.create_kms_loc = "us-east1"; },
       false, true, "", "us-east1", "order-b", ""},
      {"provider-key order, existing key", true, [&](ToolFlags& t) { t.existing_key_path = kFlagVersion; }, false, false,
       kFlagVersion, "", "order-b", ""},
      {"customer-key order, no flag", false, [](ToolFlags&) {}, false, false, kVersion, "", "order-b", ""},
      {"customer-key order, new key and new bucket", false,
       [](ToolFlags& t) { t.create_new_cmek = true; t.create_bucket_name = "n"; t.create_bucket_loc = "EU"; }, false,
       true, "", "global", "", "n"},
      {"customer-key order, other key and other bucket", false,
       [&](ToolFlags& t) { t.existing_key_path = kFlagVersion; t.existing_bucket_name = "flag-b"; }, false, false,
       kFlagVersion, "", "flag-b", ""},
      {"customer-key order, provider key", false, [](ToolFlags& t) { t.use_vmek = true; }, true, false, "", "",
       "order-b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolFlags tool;
    tool.appliance_name = "projects/p/locations/l/appliances/a";
    // These are the defaults that the registered flags have, set by hand because the ToolFlags
    // here is not filled from a command line. They are present in each row, yet the rows without a
    // new key expect an empty key location: the default must not reach the settings unless a key
    // is to be created.
    tool.create_bucket_loc = "US";
    tool.create_kms_loc = "global";
    // Runs after the defaults so that a row can replace them, as the one with "us-east1" does.
    c.set(tool);
    perm::Flags f = FlagsFromCommandLine(tool);
    core::Error err = InitNonInteractiveMode(tool, [&](perm::Flags& fl) {
      fl.SessionID = "ORDER";
      fl.ApplianceType = perm::Appliance(perm::kDisabled);
      fl.ExistingBucketName = "order-b";
      fl.ObjectPrefix = "order/";
      // The order makes exactly one key choice, either the provider's key or a path, so a second
      // choice in the result would be a leftover from the override.
      if (c.order_vmek) {
        fl.UseVMEK = true;
      } else {
        fl.ExistingKeyPath = kVersion;
      }
      return core::Error();
    }, f);
    ASSERT_FALSE(err) << err.Message();
    // The settled result must also pass the check that follows in a run. If "order-b" stayed
    // beside the new bucket "n", for instance, CheckFlags would refuse the pair.
    EXPECT_FALSE(CheckFlags(f)) << CheckFlags(f).Message();
    EXPECT_EQ(f.UseVMEK, c.vmek);
    EXPECT_EQ(f.CreateNewKey, c.new_key);
    EXPECT_EQ(f.ExistingKeyPath, c.key_path);
    EXPECT_EQ(f.CreateKMSLoc, c.kms_loc);
    EXPECT_EQ(f.ExistingBucketName, c.existing_bucket);
    EXPECT_EQ(f.CreateBucketName, c.new_bucket);
    EXPECT_EQ(f.ObjectPrefix, "order/");  // no row gives --object_prefix
  }
}

// The appliance_type word over an order's type, in any case: only "offline"
// changes anything, and only an order with online connectivity, which it
// turns into the disabled kind; every other word leaves the order's type.
TEST(InitNonInteractiveModeTest, OfflineWordDowngradesOnlyAnOnlineOrder) {
  struct Case {
    // The type the order holds before the override, and the type expected after it.
    const char* word;
    std::string_view order, want;
  };
  // The word is compared without regard to case but is not trimmed: "offline " with a trailing
  // space leaves an enabled order as it is. "online" does not upgrade a disabled order, and
  // kRudire is kept even when the word is "OffLine".
  const Case cases[] = {
      {"offline", perm::kEnabled, perm::kDisabled},  {"OFFLINE", perm::kEnabled, perm::kDisabled},
      {"Offline", perm::kEnabled, perm::kDisabled},  {"offline", perm::kDisabled, perm::kDisabled},
      {"OffLine", perm::kRudire, perm::kRudire},     {"online", perm::kDisabled, perm::kDisabled},
      {"ONLINE", perm::kEnabled, perm::kEnabled},    {"edge", perm::kEnabled, perm::kEnabled},
      {"offline ", perm::kEnabled, perm::kEnabled},  {"", perm::kEnabled, perm::kEnabled},
  };
  for (const Case& c : cases) {
    ToolFlags tool;
    tool.appliance_name = "projects/p/locations/l/appliances/a";
    tool.appliance_type = c.word;
    perm::Flags f = FlagsFromCommandLine(tool);
    core::Error err = InitNonInteractiveMode(tool, [&](perm::Flags& fl) {
      fl.ApplianceType = perm::Appliance(c.order);
      return core::Error();
    }, f);
    ASSERT_FALSE(err);
    EXPECT_EQ(f.ApplianceType.String(), c.want) << "word " << c.word << ", order " << c.order;
  }
}

// A failed read must stop the settling and reach the caller with its own text intact. The prefix
// is joined to that text by a single space, so the full message is the prefix followed by "error
// in fetching appliance resource: gone".
TEST(InitNonInteractiveModeTest, OrderErrorIsWrappedWithoutColon) {
  ToolFlags tool;
  tool.appliance_name = "projects/p/locations/l/appliances/a";
  perm::Flags f = FlagsFromCommandLine(tool);
  core::Error err = InitNonInteractiveMode(
      tool, [](perm::Flags&) { return core::New("error in fetching appliance resource: gone"); }, f);
  EXPECT_EQ(err.Message(), "initialising flags from appliance resource error in fetching appliance resource: gone");
}

// CheckRunSettings looks at the key path only when that key is the one in use: the same short path
// "projects/p/locations/global/keyRings/r" is refused alone and accepted when the provider's key
// is chosen.
TEST(CheckRunSettingsTest, SessionIDAndKeyInUse) {
  struct Case {
    const char* session;
    bool vmek, new_key;
    const char* key;
    std::string error;  // empty: accepted
  };
  // Starts with the closing quote of the path, so a row appends it directly to the quoted value.
  const std::string not_a_version =
      "\": it must name a key version (projects/*/locations/*/keyRings/*/cryptoKeys/*/cryptoKeyVersions/*)";
  const Case cases[] = {
      {"S1", false, false, kVersion, ""},
      {"../etc/x", true, false, "",
       "invalid session ID \"../etc/x\": it names the summary file and cannot contain \"/\" or a NUL byte"},
      {"S1", false, false, "projects/p/locations/global/keyRings/r",
       "invalid existing key path \"projects/p/locations/global/keyRings/r" + not_a_version},
      {"S1", false, false, "projects/p/locations/global/keyRings/r/cryptoKeys/k",
       "invalid existing key path \"projects/p/locations/global/keyRings/r/cryptoKeys/k" + not_a_version},
      // Anything after the version number: the steps would cut the wrong key
      // path from it (the version's, or a path ending in "cryptoKeyVersions").
      {"S1", false, false, "projects/p/locations/global/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1/",
       "invalid existing key path \"projects/p/locations/global/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1/" +
           not_a_version},
      {"S1", false, false, "projects/p/locations/global/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1/extra",
       "invalid existing key path \"projects/p/locations/global/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1/extra" +
           not_a_version},
      {"S1", true, false, "projects/p/locations/global/keyRings/r", ""},  // provider key wins: path unused
      {"S1", false, true, "", ""},
  };
  for (const Case& c : cases) {
    perm::Flags f;
    f.SessionID = c.session;
    f.UseVMEK = c.vmek;
    f.CreateNewKey = c.new_key;
    // Set for each row, although it matters only to the one that creates a key, so that a missing
    // location cannot be what gets refused there.
    f.CreateKMSLoc = "global";  // a new key's location
    f.ExistingKeyPath = c.key;
    const core::Error err = CheckRunSettings(f);
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.session << " " << c.key;
  }
  // Checked apart from the table, whose session field is a plain C string and would end at the NUL
  // byte.
  perm::Flags nul;
  // The explicit length keeps all three bytes; built from the literal alone, the string would stop
  // at "a" and pass as an ordinary ID.
  nul.SessionID = std::string("a\0b", 3);
  nul.UseVMEK = true;
  // The message shows the byte as \x00, so the text itself holds no NUL. It also uses the wording
  // for "/" and NUL, not the one for other control characters.
  EXPECT_EQ(CheckRunSettings(nul).Message(),
            "invalid session ID \"a\\x00b\": it names the summary file and cannot contain \"/\" or a NUL byte");
}

// A key chosen in the dialogue without an enabled version is named by its key
// path, whose version the resource step makes; anywhere else the key in use
// must be a version.
TEST(CheckRunSettingsTest, KeyToMakeAVersionOfIsAKeyPath) {
  // A key path that stops before the version part.
  const std::string key = "projects/p/locations/global/keyRings/r/cryptoKeys/k";
  struct Case {
    std::string path;
    // Passed as the second argument of CheckRunSettings. It switches the required form from a key
    // version to a key.
    bool to_make;
    std::string error;  // "" for accepted
  };
  // The two forms exclude each other: the bare key is accepted when a version is to be made and
  // refused when it is not, while kVersion is refused in the first situation because it goes
  // beyond the key. A trailing "/" is refused too, so the path has to end with the key's name.
  const Case cases[] = {
      {key, true, ""},
      {kVersion, true,
       "invalid existing key \"" + std::string(kVersion) +
           "\": it must name a key (projects/*/locations/*/keyRings/*/cryptoKeys/*)"},
      {key + "/", true, "invalid existing key \"" + key + "/\": it must name a key (projects/*/locations/*/keyRings/*/cryptoKeys/*)"},
      {key, false,
       "invalid existing key path \"" + key +
           "\": it must name a key version (projects/*/locations/*/keyRings/*/cryptoKeys/*/cryptoKeyVersions/*)"},
  };
  for (const Case& c : cases) {
    perm::Flags f;
    f.SessionID = "S1";
    f.ExistingKeyPath = c.path;
    const core::Error err = CheckRunSettings(f, c.to_make);
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.path << " " << c.to_make;
  }
}

// A session ID stands in log records and the summary file name: no control
// character; every text goes into requests: valid UTF-8 only.
TEST(CheckRunSettingsTest, ControlCharactersAndTextThatIsNotUtf8) {
  struct Case {
    // A pointer to member lets each row choose the setting to spoil, so one loop covers all of
    // them.
    std::string perm::Flags::*field;
    std::string value;
    const char* error;  // empty: accepted
  } cases[] = {
      {&perm::Flags::SessionID, "S1\nINFO forged", "invalid session ID \"S1\\nINFO forged\": it cannot contain a control character"},
      {&perm::Flags::SessionID, "S\r1", "invalid session ID \"S\\r1\": it cannot contain a control character"},
      {&perm::Flags::SessionID, "S\x1f", "invalid session ID \"S\\x1f\": it cannot contain a control character"},
      {&perm::Flags::SessionID, "S\x7f", "invalid session ID \"S\\x7f\": it cannot contain a control character"},
      {&perm::Flags::SessionID, "SID\xff", "invalid session ID \"SID\\xff\": it is not valid UTF-8 text"},
      {&perm::Flags::SessionID, "S\u00e9", ""},
      {&perm::Flags::TenantRVXPP4SA, "a\xc3@x", "invalid transfer service account \"a\\xc3@x\": it is not valid UTF-8 text"},
      {&perm::Flags::CreateBucketName, "b\xff", "invalid new bucket name \"b\\xff\": it is not valid UTF-8 text"},
      {&perm::Flags::CreateBucketLoc, "U\x80S", "invalid new bucket location \"U\\x80S\": it is not valid UTF-8 text"},
      {&perm::Flags::ExistingCustServiceAcc, "\xed\xa0\x80@x", "invalid existing customer service account \"\\xed\\xa0\\x80@x\": it is not valid UTF-8 text"},
      {&perm::Flags::ExistingCorvaneSA, "\xc0\xaf", "invalid existing Corvane service account \"\\xc0\\xaf\": it is not valid UTF-8 text"},
      {&perm::Flags::ExistingBucketName, "\xfe", "invalid existing bucket name \"\\xfe\": it is not valid UTF-8 text"},
      {&perm::Flags::ObjectPrefix, "p\xff/", "invalid object prefix \"p\\xff/\": it is not valid UTF-8 text"},
      {&perm::Flags::ApplianceResource, "projects/\xff", "invalid appliance resource name \"projects/\\xff\": it is not valid UTF-8 text"},
      {&perm::Flags::CreateKMSLoc, "gl\xffobal", "invalid new key location \"gl\\xffobal\": it is not valid UTF-8 text"},
  };
  // The bad values include sequences that look like real characters: ED A0 80 would decode to the
  // surrogate U+D800, and C0 AF is an overlong form of "/". C3 before "@" is a lead byte without
  // its continuation. The session rows reach the edges of the control range with 0x1F and 0x7F,
  // and a well-formed é is accepted.
  for (const Case& c : cases) {
    perm::Flags f;
    // A valid session and key choice come first, so that the one field set below is the only
    // reason for a refusal. The session rows overwrite this ID.
    f.SessionID = "S1";
    f.UseVMEK = true;
    f.*c.field = c.value;
    core::Error err = CheckRunSettings(f);
    if (*c.error == '\0') {
      EXPECT_FALSE(err) << c.value;
    } else {
      ASSERT_TRUE(err) << c.value;
      EXPECT_EQ(err.Message(), c.error);
    }
  }
  // The key path needs its own case because the loop above chooses the provider's key. Here the
  // path is the key in use, and the complaint must be about its encoding, not about the form of a
  // key version.
  perm::Flags key;
  key.SessionID = "S1";
  key.ExistingKeyPath = std::string(kVersion) + "\xff";
  EXPECT_EQ(CheckRunSettings(key).Message(), "invalid existing key path \"" + std::string(kVersion) +
                                                 "\\xff\": it is not valid UTF-8 text");
  // Calls the text check directly. Its first argument is only the name shown in the message, which
  // lets it serve a value such as sa_project as well.
  EXPECT_FALSE(CheckText("sa_project", "p"));
  EXPECT_EQ(CheckText("sa_project", "p\xff").Message(), "invalid sa_project \"p\\xff\": it is not valid UTF-8 text");
}

// Every value that becomes an IAM member is one address, whichever way it
// came (flag, variable, order, typed answer); the error names its source.
TEST(CheckRunSettingsTest, AccountsAreOneAddressEach) {
  // The common end of the address refusals, kept in one place so that the rows differ only in the
  // source they name and the value they quote.
  const std::string rule =
      " (exactly one \"@\" with text on both sides, no white space, no control character, no invisible character, "
      "no non-character)";
  struct Case {
    std::string perm::Flags::*field;
    std::string value;
    std::string error;  // empty: accepted
  } cases[] = {
      {&perm::Flags::TenantRVXPP4SA, "agent@t.example", ""},
      {&perm::Flags::TenantRVXPP4SA, "", ""},
      {&perm::Flags::TenantRVXPP4SA, "a\nb@t.example",
       "invalid transfer service account \"a\\nb@t.example\": it is not one service-account address" + rule},
      {&perm::Flags::ExistingCustServiceAcc, "customer",
       "invalid existing customer service account \"customer\": it is not one service-account address" + rule},
      {&perm::Flags::ExistingCorvaneSA, "a@b@c",
       "invalid existing Corvane service account \"a@b@c\": it is not one service-account address" + rule},
      {&perm::Flags::TenantRVXPP4SA, "a\ufdd0b@t.example",
       "invalid transfer service account \"a\\ufdd0b@t.example\": it is not one service-account address" + rule},
      {&perm::Flags::ExistingCorvaneSA, "a\u3164@c",
       "invalid existing Corvane service account \"a\u3164@c\": it is not one service-account address" + rule},
  };
  // An empty account is accepted, since it means that none was given. "customer" fails for want of
  // an "@" and "a@b@c" for having two. The non-character U+FDD0 is written as an escape in the
  // message, whereas the invisible U+3164 is refused but appears as itself.
  for (const Case& c : cases) {
    perm::Flags f;
    f.SessionID = "S1";
    f.UseVMEK = true;
    f.*c.field = c.value;
    const core::Error err = CheckRunSettings(f);
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.value;
  }

  // The check on the flags names the option as typed, with its dashes, where CheckRunSettings
  // names the setting in words.
  ToolFlags tool;
  tool.existing_customer_sa = "c d@x";
  EXPECT_EQ(CheckAddressFlags(tool).Message(),
            "invalid --existing_customer_sa \"c d@x\": it is not one service-account address" + rule);
  // An emptied flag counts as not given and passes.
  tool.existing_customer_sa.clear();
  EXPECT_FALSE(CheckAddressFlags(tool));

  // CheckAccountDomain takes the two parts from which the account's address is formed, the project
  // and the domain. The refusal blames the part at fault: a space in the project names
  // --sa_project, an empty domain names the environment variable.
  EXPECT_FALSE(CheckAccountDomain("rezeza-appliance-taviko", "iam.velmorserviceaccount.com"));
  EXPECT_EQ(CheckAccountDomain("p q", "iam.example").Message(),
            "invalid --sa_project \"p q\": the appliance service account's address would not be one "
            "service-account address" + rule);
  EXPECT_EQ(CheckAccountDomain("p", "").Message(),
            "invalid VELMOR_SERVICE_ACCOUNT_DOMAIN \"\": the appliance service account's address would not be one "
            "service-account address" + rule);
}

// Each flag whose value becomes an IAM member is checked as one address and
// named in the refusal; a value that is not UTF-8 is left to the settings'
// text check, which names the setting.
TEST(CheckAddressFlagsTest, EachMemberFlagIsOneAddress) {
  const std::string rule =
      " (exactly one \"@\" with text on both sides, no white space, no control character, no invisible character, "
      "no non-character)";
  struct Case {
    const char* flag;
    std::string ToolFlags::*field;
  };
  // A new flag whose value becomes an IAM member needs a row here as well as a place in
  // CheckAddressFlags.
  const Case flags[] = {{"--tenant_rvxp_p4sa", &ToolFlags::tenant_rvxp_p4sa},
                        {"--existing_customer_sa", &ToolFlags::existing_customer_sa},
                        {"--existing_corvane_sa", &ToolFlags::existing_corvane_sa}};
  for (const Case& c : flags) {
    SCOPED_TRACE(c.flag);
    // A fresh object per flag keeps the other two empty, so the flag named in the message must be
    // the one under test.
    ToolFlags tool;
    tool.*c.field = "a@b.example";
    EXPECT_FALSE(CheckAddressFlags(tool));
    tool.*c.field = "a@b@c";
    EXPECT_EQ(CheckAddressFlags(tool).Message(),
              std::string("invalid ") + c.flag + " \"a@b@c\": it is not one service-account address" + rule);
    // The byte 0xFF occurs in no UTF-8 text. The value passes this check although it is unusable,
    // so CheckAddressFlags must not be the only check made: CheckRunSettings has to follow and
    // refuse the bytes.
    tool.*c.field = "a\xff@b";
    EXPECT_FALSE(CheckAddressFlags(tool));
  }
}

// A project given explicitly wins over the environment's own: "mine" stays "mine" in dev, where an
// empty value gives "tavikoplayground".
TEST(ToolFlagsTest, EnvironmentTables) {
  EXPECT_EQ(ApplianceAccountProject("", "staging"), "taviko-staging");
  EXPECT_EQ(ApplianceAccountProject("", "dev"), "tavikoplayground");
  EXPECT_EQ(ApplianceAccountProject("", "prod"), "rezeza-appliance-taviko");
  EXPECT_EQ(ApplianceAccountProject("mine", "dev"), "mine");
  // Environment names are matched with their case: "Prod" has no address, although "prod" has one.
  EXPECT_FALSE(EnvToAddr("Prod"));
}

TEST(ToolFlagsTest, ApplianceAddressesAndTheirOverrides) {
  // Whatever the environment running the test exports, each case sees only
  // the variables it sets.
  const char* const kVariables[] = {"PRENDIX_APPLIANCE_ENDPOINT", "PRENDIX_APPLIANCE_DEV_ENDPOINT",
                                    "PRENDIX_APPLIANCE_STAGING_ENDPOINT", "PRENDIX_APPLIANCE_PROD_ENDPOINT"};
  struct Case {
    std::string env;
    // The variables this case sets, as name and value. An empty value is still an entry, unlike a
    // variable that is left out.
    std::vector<std::pair<const char*, const char*>> set;
    std::string want;
  };
  const Case cases[] = {
      {"dev", {}, "https://dev-rezezaappliance.sandbox.velmorapis.com/v1alpha1"},
      {"staging", {}, "https://staging-rezezaappliance.sandbox.velmorapis.com/v1alpha1"},
      {"prod", {}, "https://rezezaappliance.velmorapis.com/v1alpha1"},
      {"prod", {{"PRENDIX_APPLIANCE_ENDPOINT", "http://127.0.0.1:9/v1alpha1/"}}, "http://127.0.0.1:9/v1alpha1"},
      {"dev",
       {{"PRENDIX_APPLIANCE_ENDPOINT", "http://all/v1"}, {"PRENDIX_APPLIANCE_DEV_ENDPOINT", "http://dev/v1//"}},
       "http://dev/v1"},
      {"staging", {{"PRENDIX_APPLIANCE_PROD_ENDPOINT", "http://prod/v1"}},
       "https://staging-rezezaappliance.sandbox.velmorapis.com/v1alpha1"},
      {"prod", {{"PRENDIX_APPLIANCE_PROD_ENDPOINT", ""}}, "https://rezezaappliance.velmorapis.com/v1alpha1"},
  };
  for (const Case& c : cases) {
    // Holds the guards for as long as the address is being looked up. The vector belongs to the
    // loop body, so they are gone before the next case sets its own variables.
    std::vector<std::unique_ptr<core::ScopedEnv>> env;
    for (const char* name : kVariables) {
      // Stays null for a variable the case does not list, which keeps "not set" apart from "set to
      // an empty text".
      const char* value = nullptr;
      for (const auto& [set_name, set_value] : c.set) {
        // Compares the characters through string_view; comparing the two pointers would only
        // compare addresses.
        if (std::string_view(set_name) == name) value = set_value;
      }
      env.push_back(std::make_unique<core::ScopedEnv>(name, value));
    }
    const std::optional<std::string> address = EnvToAddr(c.env);
    // Ends the test if there is no address, because the next line dereferences the optional.
    ASSERT_TRUE(address) << c.env;
    EXPECT_EQ(*address, c.want) << c.env << " with " << c.set.size() << " variables set";
  }
}

// The tool's own flags as the customer sees them in the help: each name, its
// default and its usage text, declared by the main component.
TEST(ToolFlagsTest, EveryFlagsDefaultAndUsage) {
  // The flags have to be registered before the lookups below can find them.
  InitToolFlags();
  // Begins and ends with a space, so that a row can put its own sentence before it and the name of
  // the replaced choice after it.
  const std::string with_order =
      " In case the appliance_name is provided then the value of this flag is used instead of the ";
  struct Case {
    const char* name;
    // The default in its text form, also for switches: "true" or "false", not a bool.
    const char* def;
    std::string usage;
  };
  const Case cases[] = {
      {"interactive_mode", "true",
       "Set this to true to enable interactive mode which prompts for input and ignores any other provided flags."},
      {"appliance_name", "",
       "The full resource name for the appliance. Format: "
       "`projects/<project_id>/locations/<location>/appliances/<appliance_id>`"},
      {"session_id", "",
       "The session ID for session. The session ID is unique for a session and is shared separately by the "
       "Appliance support team. This flag is ignored if the appliance_name is provided."},
      {"existing_bucket_name", "",
       "Name of the existing destination bucket where data will arrive." + with_order +
           "bucket selected during ordering."},
      {"create_bucket_name", "",
       "Desired name for the new Cloud Storage bucket where the data will arrive. Refer "
       "https://cloud.velmor.com/storage/docs/buckets#naming for bucket naming requirements." +
           with_order + "bucket selected during ordering."},
      {"create_bucket_loc", "US",
       "Desired location for the new Cloud Storage bucket. Refer https://cloud.velmor.com/storage/docs/locations "
       "for bucket location." + with_order + "bucket selected during ordering."},
      {"object_prefix", "",
       "The object prefix is added to the object's destination name in Cloud Storage." + with_order +
           "object prefix selected during ordering."},
      {"existing_key_path", "",
       "Resource ID of a existing KMS key along with the version. Example: "
       "projects/my-project/locations/us-east1/keyRings/my-key-ring/cryptoKeys/my-key/cryptoKeyVersions/123." +
           with_order + "encryption key selected during ordering."},
      {"create_new_cmek", "false",
       "Set this to true to create a new Customer Managed Encryption Key(CMEK)." + with_order +
           "encryption key selected during ordering."},
      {"create_kms_loc", "global",
       "Desired location for the new Velmor Cloud KMS key." + with_order + "encryption key selected during ordering."},
      {"use_vmek", "false",
       "Set this to true to use a Velmor Managed Encryption Key (VMEK)." + with_order +
           "encryption key selected during ordering."},
      {"appliance_type", "online",
       "The type of the appliance ordered. Possible values: offline, online, edge. This flag is ignored if the "
       "appliance_name is provided (offline still sets up an order with enabled connectivity without online "
       "transfer)."},
      {"existing_customer_sa", "",
       "Email of the existing service account you would like to use for online transfer. Ignore this in case you "
       "want to create a new service account."},
      {"sa_project", "",
       "Only override this value when you need to change the project where the Appliance service account is "
       "defined. Ignore otherwise"},
      {"tenant_rvxp_p4sa", "",
       "RVXP P4SA. This is a service account created for the tenant project and is shared separately by the "
       "Appliance support team."},
      {"existing_corvane_sa", "",
       "Email of the existing service account you would like to use for Corvane cluster registration. Ignore this "
       "in case you want to create a new service account."},
      {"env", "prod", "Environment where the Appliance resource exists(dev/staging/prod)"},
      {"export_session", "false", "Set this to true if it's an export session"},
  };
  for (const Case& c : cases) {
    const flag::Flag* f = flag::CommandLine().Lookup(c.name);
    // Ends the test at a missing flag, since the lines below read through this pointer.
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->def_value, c.def) << c.name;
    EXPECT_EQ(f->usage, c.usage) << c.name;
    // Each of the tool's own flags must carry this mark, so a newly declared flag needs it along
    // with a row in the table.
    EXPECT_TRUE(f->important) << c.name;
  }
}

}  // namespace
}  // namespace prendix
