// Declaration: the declaring package, the redefinition failure, the
// replaceable names of the main component, lookup and visiting order.
#include <gtest/gtest.h>

#include <functional>

#include "base/flag/flag.h"

namespace flag {
namespace {

// Declares flags under various origins and checks what the set records about them, then how it
// treats duplicates, visiting order and late default texts. Most tests use a set of their own,
// which keeps their flags out of CommandLine. Cases that end the process run in a child. Here the
// origin decides `important`: "main" and "main.sub" qualify, while "mainly" and the bare "main."
// don't.
TEST(FlagDeclare, DeclaringPackageComesFromTheSourceDirectory) {
  FlagSet set("test", ErrorHandling::ContinueOnError);
  set.Bool("here", false, "");
  set.Bool("entry", false, "", Origin("main", "main.init"));
  set.Bool("sub", false, "", Origin("main.sub", "main.init"));
  set.Bool("other", false, "", Origin("mainly", "mainly.init"));
  set.Bool("dot", false, "", Origin("main.", "main.init"));
  const Flag* here = set.Lookup("here");
  EXPECT_EQ(here->import_path, "velmor3/base/flag");
  EXPECT_EQ(here->metadata.RegisteringFunction(),
            "velmor3/base/flag.flag::{anonymous}::FlagDeclare_DeclaringPackageComesFromTheSourceDirectory_Test::TestBody");
  EXPECT_TRUE(here->metadata.IsRegisteredByFunc(here->metadata.RegisteringFunction()));
  EXPECT_EQ(set.Lookup("entry")->metadata.RegisteringFunction(), "main.init");
  EXPECT_EQ(Origin("main.sub", "main.init").function(), "main.init");
  EXPECT_FALSE(here->important);
  EXPECT_TRUE(set.Lookup("entry")->important);
  EXPECT_TRUE(set.Lookup("sub")->important);
  EXPECT_FALSE(set.Lookup("other")->important);
  EXPECT_FALSE(set.Lookup("dot")->important);
  EXPECT_FALSE(here->hidden);
}

TEST(FlagDeclare, PackageOfSourceFile) {
  const std::pair<std::string, std::string> cases[] = {
      {"/work/main/src/base/log/log.cc", "velmor3/base/log"},
      {"src/util/status/status.cc", "velmor3/util/status"},
      {"/w/src/offline/customer_onboard/prendix/main.cc", "main"},
      {"/w/src/offline/customer_onboard/prendix/setup/steps.cc", "velmor3/offline/customer_onboard/prendix/setup"},
      {"file.cc", "???"},
  };
  for (const auto& [file, package] : cases) EXPECT_EQ(Origin::PackageOf(file), package) << file;
}

// The message names both packages, first the earlier declaration and then the later one. The
// pattern allows other output between that message and the panic line.
TEST(FlagDeclareDeathTest, SecondDeclarationEndsTheProcess) {
  EXPECT_EXIT(
      {
        FlagSet set("prog", ErrorHandling::ContinueOnError);
        set.Int("n", 0, "", Origin("velmor3/base/a", "a.init"));
        set.Int("n", 0, "", Origin("velmor3/base/b", "b.init"));
      },
      testing::ExitedWithCode(2),
      "prog flag redefined: n first defined at: \"velmor3/base/a\" redefined at: \"velmor3/base/b\"\n"
      "(.|\n)*panic: prog flag redefined");
}

// Replacing "v" or "version" works when the second declaration comes from "main" and the set is
// CommandLine. The first block ends with a third declaration of "v" from the log package, which
// must fail. An exit with status 1 marks a wrong step before that.
TEST(FlagDeclareDeathTest, MainMayReplaceVersionFlagsOnCommandLineOnly) {
  EXPECT_EXIT(
      {
        bool& v1 = Bool("v", false, "first", Origin("velmor3/base/log", "log.init"));
        bool& v2 = Bool("v", true, "second", Origin("main", "main.init"));
        if (Lookup("v")->usage != "second" || v1 || !v2) std::exit(1);
        // Setting goes to the new variable; the old one keeps its default.
        if (!Set("v", "false").ok() || v1 || v2) std::exit(1);
        String("version", "", "", Origin("velmor3/base/log", "log.init"));
        String("version", "x", "", Origin("main", "main.init"));
        // Any other name, or another package, is a redefinition.
        Bool("v", false, "", Origin("velmor3/base/log", "log.init"));
      },
      testing::ExitedWithCode(2), "flag redefined: v first defined at: \"main\" redefined at: \"velmor3/base/log\"");
  // The same pair of declarations on a set other than CommandLine is refused, although the second
  // one comes from "main".
  EXPECT_EXIT(
      {
        FlagSet set("prog", ErrorHandling::ContinueOnError);
        set.Bool("v", false, "", Origin("velmor3/base/log", "log.init"));
        set.Bool("v", false, "", Origin("main", "main.init"));
      },
      testing::ExitedWithCode(2), "prog flag redefined: v");
}

// Byte order puts upper case first: "B" is 0x42, "a" is 0x61 and "b" is 0x62. The hidden "a" is
// still visited, and an unknown name gives null.
TEST(FlagDeclare, VisitAllInByteOrderIncludingHidden) {
  FlagSet set("test", ErrorHandling::ContinueOnError);
  set.Bool("b", false, "");
  set.Bool("B", false, "");
  set.Bool("a", false, "");
  set.Lookup("a")->hidden = true;
  std::vector<std::string> names;
  set.VisitAll([&](Flag& f) { names.push_back(f.name); });
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(set.Lookup("c"), nullptr);
}

// A value whose default text is costly: taken once, when the flag is first
// read through the set, and then kept, whatever the value holds by then.
class DeferredValue : public Value {
 public:
  // The counter belongs to the test and is held by reference, which also lets the const
  // DefaultText below increase it.
  explicit DeferredValue(int& text_calls) : text_calls_(text_calls) {}
  std::any Get() const override { return current_; }
  core::Error Set(std::string_view text) override {
    // Changes only the current value; DefaultText goes on returning "declared", so the two can be
    // told apart in the output.
    current_ = std::string(text);
    return {};
  }
  std::string String() const override { return current_; }
  // Tells the set not to ask for the default text at declaration.
  bool DefaultTextDeferred() const override { return true; }
  std::string DefaultText() const override {
    ++text_calls_;
    return "declared";
  }

