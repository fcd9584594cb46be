// Help listings: flag lines, the full usage, the pattern help and the XML help.
#include <gtest/gtest.h>

#include "base/flag/flag.h"

namespace flag {
namespace {

// A set of flags from two packages, one of them the main component.
struct HelpFixture {
  FlagSet set{"prog", ErrorHandling::ContinueOnError};
  std::string out;
  HelpFixture() {
    // The callback holds this, so a fixture must stay where it was built; copying or moving it
    // would send the text to the old object.
    set.SetOutput([this](std::string_view text) { out += text; });
    // Declared out of order on purpose for the listings, which come out sorted by name:
    // log_dir_wait, n, s.
    set.String("s", "a b", "a string", Origin("main", "main.init"));
    set.Int("n", 0, "a number", Origin("main", "main.init"));
    set.Duration("log_dir_wait", std::chrono::seconds(2), "wait <for> \"dirs\"", Origin("velmor3/base/log", "f"));
    set.Bool("gone", false, "retired flag", Origin("velmor3/base/log", "f"));
    // Hidden after declaring, through the pointer from Lookup. The listings below must leave this
    // flag out.
    set.Lookup("gone")->hidden = true;
  }
};

TEST(FlagHelp, FlagLinesQuoteOnlyStringDefaults) {
  HelpFixture f;
  // A null filter selects the main component's flags, so log_dir_wait is missing here but appears
  // in the PrintDefaults text below.
  f.set.PrintDefaultsFiltered(nullptr);
  EXPECT_EQ(f.out, "  -n=0: a number\n  -s=\"a b\": a string\n");
  f.out.clear();
  f.set.PrintDefaults();
  EXPECT_EQ(f.out, "  -log_dir_wait=2s: wait <for> \"dirs\"\n  -n=0: a number\n  -s=\"a b\": a string\n");
}

TEST(FlagHelp, HelpfullListsEveryVisibleFlag) {
  HelpFixture f;
  // The set continues on errors, so the parse returns ErrHelp to the test and does not end the
  // process.
  EXPECT_EQ(f.set.Parse({"--helpfull"}), ErrHelp());
  EXPECT_EQ(f.out,
            "Usage of prog:\n  -log_dir_wait=2s: wait <for> \"dirs\"\n  -n=0: a number\n  -s=\"a b\": a string\n");
}

TEST(FlagHelp, HelpxmlWritesOneEscapedLine) {
  HelpFixture f;
  // A tab followed by a byte that is not UTF-8. The expected text shows the tab as a character
  // reference and the byte as U+FFFD, in both the default and the current value.
  f.set.String("t", "\t\xff", "x", Origin("main", "main.init"));
  // The flag takes a value, but the expected output is the same full listing that a bare -helpxml
  // gives.
  EXPECT_EQ(f.set.Parse({"-helpxml=ignored"}), ErrHelp());
  EXPECT_EQ(f.out,
            "<AllFlags><program>prog</program><usage></usage>"
            "<flag><file>velmor3/base/log</file><name>log_dir_wait</name>"
            "<meaning>wait &lt;for&gt; &#34;dirs&#34;</meaning><default>2s</default><current>2s</current>"
            "<type>duration</type></flag>"
            "<flag><file>main</file><name>n</name><meaning>a number</meaning><default>0</default>"
            "<current>0</current><type>int</type></flag>"
            "<flag><file>main</file><name>s</name><meaning>a string</meaning><default>a b</default>"
            "<current>a b</current><type>string</type></flag>"
            "<flag><file>main</file><name>t</name><meaning>x</meaning><default>&#x9;\xef\xbf\xbd</default>"
            "<current>&#x9;\xef\xbf\xbd</current><type>string</type></flag>"
            "</AllFlags>\n");
}

// Every character the XML help escapes, and those it keeps: markup and
// quotes as references, line ends and tabs as character references, bytes
// that are not UTF-8 and characters XML does not allow as U+FFFD.
TEST(FlagHelp, HelpxmlEscapesText) {
  // Each pair is a usage text and its expected form. Two bad bytes give two replacement
  // characters, one per byte, and DEL passes unchanged because XML allows it.
  const std::pair<std::string, std::string> cases[] = {
      {"a&b", "a&amp;b"},         {"it's", "it&#39;s"},       {"<\">", "&lt;&#34;&gt;"},
      {"1\n2", "1&#xA;2"},        {"1\r2", "1&#xD;2"},        {"1\t2", "1&#x9;2"},
      {"\x01\x1f", "\xef\xbf\xbd\xef\xbf\xbd"}, {"\x7f ~", "\x7f ~"},
      {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"}, {"\xef\xbf\xbe", "\xef\xbf\xbd"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [text, escaped] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    // A new set for each case, since declaring "b" twice on the same set would panic.
    FlagSet set("prog", ErrorHandling::ContinueOnError);
    std::string out;
    set.SetOutput([&](std::string_view t) { out += t; });
    // The text under test travels as the usage, which the XML help writes in the meaning element.
    set.Bool("b", false, text);
    EXPECT_EQ(set.Parse({"-helpxml"}), ErrHelp());
    EXPECT_NE(out.find("<meaning>" + escaped + "</meaning>"), std::string::npos) << out;
  }
}

// A flag line shows the declared default, whatever the flag was set to; the
// XML help gives both.
TEST(FlagHelp, ListingsShowTheDefaultAndXmlAlsoTheCurrentValue) {
  HelpFixture full;
  // Both flags are changed before help is asked for, yet the lines must still show 0 and "a b",
  // because the default text was recorded at declaration.
  EXPECT_EQ(full.set.Parse({"-n=7", "-s=x", "--helpfull"}), ErrHelp());
  EXPECT_EQ(full.out,
            "Usage of prog:\n  -log_dir_wait=2s: wait <for> \"dirs\"\n  -n=0: a number\n  -s=\"a b\": a string\n");
  HelpFixture xml;
  EXPECT_EQ(xml.set.Parse({"-n=7", "--helpxml"}), ErrHelp());
  // After -n=7 the default element must stay 0 while the current element, read from the value
  // itself, is 7.
  EXPECT_NE(xml.out.find("<name>n</name><meaning>a number</meaning><default>0</default><current>7</current>"),
            std::string::npos)
      << xml.out;
}

TEST(FlagHelpDeathTest, HelpPatternChoosesTheFirstMatchingFilter) {
  struct Case {
    // In one case the pattern is a separate argument after --help, which has to work like the form
    // with an equals sign.
    std::vector<std::string> args;
    std::string listing;  // everything after the header line
  };
  // The pattern for|main shows the order of filters. No name matches, but the package "main" does,
  // so n and s are listed and log_dir_wait is not, although its usage contains "for".
  const Case cases[] = {
      {{"--help"}, "  -n=0: a number\n  -s=\"a b\": a string\n"},
      {{"--helpshort"}, "  -n=0: a number\n  -s=\"a b\": a string\n"},
      {{"--help=log_dir"}, "  -log_dir_wait=2s: wait <for> \"dirs\"\n"},
      {{"--help", "velmor3/base"}, "  -log_dir_wait=2s: wait <for> \"dirs\"\n"},
      {{"--help=number"}, "  -n=0: a number\n"},
      // The declaring package is tried before the usage text.
      {{"--help=for|main"}, "  -n=0: a number\n  -s=\"a b\": a string\n"},
      {{"--help=."}, "  -log_dir_wait=2s: wait <for> \"dirs\"\n  -n=0: a number\n  -s=\"a b\": a string\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The statement runs in a child process, because pattern help exits. EXPECT_EXIT matches what
    // the child writes to stderr, so the output function is cleared to make Write fall back to it.
    // The listings are used as a regular expression and so must hold no special characters.
    EXPECT_EXIT(
        {
          HelpFixture f;
          f.set.SetOutput(nullptr);
          (void)f.set.Parse(c.args);
        },
        testing::ExitedWithCode(2), "^Usage of prog:\n" + c.listing + "$");
  }
  // CommandLine's usage lists only the main component's flags.
  EXPECT_EXIT(
      {
        CommandLine().set_name("prog");
        Int("x", 0, "", Origin("velmor3/a", "f"));
        (void)CommandLine().Parse({"--help"});
      },
      testing::ExitedWithCode(2), "^Usage of prog:\n$");
  // The pattern fits the hidden flag's name exactly and must still report that nothing matched.
  EXPECT_EXIT(
      {
        HelpFixture f;
        f.set.SetOutput(nullptr);
        (void)f.set.Parse({"--help=gone"});
      },
      testing::ExitedWithCode(2), "^flag: no flags match help pattern \"gone\"\n$");
  // An unclosed group does not compile, so the error is printed in place of a listing. The wording
  // after the colon comes from RE2, and the test accepts any text there.
  EXPECT_EXIT(
      {
        HelpFixture f;
        f.set.SetOutput(nullptr);
        (void)f.set.Parse({"--help=("});
      },
      testing::ExitedWithCode(2), "^flag: error in regular expression for -help: .+\n$");
}

}  // namespace
}  // namespace flag
