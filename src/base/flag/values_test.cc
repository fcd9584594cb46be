// Every value kind: accepted and refused texts, the value stored after a
// refused Set, and the text forms.
#include <gtest/gtest.h>

#include <any>
#include <limits>
#include <string>

#include "base/flag/flag.h"
#include "base/flag/number_parse.h"

namespace flag {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;

// One row of the Set table below. The text in `string_after` is checked for refused rows as well
// as accepted ones, so a row also fixes what a failed Set leaves behind.
struct SetCase {
  std::string kind;
  std::string input;
  bool ok;
  std::string string_after;  // the value's String after Set
};

// Declares one flag of `kind` named "f" on `set`, from its zero default.
Flag& Declare(FlagSet& set, const std::string& kind) {
  // Each default here differs from what a text with bad syntax leaves. An int flag starts at 7, so
  // the row "abc" expecting "0" proves that Set replaced the value and did not merely leave it
  // alone.
  if (kind == "bool") set.Bool("f", true, "");
  if (kind == "int") set.Int("f", 7, "");
  if (kind == "int64") set.Int64("f", 7, "");
  if (kind == "uint") set.Uint("f", 7, "");
  if (kind == "uint64") set.Uint64("f", 7, "");
  if (kind == "string") set.String("f", "x", "");
  if (kind == "float64") set.Float64("f", 7, "");
  if (kind == "duration") set.Duration("f", nanoseconds(7), "");
  if (kind == "list") set.StringList("f", {"x"}, "");
  // `kind` must be one of the nine names above; for another text nothing is declared and there is
  // no "f" to find.
  return *set.Lookup("f");
}

TEST(FlagValues, SetAcceptsAndRefusesAndStores) {
  // A refused text still changes the value. Bad syntax leaves the kind's zero value, while a
  // number out of range leaves the nearest limit: 9223372036854775808 is one past the int maximum
  // and stores 9223372036854775807, and 1e400 stores +Inf. Underflow is no error, so 1e-400 is
  // accepted as 0. A leading 0 means octal, so 017 is 1*8+7 = 15 and 08 is refused, as 8 is no
  // octal digit. An underscore may follow a base prefix or stand between digits, but not lead,
  // trail or double.
  const SetCase cases[] = {
      {"bool", "1", true, "true"},       {"bool", "t", true, "true"},      {"bool", "T", true, "true"},
      {"bool", "TRUE", true, "true"},    {"bool", "True", true, "true"},   {"bool", "0", true, "false"},
      {"bool", "F", true, "false"},      {"bool", "False", true, "false"}, {"bool", "yes", false, "false"},
      {"bool", "tRUE", false, "false"},
      {"int", "0x1F", true, "31"},       {"int", "-0b101", true, "-5"},    {"int", "0o17", true, "15"},
      {"int", "017", true, "15"},        {"int", "1_000", true, "1000"},   {"int", "0x_1F", true, "31"},
      {"int", "+12", true, "12"},        {"int", "_1", false, "0"},        {"int", "1_", false, "0"},
      {"int", "1__0", false, "0"},       {"int", "", false, "0"},          {"int", "0x", false, "0"},
      {"int", "08", false, "0"},         {"int", "abc", false, "0"},
      // The letters of a base prefix and of an exponent in either case.
      {"int", "0X1f", true, "31"},       {"int", "-0B101", true, "-5"},    {"int", "0O17", true, "15"},
      {"uint64", "0XFF", true, "255"},   {"float64", "1E6", true, "1e+06"}, {"float64", "2.5E-1", true, "0.25"},
      {"float64", "0X1P-2", true, "0.25"}, {"float64", "0x1.8P1", true, "3"}, {"float64", "INF", true, "+Inf"},
      {"int", "9223372036854775807", true, "9223372036854775807"},
      {"int", "-9223372036854775808", true, "-9223372036854775808"},
      {"int", "9223372036854775808", false, "9223372036854775807"},
      {"int", "-9223372036854775809", false, "-9223372036854775808"},
      {"int64", "-0x10", true, "-16"},
      {"uint", "18446744073709551615", true, "18446744073709551615"},
      {"uint", "18446744073709551616", false, "18446744073709551615"},
      {"uint", "-1", false, "0"},        {"uint", "+1", false, "0"},       {"uint64", "0b11", true, "3"},
      {"string", "", true, ""},          {"string", " a,b ", true, " a,b "},
      {"float64", "1.5", true, "1.5"},   {"float64", "1e6", true, "1e+06"}, {"float64", "123456", true, "123456"},
      {"float64", "0.00001", true, "1e-05"}, {"float64", "0.0001", true, "0.0001"},
      {"float64", "0x1p-2", true, "0.25"}, {"float64", "-Inf", true, "-Inf"}, {"float64", "infinity", true, "+Inf"},
      {"float64", "nAn", true, "NaN"},   {"float64", "1_000.5", true, "1000.5"}, {"float64", "abc", false, "0"},
      {"float64", "0x1", false, "0"},    {"float64", "1e400", false, "+Inf"}, {"float64", "", false, "0"},
      {"float64", "-1e400", false, "-Inf"}, {"float64", "1e-400", true, "0"},
      {"float64", "0.1", true, "0.1"},   {"float64", "1234567", true, "1.234567e+06"},
      {"duration", "1.5s", true, "1.5s"}, {"duration", "90m", true, "1h30m0s"}, {"duration", "0", true, "0s"},
      {"duration", "-1.5h", true, "-1h30m0s"}, {"duration", "100us", true, "100µs"},
      {"duration", "1", false, "0s"},    {"duration", "", false, "0s"},    {"duration", "3x", false, "0s"},
      {"list", "", true, ""},            {"list", "a,,b", true, "a,,b"},   {"list", "a", true, "a"},
  };
  for (const SetCase& c : cases) {
    // The rows share the same expectations, so the trace is what tells which row failed.
    SCOPED_TRACE(c.kind + " <- \"" + c.input + "\"");
    // A new set for each row, because each one declares the same name "f" and has to start from
    // the default.
    FlagSet set("test", ErrorHandling::ContinueOnError);
    Flag& f = Declare(set, c.kind);
    const core::Error err = set.Set("f", c.input);
    EXPECT_EQ(err.ok(), c.ok) << err.Message();
    // Checked whether or not Set succeeded. Comparing texts also makes the NaN row work, since a
    // NaN value is not equal to itself.
    EXPECT_EQ(f.value->String(), c.string_after);
    EXPECT_EQ(set.Lookup("f") != nullptr, true);
  }
}

// Set passes the parser's message on unchanged: the flag's own name does not appear in it, only
// the parser's name and the quoted text.
TEST(FlagValues, ErrorsNameTheParserAndQuoteTheText) {
  FlagSet set("test", ErrorHandling::ContinueOnError);
  set.Bool("b", false, "");
  set.Int("i", 0, "");
  set.Uint("u", 0, "");
  set.Float64("x", 0, "");
  set.Duration("d", {}, "");
  EXPECT_EQ(set.Set("b", "yes").Message(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
  EXPECT_EQ(set.Set("i", "1x").Message(), "strconv.ParseInt: parsing \"1x\": invalid syntax");
  // Twenty nines are well-formed digits but exceed the int64 maximum of about 9.2e18, so the cause
  // is the range and not the syntax.
  EXPECT_EQ(set.Set("i", "99999999999999999999").Message(),
            "strconv.ParseInt: parsing \"99999999999999999999\": value out of range");
  // A sign is not part of the unsigned syntax, so a negative number counts as malformed and not as
  // out of range.
  EXPECT_EQ(set.Set("u", "-1").Message(), "strconv.ParseUint: parsing \"-1\": invalid syntax");
  EXPECT_EQ(set.Set("x", "z").Message(), "strconv.ParseFloat: parsing \"z\": invalid syntax");
  // A duration needs a unit; the table above shows "0" as the bare number that is accepted.
  EXPECT_EQ(set.Set("d", "1").Message(), "time: missing unit in duration \"1\"");
  // An unknown name is refused before a parser is involved, hence a message without a parser's
  // name.
  EXPECT_EQ(set.Set("nope", "1").Message(), "no such flag -nope");
}

// Calls the parsers directly and checks the parts of the error, which callers can examine without
// taking the message apart.
TEST(NumberParseTest, ErrorsCarryTheParserTheTextAndTheCause) {
  struct Case {
    core::Error err;
    const char* func;
    const char* num;
    const core::Error& cause;
  };
  // In base 16 a 1 followed by sixteen zeros is 2^64, one more than uint64 holds, so it fails on
  // range. With an explicit base the digits must stand alone: the prefix in "0xff" and the
  // underscore in "f_f" are syntax errors, though flags accept both forms. The last row shows that
  // the function name passed by the caller is the one reported.
  const Case cases[] = {
      {ParseInt("1x").error, "ParseInt", "1x", ErrSyntax()},
      {ParseUint("99999999999999999999").error, "ParseUint", "99999999999999999999", ErrRange()},
      {ParseUint("10000000000000000", 16).error, "ParseUint", "10000000000000000", ErrRange()},
      {ParseUint("0xff", 16).error, "ParseUint", "0xff", ErrSyntax()},
      {ParseUint("f_f", 16).error, "ParseUint", "f_f", ErrSyntax()},
      {ParseBool("yes").error, "ParseBool", "yes", ErrSyntax()},
      {ParseFloat("1e999").error, "ParseFloat", "1e999", ErrRange()},
      {ParseDecimalInt("", 32, "Atoi").error, "Atoi", "", ErrSyntax()},
  };
  for (const Case& c : cases) {
    const NumError* parse = core::As<NumError>(c.err);
    // Guards the dereferences below. A failed ASSERT returns from the whole test, so later rows
    // would not run.
    ASSERT_NE(parse, nullptr) << c.num;
    EXPECT_EQ(parse->func(), c.func);
    EXPECT_EQ(parse->num(), c.num);
    EXPECT_TRUE(core::Is(c.err, c.cause)) << c.err.Message();
  }
}

TEST(NumberParseTest, UnsignedInAGivenBase) {
  EXPECT_EQ(ParseUint("ff", 16).value, 255u);
  EXPECT_EQ(ParseUint("FF", 16).value, 255u);
  // Sixteen f digits are 2^64 - 1, the largest value that fits.
  EXPECT_EQ(ParseUint("ffffffffffffffff", 16).value, UINT64_MAX);
  // The letters continue after 9, so z is worth 10 + 25 = 35, the highest digit of base 36.
  EXPECT_EQ(ParseUint("z", 36).value, 35u);
  // The base itself is refused here, although "1" would be a valid digit in it.
  EXPECT_EQ(ParseUint("1", 37).error.Message(), "strconv.ParseUint: parsing \"1\": invalid base 37");
}

TEST(NumberParseTest, BitSizeOutsideOneTo64IsRefused) {
  // Zero, a negative size and the first size above 64. The text "1" is valid, so the bit size
  // alone causes the failure.
  for (int bits : {0, -1, 65}) {
    const Parsed<int64_t> parsed = ParseDecimalInt("1", bits);
    EXPECT_EQ(parsed.value, 0);
    EXPECT_EQ(parsed.error.Message(), "strconv.ParseInt: parsing \"1\": invalid bit size " + std::to_string(bits));
  }
  EXPECT_EQ(ParseDecimalInt("-128", 8).value, -128);
  // Eight signed bits hold -128 to 127. One past the top gives the limit 127 together with a range
  // error, so a caller has to look at the error to tell it from a real 127.
  EXPECT_EQ(ParseDecimalInt("128", 8).value, 127);
  EXPECT_TRUE(core::Is(ParseDecimalInt("128", 8).error, ErrRange()));
  // The magnitude 2^63 is one more than the int64 maximum, so a parser that first built the
  // positive number in an int64 would overflow here.
  EXPECT_EQ(ParseDecimalInt("-9223372036854775808", 64).value, std::numeric_limits<int64_t>::min());
}

TEST(FlagValues, DeclarationStoresDefaultAndDefaultText) {
  FlagSet set("test", ErrorHandling::ContinueOnError);
  // The reference is to the flag's own storage: the Set at the end of this test is observed
  // through `d`.
  core::Duration& d = set.Duration("d", milliseconds(1500), "");
  set.Duration("long", minutes(90), "");
  set.Duration("zero", {}, "");
  std::vector<std::string>& list = set.StringList("l", {"a", "b"}, "");
  int64_t var = 99;
  // IntVar keeps the value in the caller's variable and writes the default there at once, so 99
  // has become 5 before Set is called.
  set.IntVar(var, "n", 5, "");
  EXPECT_EQ(d, milliseconds(1500));
  EXPECT_EQ(set.Lookup("d")->def_value, "1.5s");
  EXPECT_EQ(set.Lookup("long")->def_value, "1h30m0s");
  EXPECT_EQ(set.Lookup("zero")->def_value, "0s");
  EXPECT_EQ(set.Lookup("l")->def_value, "a,b");
  EXPECT_EQ(var, 5);

  ASSERT_TRUE(set.Set("l", "").ok());
  // The empty text is a list of one empty string, not an empty list. The text is split at the
  // commas and empty parts are kept, so "a,,b" has three elements.
  EXPECT_EQ(list, std::vector<std::string>{""});
  ASSERT_TRUE(set.Set("l", "a,,b").ok());
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(std::any_cast<std::vector<std::string>>(set.Lookup("l")->value->Get()), list);
  ASSERT_TRUE(set.Set("n", "0x10").ok());
  EXPECT_EQ(var, 16);
  // any_cast needs the exact stored type and throws otherwise; an int flag holds an int64_t.
  EXPECT_EQ(std::any_cast<int64_t>(set.Lookup("n")->value->Get()), 16);
  // A failed Set reports the error and the parser's value.
  EXPECT_FALSE(set.Set("d", "soon").ok());
  // The default was 1.5s, so the zero shows that the refused text overwrote it.
  EXPECT_EQ(d, nanoseconds(0));
}

TEST(FlagValues, TypeDescriptionsAndBooleanSwitches) {
  FlagSet set("test", ErrorHandling::ContinueOnError);
  set.Bool("bool", false, "");
  set.Int("int", 0, "");
  set.Int64("int64", 0, "");
  set.Uint("uint", 0, "");
  set.Uint64("uint64", 0, "");
  set.String("string", "", "");
  set.Float64("float64", 0, "");
  set.Duration("duration", {}, "");
  set.StringList("list", {}, "");
  const std::pair<std::string, std::string> expected[] = {
      {"bool", "bool"},     {"int", "int"},         {"int64", "int64"},       {"uint", "uint"},
      {"uint64", "uint64"}, {"string", "string"},   {"float64", "string"},    {"duration", "duration"},
      {"list", "comma delimited string"},
  };
  for (const auto& [name, type] : expected) {
    // The "?" stands in for an absent description, so that case fails as a mismatch naming the
    // flag.
    EXPECT_EQ(set.Lookup(name)->value->TypeDescription().value_or("?"), type) << name;
    EXPECT_EQ(IsBoolean(set.Lookup(name)), name == "bool") << name;
  }
  // A null flag is allowed and counts as not boolean.
  EXPECT_FALSE(IsBoolean(nullptr));
}

}  // namespace
}  // namespace flag