 private:
  int& text_calls_;
  std::string current_ = "declared";
};

// Each row is a different way to read the flag first, and each gets a fresh value and set, so no
// row profits from a text another one has already taken.
TEST(FlagDeclare, DeferredDefaultTextIsTakenOnFirstRead) {
  // Each reader returns what it shows of the flag; listings go to `out`.
  using Reader = std::function<std::string(FlagSet&, const std::string& out)>;
  const struct {
    const char* name;
    Reader read;
  } cases[] = {
      {"Lookup", [](FlagSet& set, const std::string&) { return set.Lookup("e")->def_value; }},
      {"VisitAll",
       [](FlagSet& set, const std::string&) {
         std::string def;
         // The set holds the single flag "e", so the last default seen is the one wanted.
         set.VisitAll([&](Flag& f) { def = f.def_value; });
         return def;
       }},
      {"PrintDefaults",
       [](FlagSet& set, const std::string& out) {
         set.PrintDefaults();
         return out;
       }},
      {"PrintDefaultsFiltered",
       [](FlagSet& set, const std::string& out) {
         set.PrintDefaultsFiltered([](const Flag&) { return true; });
         return out;
       }},
      {"helpxml",
       [](FlagSet& set, const std::string& out) {
         (void)set.Parse({"-helpxml"});
         return out;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    int text_calls = 0;
    DeferredValue value(text_calls);  // outlives the set
    FlagSet set("prog", ErrorHandling::ContinueOnError);
    set.SetOutput([&](std::string_view t) { out += t; });
    set.Var(value, "e", "an enum");
    // Declaring the flag must not have asked for the text yet.
    EXPECT_EQ(text_calls, 0);
    // Changed before the first read, so a set that took the current value as the default would
    // show "changed".
    ASSERT_TRUE(value.Set("changed").ok());
    // The reader gets `out` by reference and so sees what the set writes during the call.
    const std::string first = c.read(set, out);
    // Without clearing, the second listing would be appended to the first and the comparison would
    // fail.
    out.clear();
    EXPECT_EQ(c.read(set, out), first);
    // Three shapes are accepted: the bare text from Lookup and VisitAll, a help line from the two
    // print functions, and XML that carries default and current value side by side.
    EXPECT_TRUE(first == "declared" || first == "  -e=declared: an enum\n" ||
                first.find("<default>declared</default><current>changed</current>") != std::string::npos)
        << first;
    // Two reads have happened by now, but the second one used the text that was kept.
    EXPECT_EQ(text_calls, 1);
  }
}

}  // namespace
}  // namespace flag
