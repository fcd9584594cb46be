// Enum-valued flags: names in any letter case, refusals and their listed
// names, disallowed values, the default text, and a second declaration.
#include "net/proto2/protoflag/enum_flag.h"

#include <gtest/gtest.h>

#include "frameworks/debug/marblot/core/proto/processor_behavior.pb.h"
#include "sample/sample.pb.h"

namespace protoflag {
namespace {

using Type = marblot::ProcessorBehavior::Type;

// The names as parseEnumValue lists them, lower-cased and in declaration order; the escaped quotes
// come from %q around the whole list, not around each name.
constexpr char kAllBehaviours[] =
    "valid values are: \"processor_not_linked, processor_disables_tracer, processor_disabled_by_tracer, "
    "processor_as_operation_span\"";

// Each case declares the flag with the default PROCESSOR_NOT_LINKED, number 0, so a refused text
// must leave 0 behind. The digit and the texts with a space or newline at an end are looked up as
// they stand and match no name.
TEST(EnumFlag, ProcessorBehaviourTexts) {
  struct Case {
    const char* text;
    int want;             // the value afterwards
    const char* error;    // "" when accepted
  };
  const Case cases[] = {
      {"processor_disables_tracer", 1, ""},
      {"PROCESSOR_DISABLES_TRACER", 1, ""},
      {"Processor_Disables_TRACER", 1, ""},
      {"processor_as_operation_span", 3, ""},
      {"1", 0, kAllBehaviours},
      {"", 0, kAllBehaviours},
      {" processor_disables_tracer", 0, kAllBehaviours},
      {"processor_disables_tracer ", 0, kAllBehaviours},
      {"processor_not_linked\n", 0, kAllBehaviours},
  };
  for (const Case& c : cases) {
    // A fresh set for each case, since declaring the same name twice in one set ends the process.
    flag::FlagSet set("test", flag::ErrorHandling::ContinueOnError);
    // Starts at a value other than the default, so a refused case ending at 0 also shows that
    // newEnumFlag stored the default.
    Type value = marblot::ProcessorBehavior::PROCESSOR_AS_OPERATION_SPAN;
    newEnumFlag(&value, &set, "behaviour", marblot::ProcessorBehavior::PROCESSOR_NOT_LINKED, "usage", {});
    const core::Error err = set.Set("behaviour", c.text);
    EXPECT_EQ(err.ok() ? "" : err.Message(), c.error) << c.text;
    EXPECT_EQ(value, c.want) << c.text;
    // any_cast needs the exact type held: Get must return the enum itself, as an int would make
    // this throw.
    EXPECT_EQ(std::any_cast<Type>(set.Lookup("behaviour")->value->Get()), c.want) << c.text;
  }
}

// Some disallowed lists come unsorted or with repeats, to exercise the constructor's sort and
// unique. With every value disallowed, the loop in parseEnumValue adds no name and the error
// quotes an empty list.
TEST(EnumFlag, DisallowedValuesAreRefusedAndNotListed) {
  struct Case {
    std::vector<sample::Color> disallowed;
    const char* text;
    const char* error;  // "" when accepted
  };
  const Case cases[] = {
      // ALIASED and ALSO_ONE are two names of 1: refusing 1 refuses both.
      {{sample::ALIASED}, "also_one", "valid values are: \"color_unspecified, blue\""},
      {{sample::ALIASED}, "aliased", "valid values are: \"color_unspecified, blue\""},
      {{sample::ALIASED}, "blue", ""},
      {{sample::BLUE, sample::BLUE}, "BLUE", "valid values are: \"color_unspecified, aliased, also_one\""},
      {{}, "Also_One", ""},
      {{sample::COLOR_UNSPECIFIED, sample::ALIASED, sample::BLUE}, "blue", "valid values are: \"\""},
      // The set as given, in any order.
      {{sample::BLUE, sample::COLOR_UNSPECIFIED}, "color_unspecified", "valid values are: \"aliased, also_one\""},
      {{sample::BLUE, sample::COLOR_UNSPECIFIED}, "blue", "valid values are: \"aliased, also_one\""},
      {{sample::BLUE, sample::COLOR_UNSPECIFIED}, "aliased", ""},
  };
  for (const Case& c : cases) {
    flag::FlagSet set("test", flag::ErrorHandling::ContinueOnError);
    sample::Color value{};
    newEnumFlag(&value, &set, "color", sample::COLOR_UNSPECIFIED, "usage", c.disallowed);
    const core::Error err = set.Set("color", c.text);
    EXPECT_EQ(err.ok() ? "" : err.Message(), c.error) << c.text;
    if (!err.ok()) {
      EXPECT_EQ(value, sample::COLOR_UNSPECIFIED) << c.text;
    }
  }
}

TEST(EnumFlag, RefusalKeepsThePreviousValue) {
  flag::FlagSet set("test", flag::ErrorHandling::ContinueOnError);
  sample::Color value{};
  newEnumFlag(&value, &set, "color", sample::COLOR_UNSPECIFIED, "usage", {});
  ASSERT_TRUE(set.Set("color", "blue").ok());
  // A digit text is looked up as a name and not found, so Set returns before store and the blue
  // set just before stays.
  EXPECT_FALSE(set.Set("color", "2").ok());
  EXPECT_EQ(value, sample::BLUE);
}

TEST(EnumFlag, DefaultAndCurrentTexts) {
  flag::FlagSet set("test", flag::ErrorHandling::ContinueOnError);
  Type value{};
  newEnumFlag(&value, &set, "behaviour", marblot::ProcessorBehavior::PROCESSOR_DISABLED_BY_TRACER, "usage", {});
  flag::Flag* f = set.Lookup("behaviour");
  EXPECT_EQ(value, marblot::ProcessorBehavior::PROCESSOR_DISABLED_BY_TRACER);
  EXPECT_EQ(f->def_value, "PROCESSOR_DISABLED_BY_TRACER");
  EXPECT_FALSE(f->value->IsBoolFlag());
  // Written straight to the variable: the flag holds a reference, so String sees 9 at once and, as
  // no value has that number, prints the decimal.
  value = static_cast<Type>(9);
  EXPECT_EQ(f->value->String(), "9");
  // The listing shows the declared default, not the value set since.
  std::string listing;
  set.SetOutput([&listing](std::string_view text) { listing += text; });
  set.PrintDefaults();
  // The whole listing is compared, so this must run before the color flag joins the same set.
  EXPECT_EQ(listing, "  -behaviour=PROCESSOR_DISABLED_BY_TRACER: usage\n");
  // An aliased number prints as its first name.
  sample::Color color{};
  newEnumFlag(&color, &set, "color", sample::ALSO_ONE, "usage", {});
  EXPECT_EQ(set.Lookup("color")->def_value, "ALIASED");
}

TEST(EnumFlag, CommandLineRefusalNamesTheFlag) {
  flag::FlagSet set("test", flag::ErrorHandling::ContinueOnError);
  std::string out;
  set.SetOutput([&out](std::string_view text) { out += text; });
  Type value{};
  newEnumFlag(&value, &set, "trace_span_processor_behaviour", marblot::ProcessorBehavior::PROCESSOR_NOT_LINKED,
              "usage", {});
  ASSERT_TRUE(set.Parse({"--trace_span_processor_behaviour=processor_as_operation_span"}).ok());
  EXPECT_EQ(value, marblot::ProcessorBehavior::PROCESSOR_AS_OPERATION_SPAN);
  // Parse puts the refused text and the flag's name before the error that the flag's own Set
  // returns; with ContinueOnError it hands the error back, and the value from the first Parse
  // stays.
  const core::Error err = set.Parse({"--trace_span_processor_behaviour=bogus"});
  EXPECT_EQ(err.Message(), std::string("invalid value \"bogus\" for flag -trace_span_processor_behaviour: ") +
                               kAllBehaviours);
  EXPECT_EQ(value, marblot::ProcessorBehavior::PROCESSOR_AS_OPERATION_SPAN);
}

// The null set makes newEnumFlag pick flag::CommandLine(), which the free functions flag::Lookup
// and flag::Set are expected to reach too.
TEST(EnumFlag, NoSetMeansCommandLine) {
  Type value{};
  newEnumFlag(&value, nullptr, "protoflag_test_command_line_flag", marblot::ProcessorBehavior::PROCESSOR_NOT_LINKED,
              "usage", {});
  ASSERT_NE(flag::Lookup("protoflag_test_command_line_flag"), nullptr);
  ASSERT_TRUE(flag::Set("protoflag_test_command_line_flag", "processor_disables_tracer").ok());
  EXPECT_EQ(value, marblot::ProcessorBehavior::PROCESSOR_DISABLES_TRACER);
}

TEST(EnumFlagDeathTest, SecondDeclarationEndsTheProcess) {
  // The statement runs in a child process, so its exit with code 2 does not end the test run; the
  // text is matched against the child's standard error. ContinueOnError does not soften a second
  // declaration.
  EXPECT_EXIT(
      {
        flag::FlagSet set("prog", flag::ErrorHandling::ContinueOnError);
        Type a{};
        Type b{};
        newEnumFlag(&a, &set, "behaviour", marblot::ProcessorBehavior::PROCESSOR_NOT_LINKED, "", {});
        newEnumFlag(&b, &set, "behaviour", marblot::ProcessorBehavior::PROCESSOR_NOT_LINKED, "", {});
      },
      testing::ExitedWithCode(2), "prog flag redefined: behaviour");
}

}  // namespace
}  // namespace protoflag
