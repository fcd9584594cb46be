// The parser's components and offsets, the accessors and their errors, the
// reporter slot and the cluster-name check.
#include "production/machine_locality/prodhostname/prodhostname.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "util/status/classify.h"

namespace prodhostname {
namespace {

// An end still at -1 lies before its start and reads as "<unset>"; equal offsets would give the
// empty text instead.
std::string Text(const std::string& name, Range r) {
  if (r.start < 0 || r.end < r.start) return "<unset>";
  return name.substr(r.start, r.end - r.start);
}

// The parts start at these offsets: dash 6, node 8, suffix 9, domain 12, port 16; the name is 19
// bytes long. Separators belong to the part they introduce.
TEST(ParserTest, EveryComponentOfAFullName) {
  const std::string name = "abcdef-x1-v6.dom:80";
  core::Result<generated::Captured> c = generated::Parse(name);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(Text(name, c->LongBasename), "abcdef-x1");
  EXPECT_EQ(Text(name, c->LongCluster), "abcdef");
  EXPECT_EQ(Text(name, c->Node), "1");
  EXPECT_EQ(Text(name, c->Shortname), "abcdef-x1-v6");
  EXPECT_EQ(Text(name, c->Suffix), "-v6");
  EXPECT_EQ(Text(name, c->Domain), ".dom");
  EXPECT_EQ(Text(name, c->Port), ":80");

  ProdHostname h = NewProdHostname(name);
  ASSERT_TRUE(h.Err().ok());
  EXPECT_EQ(*h.Cluster(), "abcdef");
  EXPECT_EQ(*h.Suffix(), "-v6");
  EXPECT_EQ(*h.Domain(), "dom");
  // Only "-v6" goes; the domain and port behind it stay.
  EXPECT_EQ(*h.WithoutIPVersion(), "abcdef-x1.dom:80");
}

// The captured ranges of each form; "<unset>" for a range whose end was never
// reached.
TEST(ParserTest, ComponentsOfEachForm) {
  // Shows what the raw ranges hold before the value chooses between forms. "abcdefgh1" has a long
  // cluster but no long basename, so its cluster is "ab"; "abcdefghij-xy0" also has the short
  // cluster "ab", but its long basename wins. In the third name a letter directly after the digits
  // opens the suffix.
  const struct {
    std::string name, longBasename, longCluster, shortBasename, shortCluster, node, shortname, suffix, domain, port,
        cluster;
  } kCases[] = {
      {"abcdefgh1", "<unset>", "abcdefgh", "abcdefgh1", "ab", "1", "abcdefgh1", "<unset>", "<unset>", "<unset>", "ab"},
      {"abcdefghij-xy0", "abcdefghij-xy0", "abcdefghij", "<unset>", "ab", "0", "abcdefghij-xy0", "<unset>", "<unset>",
       "<unset>", "abcdefghij"},
      {"ABC12X-V6.D-1.E:8080", "<unset>", "<unset>", "ABC12", "AB", "12", "ABC12X-V6", "X-V6", ".D-1.E", ":8080", "ab"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    core::Result<generated::Captured> got = generated::Parse(c.name);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(Text(c.name, got->LongBasename), c.longBasename);
    EXPECT_EQ(Text(c.name, got->LongCluster), c.longCluster);
    EXPECT_EQ(Text(c.name, got->ShortBasename), c.shortBasename);
    EXPECT_EQ(Text(c.name, got->ShortCluster), c.shortCluster);
    EXPECT_EQ(Text(c.name, got->Node), c.node);
    EXPECT_EQ(Text(c.name, got->Shortname), c.shortname);
    EXPECT_EQ(Text(c.name, got->Suffix), c.suffix);
    EXPECT_EQ(Text(c.name, got->Domain), c.domain);
    EXPECT_EQ(Text(c.name, got->Port), c.port);
    // Checks the choice between the two forms, which the raw ranges alone do not show.
    EXPECT_EQ(*NewProdHostname(c.name).Cluster(), c.cluster);
  }
  // The ranges keep the case of the name; the accessors lower it.
  const ProdHostname mixed = NewProdHostname("ABC12X-V6.D-1.E:8080");
  EXPECT_EQ(*mixed.Suffix(), "x-v6");
  EXPECT_EQ(*mixed.Domain(), "d-1.e");
  // Just the last three bytes of the suffix "x-v6" are cut, so the "x" stays with the number.
  EXPECT_EQ(*mixed.WithoutIPVersion(), "abc12x.d-1.e:8080");
}

TEST(ParserTest, NamesThatParse) {
  struct Case {
    std::string name, cluster, suffix, domain, without_ip;
  };
  // Stands in for a not-found error, so one column can hold either a text or a failure.
  const std::string none = "<not found>";
  // Seven letters before the number ("abcdefg12") are still the short form, as there is no dash.
  // "-v7" is an ordinary suffix and is kept. "abc12." has a domain part but no domain, so it does
  // not get the default one.
  const Case cases[] = {
      {"abc12", "ab", none, labels::kProdDomain, "abc12"},
      {"ABC12", "ab", none, labels::kProdDomain, "abc12"},
      {"abc0", "ab", none, labels::kProdDomain, "abc0"},
      {"abcdef-x1", "abcdef", none, labels::kProdDomain, "abcdef-x1"},
      {"abcdefg12", "ab", none, labels::kProdDomain, "abcdefg12"},
      {"abc12-v6.example", "ab", "-v6", "example", "abc12.example"},
      {"Abc12-V4.Example", "ab", "-v4", "example", "abc12.example"},
      {"abc12-v7", "ab", "-v7", labels::kProdDomain, "abc12-v7"},
      {"abc12.", "ab", none, none, "abc12."},
      {"abc12:0", "ab", none, labels::kProdDomain, "abc12:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<ProdHostname> h = Parse(c.name);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    EXPECT_EQ(*h->Cluster(), c.cluster);
    core::Result<std::string> suffix = h->Suffix();
    EXPECT_EQ(suffix.ok() ? *suffix : none, c.suffix);
    core::Result<std::string> domain = h->Domain();
    EXPECT_EQ(domain.ok() ? *domain : none, c.domain);
    EXPECT_EQ(*h->WithoutIPVersion(), c.without_ip);
  }
  // A missing component names itself and the name, with a status form.
  core::Result<std::string> domain = NewProdHostname("abc12.").Domain();
  ASSERT_FALSE(domain.ok());
  EXPECT_EQ(domain.error().Message(),
            "generic::not_found: requested component \"domain\" not found in hostname: \"abc12.\"");
  // The code is read from the status the error carries, not from its text.
  EXPECT_EQ(status::ApproximateCanonicalCode(domain.error()), status::kNotFound);
  EXPECT_EQ(NewProdHostname("abc12").Suffix().error().Message(),
            "generic::not_found: requested component \"suffix\" not found in hostname: \"abc12\"");
}

// The offset is that of the first byte the grammar refuses, or the length when the name ends too
// soon.
TEST(ParserTest, NamesThatFailGiveTheirOffset) {
  struct Case {
    std::string name;
    int offset;
  };
  // "ab12" fails at 2 because a third letter is needed, and "abcdefghi12" at 9 because a number
  // may follow at most 8 letters. "abc01" and "abc12:08" fail on the digit after a leading zero.
  // "abc12:" ends at 6 with no port digit.
  const Case cases[] = {{"ab12", 2},  {"", 0},     {"abc01", 4}, {"abcdefghi12", 9}, {"abc12:", 6},
                        {"abc12:08", 7}, {"abcdef-", 7}, {"a\"b", 1}, {"laptop.example.com", 6},
                        // Long form: 6 to 10 letters before "-", letters after it, then the node.
                        {"abcde-x1", 5}, {"abcdefghijk-x1", 10}, {"abcdef-1", 7}, {"abcdef-x01", 9},
                        // Ended too early, or a character that no later part allows.
                        {"abc", 3}, {"1abc", 0}, {"abc12.dom:", 10}, {"abc12:80x", 8}, {"abc12-v6.d_x", 10},
                        {"abc12 ", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<ProdHostname> h = Parse(c.name);
    ASSERT_FALSE(h.ok());
    // The parser's error is wrapped in a status error, so it has to be looked up through the
    // cause.
    const auto* parse = core::As<generated::ParseError>(h.error());
    ASSERT_NE(parse, nullptr);
    EXPECT_EQ(parse->offset(), c.offset);
    // The name is quoted with %q in the expectation too, since a"b has a quote that must be
    // escaped.
    EXPECT_EQ(h.error().Message(), "generic::invalid_argument: not a valid prod hostname (see the fleet host-name "
                                   "rules): " +
                                       core::Sprintf("%q", c.name) + ": parse error at offset " +
                                       std::to_string(c.offset));
    EXPECT_EQ(status::ApproximateCanonicalCode(h.error()), status::kInvalidArgument);
    // The value keeps the error and answers it.
    const ProdHostname v = NewProdHostname(c.name);
    // Cluster and WithoutIPVersion hand back the stored parse error itself, while Domain makes its
    // own not-found error.
    EXPECT_EQ(v.Cluster().error(), v.Err());
    EXPECT_EQ(v.WithoutIPVersion().error(), v.Err());
    EXPECT_EQ(v.Domain().error().Message(), "generic::not_found: requested component \"domain\" not found in "
                                            "hostname: " + core::Sprintf("%q", c.name));
  }
  // One byte over the limit is refused before any byte is read. At exactly 32767 the parser runs
  // and stops at offset 10, since an eleventh letter has no transition.
  const std::string big(32768, 'a');
  core::Result<generated::Captured> too_big = generated::Parse(big);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().Message(), "input too big");
  EXPECT_EQ(generated::Parse(std::string(32767, 'a')).error().Message(), "parse error at offset 10");
  EXPECT_EQ(errNotInitialized().Message(),
            "generic::failed_precondition: ProdHostname not initialized (Parse, NewProdHostname)");
}

// Locks because the reporter is called without a lock from whichever thread is parsing.
class Recorder final : public ParseReporter {
 public:
  void ReportParsed(std::string_view name) override {
    std::lock_guard lock(mu);
    // Stores a copy, as the view refers to text owned by the caller of the parse.
    names.emplace_back(name);
  }
  std::mutex mu;
  std::vector<std::string> names;
};

// The order matters: a reporter cannot be removed once installed, so the check that nothing is
// reported has to come first.
TEST(ReporterTest, NamesWithATaskNamespaceSuffixAreReported) {
  // Left allocated on purpose, because an installed reporter must live until the process ends.
  static auto* recorder = new Recorder;
  // The suffix is a dash and 32 hexadecimal digits in mixed case.
  const std::string long_suffix = "abc12-0123456789abcdefABCDEF0123456789";
  // Not to be reported: 'g' is no hexadecimal digit, "-v6" has the wrong length, and "ab12-u1a2b"
  // does not parse.
  const std::vector<std::string> names = {"abc12-u1a2b", "abc12-U1A2B", "abc12-u1a2g", "abc12-v6", long_suffix,
                                          "ab12-u1a2b"};
  // Nothing is installed yet: parsing reports nowhere.
  for (const std::string& n : names) static_cast<void>(Parse(n));
  EXPECT_TRUE(recorder->names.empty());

  ASSERT_TRUE(InstallReporter(recorder));
  EXPECT_FALSE(InstallReporter(recorder));  // at most once
  for (const std::string& n : names) static_cast<void>(Parse(n));
  // The names arrive in parse order and with their case unchanged, though "-U1A2B" was matched in
  // lower case.
  EXPECT_EQ(recorder->names, (std::vector<std::string>{"abc12-u1a2b", "abc12-U1A2B", long_suffix}));
  // One digit short, then the right length of 33 with a 'g' at the end.
  EXPECT_FALSE(IsUTSSuffix("-u1a2"));
  EXPECT_FALSE(IsUTSSuffix("-0123456789abcdef0123456789abcdeg"));
}

TEST(ValidationTest, ClusterNames) {
  // Builds the tables that IsValidClusterName needs.
  InitProdHostname();
  struct Case {
    const char* name;
    bool valid;
  };
  // "dc" is refused alone but accepted as the prefix of "dcabcd". "abcdef" has a valid length but
  // no accepted prefix, "abcde" falls between the two allowed lengths, and "abcdefghijk" has 11
  // letters. "XXabcd" shows that the prefix may be in upper case.
  const Case cases[] = {{"xx", true},     {"dc", false},      {"ab", true},    {"xxabcd", true},
                        {"dcabcd", true}, {"abcdef", false},  {"ab1", false},  {"abcde", false},
                        {"XXabcd", true}, {"abcdefghijk", false}, {"", false}, {"DC", false}};
  for (const Case& c : cases) EXPECT_EQ(validation::IsValidClusterName(c.name), c.valid) << c.name;
}

TEST(ValidationTest, SatelliteClusterNames) {
  InitProdHostname();
  const struct {
    const char* name;
    bool satellite;
  } cases[] = {{"abc12s34", true},  {"abcdef-gh", true}, {"abcdefghij-xy", true}, {"abc12s3", false},
               {"ABC12s34", false}, {"abcde-gh", false}, {"abcdef-g", false},     {"xabc12s34", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(RE2::FullMatch(c.name, validation::SatelliteClusterRE()), c.satellite) << c.name;
    // The partial match must agree with the full one, which shows that the pattern is anchored at
    // both ends: "xabc12s34" contains a satellite name and is still refused.
    EXPECT_EQ(RE2::PartialMatch(c.name, validation::SatelliteClusterRE()), c.satellite) << c.name;
  }
  // The loop has asked for the pattern by now, and its first use compiles it.
  EXPECT_TRUE(validation::SatelliteClusterRECompiled());
}

}  // namespace
}  // namespace prodhostname
