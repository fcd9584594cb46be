/*
 * Fills Flags and Resources by hand, passes them to FormatOutput and compares the result with
 * literal text. WithKey gives the tests the same resources, a customer key among them, so UseVMEK
 * alone decides which encryption block is expected. Some tests pin the text from the first newline
 * to the last, while others look at line positions, endings or the absence of the online blocks.
 * The last test sends the log to a file and reads back the record that FormatOutput writes before
 * it builds the text.
 */
#include "offline/customer_onboard/prendix/output/output.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "core/temp_dir.h"
#include "offline/external/base/log/log.h"

namespace output {
namespace {

// Lines come back without their newline, and the newline that ends the text adds no extra entry:
// "a\n\n" gives "a" and "". An index here is thus the count of lines above.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The three account names differ from one another, so an account printed under another's heading
// fails the comparison.
perm::Resources WithKey() {
  perm::Resources r;
  r.Bucket = "bkt";
  // The two paths differ only in the version suffix. Expecting the longer one catches a summary
  // that prints the key's path in place of its version path.
  r.Key = perm::Key{"projects/p/locations/global/keyRings/r/cryptoKeys/k",
                    "projects/p/locations/global/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1"};
  r.ServiceAccount = "sa@p.iam.example";
  r.RVXPP4SA = "agent@sts.example";
  r.CorvaneRegistrationSA = "reg@p.iam.example";
  return r;
}

// UseVMEK and ExportSession are left at their defaults. The expected text relies on both being
// false: it has the customer-managed key block and the "Destination" headings.
TEST(FormatOutputTest, RezezaOnlineWholeText) {
  perm::Flags f;
  f.SessionID = "S1";
  f.ApplianceType = perm::Appliance(perm::kEnabled);
  f.ObjectPrefix = "pre/";
  auto text = FormatOutput(f, WithKey(), "proj");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "\n\nCloud Setup is complete.\n\nNext Steps..\n\n"
            "Please complete the form received in the email titled \"Velmor Rezeza Appliance Access Credentials\" "
            "sent by the Rezeza Appliance Team with the following information:\n\n"
            "Session ID:\nS1\n\nVelmor Cloud Platform Project ID:\nproj\n\n"
            "Encryption:\nCustomer-managed encryption key (CMEK)\n\nVelmor Cloud Platform KMS Key Resource Name:\n"
            "projects/p/locations/global/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1\n\n"
            "Velmor Cloud Storage Destination Bucket Name:\nbkt\n\n"
            "Velmor Cloud Storage Destination Object Bucket Prefix (optional):\npre/\n\n"
            "Online Transfer Service Account Name:\nsa@p.iam.example\n\n"
            "Online Transfer P4SA Name:\nagent@sts.example\n");
}

TEST(FormatOutputTest, RudireWithProviderKey) {
  perm::Flags f;
  f.SessionID = "S2";
  f.ApplianceType = perm::Appliance(perm::kRudire);
  // The resources still hold a key, so this also checks that the flag wins over a key that is
  // present.
  f.UseVMEK = true;
  auto text = FormatOutput(f, WithKey(), "proj");
  ASSERT_TRUE(text.ok());
  auto lines = Split(*text);
  // Stops the test before the indexing below could run past the end. The text has 29 lines here,
  // and the highest index read is 18.
  ASSERT_GE(lines.size(), 28u);
  EXPECT_EQ(lines[6], "Please complete the form received in the email titled \"Prepare Permissions and Access for "
                      "Velmor Rudire Appliance\" sent by the Velmor Tessaly team with the following information.");
  EXPECT_EQ(lines[14], "Encryption:");
  EXPECT_EQ(lines[15], "Velmor-managed encryption key");
  EXPECT_EQ(lines[16], "\t");
  EXPECT_EQ(lines[17], "");
  EXPECT_EQ(lines[18], "Velmor Cloud Storage Destination Bucket Name:");
  // Looks at the raw text because Split would hide whether the last line ends with a newline.
  EXPECT_TRUE(text->ends_with("Corvane Cluster Registration Service Account:\nreg@p.iam.example\n"));
}

// Covers the types that get no online blocks, by the pieces that tell them apart rather than by
// the whole text.
TEST(FormatOutputTest, RezezaVariants) {
  struct Case {
    const char* name;
    std::string_view type;
    bool export_session;
    const char* must_contain;
    const char* must_end;
  };
  // No case sets a prefix, so each ending has two newlines: one closes the heading, the other is
  // the empty value line. The first case also pins the empty line between the key version and the
  // bucket heading.
  const Case cases[] = {
      {"offline import", perm::kDisabled, false, "cryptoKeyVersions/1\n\nVelmor Cloud Storage Destination Bucket Name:\n",
       "Destination Object Bucket Prefix (optional):\n\n"},
      {"export", perm::kDisabled, true, "Velmor Cloud Storage Source Bucket Name:\nbkt\n",
       "Velmor Cloud Storage Source Object Bucket Prefix (optional):\n\n"},
      {"no type", "", false, "Destination Bucket Name:", "Prefix (optional):\n\n"},
  };
  for (const Case& c : cases) {
    perm::Flags f;
    f.ApplianceType = perm::Appliance(c.type);
    f.ExportSession = c.export_session;
    auto text = FormatOutput(f, WithKey(), "proj");
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find(c.must_contain), std::string::npos) << c.name;
    EXPECT_TRUE(text->ends_with(c.must_end)) << c.name << ":\n" << *text;
    // WithKey fills both online accounts, so their absence follows from the type and not from
    // missing values.
    EXPECT_EQ(text->find("Online Transfer"), std::string::npos) << c.name;
  }
}

