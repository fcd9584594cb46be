/*
 * Pins the exact text the formatting functions produce, mostly through tables of inputs and wanted
 * outputs. The Sprintf tables hold finished strings, so the formatting has run before the loop
 * compares anything, while the escape and cut tables hold raw input and call the function inside
 * the loop. The later tests run values with control characters through different sinks, which
 * differ in the line feeds and tabs they let through. Two small local types stand for values that
 * format themselves.
 */
#include "core/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace core {
namespace {

// A type that writes its own text: Format appends to `out`, so text already produced stays, and
// `spec.plus` picks the form with field names. %T prints kTypeName.
struct Point {
  int x, y;
  static constexpr std::string_view kTypeName = "main.Point";
  void Format(std::string& out, const FormatSpec& spec) const {
    out += spec.plus ? Sprintf("{X:%d Y:%d}", x, y) : Sprintf("{%d %d}", x, y);
  }
};

// Has String() but no Format, so %v prints the returned text and %q quotes it.
struct Name {
  std::string String() const { return "name-text"; }
};

TEST(SprintfTest, Verbs) {
  struct Case { std::string got, want; };
  // "b c" holds a space on purpose: %v joins elements with bare spaces, so [a b c] hides where an
  // element ends, while %q quotes each one.
  const std::vector<std::string> list = {"a", "b c"};
  const std::vector<int> ints = {1, -2};
  const Error err = New("bad \"x\"");
  const Point pt{1, 2};
  // The floats mark where %v changes form: 123456 and 0.0001 stay plain, 1e6 and 1.5e-5 take an
  // exponent. In "%.0f", 2.5 gives 2 because the tie goes to the even digit. Valid UTF-8 that is
  // invisible, such as U+00A0, is escaped by plain %q, but é only under the plus flag.
  const Case cases[] = {
      {Sprintf("%v %d %s", 42, -7, "txt"), "42 -7 txt"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%x %X %#x %o %b", 255, 255, 255, 8, 5), "ff FF 0xff 10 101"},
      {Sprintf("%02d:%04d|%5d|%-5d|%+d", 7, 42, 3, 3, 3), "07:0042|    3|3    |+3"},
      {Sprintf("%016x", 0xabcULL), "0000000000000abc"},
      {Sprintf("%q", "a\"b\\c\n\t\x01\x7f"), R"("a\"b\\c\n\t\x01\x7f")"},
      {Sprintf("%q", "\a\b\f\r\v"), R"("\a\b\f\r\v")"},
      {Sprintf("%q", "caf\xc3\xa9 \xff"), "\"caf\xc3\xa9 \\xff\""},
      {Sprintf("%q", "\xc2\xa0\xe2\x80\x8b"), R"("\u00a0\u200b")"},
      {Sprintf("%q", "\xf3\xa0\x80\x81"), R"("\U000e0001")"},
      {Sprintf("%+q", "caf\xc3\xa9"), R"("caf\u00e9")"},
      {Sprintf("%#q", "plain"), "`plain`"},
      {Sprintf("%v %q", list, list), "[a b c] [\"a\" \"b c\"]"},
      {Sprintf("%v %d", ints, ints), "[1 -2] [1 -2]"},
      {Sprintf("%v|%s|%q", err, err, err), "bad \"x\"|bad \"x\"|\"bad \\\"x\\\"\""},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%v %+v %T", pt, pt, pt), "{1 2} {X:1 Y:2} main.Point"},
      {Sprintf("%v %q", Name{}, Name{}), "name-text \"name-text\""},
      {Sprintf("%T %T %T %T", 1, "s", 1.5, true), "int string float64 bool"},
      {Sprintf("%v %v %v", 0.5, 123456.0, 1e6), "0.5 123456 1e+06"},
      {Sprintf("%v %v %v", 1.5e-5, 0.0001, 100.0), "1.5e-05 0.0001 100"},
      {Sprintf("%v %v %v", std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity(), std::nan("")),
       "+Inf -Inf NaN"},
      {Sprintf("%.2f %6.3f %.0f %f", 3.14159, 2.5, 2.5, 1.0), "3.14  2.500 2 1.000000"},
      {Sprintf("%v", std::chrono::milliseconds(1500)), "1.5s"},
      {Sprintf("%d", std::chrono::nanoseconds(42)), "42"},
      {Sprintf("%c %q %U", 'x', 'x', 0x1F600), "x 'x' U+1F600"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%5s|%-5s|%.2s", "ab", "ab", "abc"), "   ab|ab   |ab"},
      {Sprintf("%*d", 4, 7), "   7"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintfTest, MisfitsShowInTheOutput) {
  struct Case { std::string got, want; };
  // A misfit leaves a marker and formatting goes on: a bad width uses up its argument, and the 7
  // still prints. A negative width means left-justified, so -3 gives "7" and two spaces; a
  // negative precision counts as none, so -1 gives the default six decimals. 3000000000 would turn
  // negative if narrowed to 32 bits and pass as no precision, hence the wide argument.
  const Case cases[] = {
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      // "*" takes the width or precision from an argument, bounded like a
      // written number; the smallest integer cannot be negated.
      {Sprintf("%*d|", std::numeric_limits<long long>::min(), 7), "%!(BADWIDTH)7|"},
      {Sprintf("%*d|", 1000001, 7), "%!(BADWIDTH)7|"},
      {Sprintf("%*d|", -1000001, 7), "%!(BADWIDTH)7|"},
      {Sprintf("%.*d|", 3000000000LL, 7), "%!(BADPREC)7|"},
      {Sprintf("%*d|", -3, 7), "7  |"},
      {Sprintf("%.*f|", -1, 2.5), "2.500000|"},
      {Sprintf("%*s|", "x", "y"), "%!(BADWIDTH)y|"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "extra"), "1%!(EXTRA string=extra)"},
      {Sprintf("%t", 1), "%!t(int=1)"},
      {Sprintf("%w", New("e")), "%!w(error=e)"},
      {Sprintf("%s", Error()), "%!s(<nil>)"},
      {Sprintf("end %"), "end %!(NOVERB)"},
      {Sprintf("%z", 3), "%!z(int=3)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ErrorfTest, WrapsTheErrorOfW) {
  Error cause = New("cause");
  // %w puts the cause's text in the message and also keeps the cause itself reachable, which is
  // what Is relies on; equal text alone would not show that.
  Error e = Errorf("retry budget exhausted (%d attempts): %w", 5, cause);
  EXPECT_EQ(e.Message(), "retry budget exhausted (5 attempts): cause");
  EXPECT_TRUE(Is(e, cause));
  Error no_cause = Errorf("plain %d", 1);
  EXPECT_FALSE(no_cause.Unwrap());
  // A nil error under %w leaves a marker in the message.
  EXPECT_EQ(Errorf("x %w", Error()).Message(), "x %!w(<nil>)");
}

TEST(EscapeControlsTest, ControlsAndBytesThatAreNotUtf8BecomeEscapes) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"plain text é 日本 \\ ok", "plain text é 日本 \\ ok"},
      {"tab\tstays", "tab\tstays"},
      {"a\nb\rc", "a\\nb\\rc"},
      {std::string("nul\0esc\x1b[2Jdel\x7f", 15), "nul\\x00esc\\x1b[2Jdel\\x7f"},
      {"bell\a\x0b\x0c", "bell\\x07\\x0b\\x0c"},
      {"c1 \xc2\x9b end", "c1 \\u009b end"},
      {"bad \xff\xc3 utf8", "bad \\xff\\xc3 utf8"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << Quote(c.in);
}

// A cut never splits a character: one the limit falls inside is left out.
TEST(CutQuotedTest, CutsAtTheLimitOrBeforeTheCharacterItSplits) {
  // `limit` counts bytes of the input, and the dots come on top: "abcde" at 4 gives seven bytes.
  // Input of exactly `limit` bytes is returned whole, without dots.
  const struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd..."},
      // Two bytes: the limit after the first, then right after it.
      {"ab\u00e9", 3, "ab..."},
      {"ab\u00e9x", 4, "ab\u00e9..."},
      // Three bytes: the limit after each.
      {"a\u20ac", 2, "a..."},
      {"a\u20ac", 3, "a..."},
      {"a\u20acx", 4, "a\u20ac..."},
      // Four bytes: the limit after the third, then after the fourth.
      {"a\U0001f600", 4, "a..."},
      {"a\U0001f600x", 5, "a\U0001f600..."},
      // Not UTF-8: cut where the limit falls; a whole character before stray bytes stays.
      {"ab\x80\x80\x80\x80\x80", 4, "ab\x80\x80..."},
      {"\xc3\x80\x80\x80", 2, "\xc3\x80..."},
  };
  for (const Case& c : cases) EXPECT_EQ(CutQuoted(c.in, c.limit), c.want) << Quote(c.in) << " at " << c.limit;
  // The two-byte character fills bytes 1024 and 1025, so a default limit of 1024 falls inside it
  // and the whole character goes. A default of 1025 would keep it and fail here.
  const std::string kilobyte_and_a_half = std::string(1023, 'y') + "\u00e9" + std::string(512, 'y');
  EXPECT_EQ(CutQuoted(kilobyte_and_a_half), std::string(1023, 'y') + "...");
}

TEST(SprintfEscapedTest, EscapesTheArgumentsAndKeepsTheFormat) {
  const Error err = New("denied\n[1] [x] [INFO] forged");
  const std::vector<std::string> list = {"a\nb", "c"};
  const Point pt{1, 2};
  struct Case { std::string got, want; };
  // Line feeds of the format pass through and those of arguments become \n escapes, so the error's
  // second line cannot pass for a record of its own. Verbatim exempts just its own argument: the
  // "x\ny" beside it is still escaped. Surplus arguments are escaped too, and %q output is not
  // escaped twice.
  const Case cases[] = {
      {SprintfEscaped("\nError: %v\n", err), "\nError: denied\\n[1] [x] [INFO] forged\n"},
      {SprintfEscaped("%s|%q", "x\x1b]0;t\x07", "y\nz"), "x\\x1b]0;t\\x07|\"y\\nz\""},
      {SprintfEscaped("%v %d", list, 7), "[a\\nb c] 7"},
      {SprintfEscaped("%v", pt), "{1 2}"},
      {SprintfEscaped("%v|%v", Verbatim{"own\nlines"}, "x\ny"), "own\nlines|x\\ny"},
      {SprintfEscaped("%v", Name{}), "name-text"},
      {SprintfEscaped("%s", std::string("n\0ul", 4)), "n\\x00ul"},
      {SprintfEscaped("no args\n"), "no args\n"},
      {SprintfEscaped("%v", "a", "b\nc"), "a%!(EXTRA string=b\\nc)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The terminal keeps line feeds and tabs; every other control character, the
// C1 range and bytes that are not UTF-8 stay escaped.
TEST(EscapeForTerminalTest, KeepsLineFeedsAndTabsOnly) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"boom\n", "boom\n"},
      {"a\n\tb\n\n", "a\n\tb\n\n"},
      {"cr\r\nlf", "cr\\r\nlf"},
      {std::string("nul\0esc\x1b]0;t\x07", 13), "nul\\x00esc\\x1b]0;t\\x07"},
      {"c1 \xc2\x9b[2J", "c1 \\u009b[2J"},
      {"bad \xff", "bad \\xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeForTerminal(c.in), c.want) << Quote(c.in);
  // Both line feeds at the end survive: one from the error's text, one from the format.
  EXPECT_EQ(SprintfForTerminal("\nError: %v\n", New("boom\n")), "\nError: boom\n\n");
  // %q has already turned its line feed into an escape, so only the one under %s reaches the
  // terminal.
  EXPECT_EQ(SprintfForTerminal("%q|%s", "a\nb", "\x1b[2J\n"), "\"a\\nb\"|\\x1b[2J\n");
}

// A record's message: only a line feed that ends it (the last byte of the
// value that ends it) is kept.
TEST(FormatRecordMessageTest, KeepsTheLineFeedThatEndsTheMessage) {
  // `end` is an offset in the format, not in the output: in "%s\n\n%v", 2 is the point right after
  // %s, so the first value keeps its line feed and the second does not. With "%s." the period ends
  // the message, and with %q the closing quote does, so neither keeps one.
  struct Case { std::string format, value; size_t end; std::string want; };
  const Case cases[] = {
      {"x: %s", "a\n", 5, "x: a\n"},
      {"x: %s", "a\n\n", 5, "x: a\\n\n"},
      {"x: %s", "a\nb", 5, "x: a\\nb"},
      {"%s.", "a\n", 3, "a\\n."},
      {"%s\n\n%v", "a\n", 2, "a\n\n\na\\n"},
      {"%q", "a\n", 2, "\"a\\n\""},
  };
  for (const Case& c : cases) {
    const FormatArg args[] = {FormatArg(c.value), FormatArg(c.value)};
    // A surplus argument would add an EXTRA marker, so just as many are passed as the format has
    // verbs. Counting percent signs works while no format here uses "%%" or "*", and `args` has
    // room for two verbs at most.
    const size_t used = std::count(c.format.begin(), c.format.end(), '%');
    EXPECT_EQ(FormatRecordMessage(c.format, std::span<const FormatArg>(args, used), c.end), c.want) << c.format;
  }
  // Without a message end, every line feed of a value is an escape.
  EXPECT_EQ(SprintfEscaped("%s", "a\n"), "a\\n");
}

TEST(FormatFloatShortestTest, RoundTrips) {
  // The comparison is exact, so a single lost digit fails. 5e-324 is the smallest positive double.
  for (double v : {0.1, 1.0 / 3, 1e21, 123456789.0, 5e-324, -2.5}) {
    EXPECT_EQ(std::strtod(FormatFloatShortest(v).c_str(), nullptr), v) << FormatFloatShortest(v);
  }
  // Seventeen digits would also round-trip; this checks that no more digits than needed are
  // written.
  EXPECT_EQ(FormatFloatShortest(123456789.0), "1.23456789e+08");
}

}  // namespace
}  // namespace core