// The whole text for every appliance type, key choice and direction: the
// Rudire text knows no export and always names both of its accounts; the
// Rezeza text turns its bucket headings to "Source" for an export and adds the
// two online blocks only for the enabled kind. Every value differs from every
// other, so a value put on the wrong line shows.
TEST(FormatOutputTest, EveryTypeKeyAndDirection) {
  // The expected texts are joined from pieces. A head ends with the empty line before
  // "Encryption:", and a key block ends right after its last value, so the piece that follows must
  // bring its own separator.
  const std::string rezeza_head =
      "\n\nCloud Setup is complete.\n\nNext Steps..\n\n"
      "Please complete the form received in the email titled \"Velmor Rezeza Appliance Access Credentials\" "
      "sent by the Rezeza Appliance Team with the following information:\n\n"
      "Session ID:\nSID-7\n\nVelmor Cloud Platform Project ID:\nproj-7\n\n";
  const std::string rudire_head =
      "\n\nCloud Setup is complete.\n\nNext Steps..\n\n"
      "Please complete the form received in the email titled \"Prepare Permissions and Access for Velmor Rudire "
      "Appliance\" sent by the Velmor Tessaly team with the following information.\n\n"
      "Session ID:\nSID-7\n\nVelmor Cloud Platform Project ID:\nproj-7\n\n";
  const std::string vmek = "Encryption:\nVelmor-managed encryption key\n";
  const std::string cmek =
      "Encryption:\nCustomer-managed encryption key (CMEK)\n\nVelmor Cloud Platform KMS Key Resource Name:\n"
      "projects/p/locations/global/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1\n";
  // Begins with a newline, which becomes the empty line after the key block; the source and online
  // pieces do the same.
  const std::string import =
      "\nVelmor Cloud Storage Destination Bucket Name:\nbkt\n\n"
      "Velmor Cloud Storage Destination Object Bucket Prefix (optional):\npre/\n";
  const std::string source =
      "\nVelmor Cloud Storage Source Bucket Name:\nbkt\n\n"
      "Velmor Cloud Storage Source Object Bucket Prefix (optional):\npre/\n";
  const std::string online =
      "\nOnline Transfer Service Account Name:\nsa@p.iam.example\n\nOnline Transfer P4SA Name:\nagent@sts.example\n";
  // Begins with the tab line where the Rezeza pieces begin with an empty one. The same tail serves
  // both directions, which is how the table states that ExportSession changes nothing for this
  // type.
  const std::string rudire_tail =
      "\t\n\nVelmor Cloud Storage Destination Bucket Name:\nbkt\n\n"
      "Velmor Cloud Storage Destination Object Bucket Prefix (optional):\npre/\n\n"
      "Appliance Service Account Name:\nsa@p.iam.example\n\n"
      "Corvane Cluster Registration Service Account:\nreg@p.iam.example\n";
  struct Case {
    std::string_view type;
    bool vmek, export_session;
    std::string want;
  };
  // The two switches run through their four combinations for each named type. The empty type is
  // run with both off and with both on, and expects the same texts as kDisabled.
  const Case cases[] = {
      {perm::kEnabled, false, false, rezeza_head + cmek + import + online},
      {perm::kEnabled, true, false, rezeza_head + vmek + import + online},
      {perm::kEnabled, false, true, rezeza_head + cmek + source + online},
      {perm::kEnabled, true, true, rezeza_head + vmek + source + online},
      {perm::kDisabled, false, false, rezeza_head + cmek + import},
      {perm::kDisabled, true, false, rezeza_head + vmek + import},
      {perm::kDisabled, false, true, rezeza_head + cmek + source},
      {perm::kDisabled, true, true, rezeza_head + vmek + source},
      {"", false, false, rezeza_head + cmek + import},
      {"", true, true, rezeza_head + vmek + source},
      {perm::kRudire, false, false, rudire_head + cmek + rudire_tail},
      {perm::kRudire, true, false, rudire_head + vmek + rudire_tail},
      {perm::kRudire, false, true, rudire_head + cmek + rudire_tail},
      {perm::kRudire, true, true, rudire_head + vmek + rudire_tail},
  };
  for (const Case& c : cases) {
    perm::Flags f;
    f.SessionID = "SID-7";
    f.ApplianceType = perm::Appliance(c.type);
    f.UseVMEK = c.vmek;
    f.ExportSession = c.export_session;
    f.ObjectPrefix = "pre/";
    auto text = FormatOutput(f, WithKey(), "proj-7");
    ASSERT_TRUE(text.ok());
    // The message names the type and both switches, since a mismatch in these long texts would not
    // show which row it came from.
    EXPECT_EQ(*text, c.want) << "type \"" << c.type << "\", vmek " << c.vmek << ", export " << c.export_session;
  }
}

// Values from outside (the order's session ID and prefix, names the cloud
// answered) keep to their lines: a control character in one is shown as its
// escape; a tab, a backslash and other text stay as they are.
TEST(FormatOutputTest, ValuesFromOutsideStayOnTheirLines) {
  // Each kind of character sits in a different field: a newline in the session ID, an escape
  // character in the prefix, a tab and a carriage return in the bucket, and a delete character in
  // the project ID.
  perm::Flags f;
  f.SessionID = "S\n1";
  f.ApplianceType = perm::Appliance(perm::kEnabled);
  f.ObjectPrefix = "in/\x1b[2J\\x";
  perm::Resources r = WithKey();
  r.Bucket = "b\tkt\r";
  // U+0085 is a control character outside ASCII and must come out as one escape for the whole
  // character, not one for each byte. The accented letter in the next value is outside ASCII too,
  // but it is no control character and must pass unchanged.
  r.ServiceAccount = "sa\u0085@p.iam.example";
  r.RVXPP4SA = "agent@sts.\u00e9xample";
  auto text = FormatOutput(f, r, "proj\x7f");
  ASSERT_TRUE(text.ok());
  // The prefix line shows both rules at once: the escape character becomes \x1b, while the
  // backslash typed in the value is not doubled.
  EXPECT_EQ(*text,
            "\n\nCloud Setup is complete.\n\nNext Steps..\n\n"
            "Please complete the form received in the email titled \"Velmor Rezeza Appliance Access Credentials\" "
            "sent by the Rezeza Appliance Team with the following information:\n\n"
            "Session ID:\nS\\n1\n\nVelmor Cloud Platform Project ID:\nproj\\x7f\n\n"
            "Encryption:\nCustomer-managed encryption key (CMEK)\n\nVelmor Cloud Platform KMS Key Resource Name:\n"
            "projects/p/locations/global/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1\n\n"
            "Velmor Cloud Storage Destination Bucket Name:\nb\tkt\\r\n\n"
            "Velmor Cloud Storage Destination Object Bucket Prefix (optional):\nin/\\x1b[2J\\x\n\n"
            "Online Transfer Service Account Name:\nsa\\u0085@p.iam.example\n\n"
            "Online Transfer P4SA Name:\nagent@sts.\u00e9xample\n");
}

// The summary's record names the appliance type by its text form: a text of
// none of the three kinds shows as nothing.
TEST(FormatOutputTest, RecordNamesTheTypeByItsTextForm) {
  struct Case {
    std::string type, shown;
  };
  const Case cases[] = {{std::string(perm::kRudire), std::string(perm::kRudire)},
                        {std::string(perm::kDisabled), std::string(perm::kDisabled)},
                        {"online", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // A new directory for each case keeps the record of one case out of the log read by the next.
    const core::TempDir dir("summary_log");
    auto closer = extlog::OutputToFile(dir.File("prendix.log"));
    ASSERT_TRUE(closer.ok()) << closer.error().Message();
    perm::Flags f;
    f.ApplianceType = perm::Appliance(c.type);
    ASSERT_TRUE(FormatOutput(f, WithKey(), "proj").ok());
    // The log is closed before it is read. The closer's result converts to false when closing
    // succeeded.
    ASSERT_FALSE((*closer)());
    const std::string log = dir.Read("prendix.log");
    // Matching the end of the file means that the summary's record is the last one and that
    // nothing follows the type. For "online" the line stops right after the equals sign.
    EXPECT_TRUE(log.ends_with(": Formatting output for display ### ApplianceType=" + c.shown + "\n")) << log;
    EXPECT_NE(log.find("] [INFO] "), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace output
