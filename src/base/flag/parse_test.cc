// Parsing a flag set: syntax, boolean switches, values as next argument,
// unknown flags and undefok, the end of the flags, and the error texts.
#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "base/hooks/taskstatus.h"

namespace flag {
namespace {

// A set that returns its errors and keeps its output.
struct ParseFixture {
  FlagSet set{"prog", ErrorHandling::ContinueOnError};
  std::string out;
  // Members are initialised in declaration order, so set has to stand above the references that
  // its declaring calls return.
  int64_t& count = set.Int("count", 0, "how many");
  // Starts as true, so that a negated or false form visibly changes it; with false, an ignored
  // switch would look the same.
  bool& verbose = set.Bool("verbose", true, "talk");
  std::string& name = set.String("name", "", "who");
  // The parser looks up a string list flag of exactly this name in the set; without it every
  // unknown flag is refused.
  std::vector<std::string>& undefok = set.StringList("undefok", {}, "ok unknown");
  bool& v = set.Bool("v", false, "");

  // Both callbacks capture this, so a fixture must stay where it was built. The short usage marker
  // lets the error cases compare the whole output.
  ParseFixture() {
    set.Usage = [this] { out += "<usage>\n"; };
    set.SetOutput([this](std::string_view text) { out += text; });
  }
  core::Error Parse(std::vector<std::string> args) { return set.Parse(std::move(args)); }
};

TEST(FlagParse, ValuesAndEndOfFlags) {
  struct Case {
    std::vector<std::string> args;
    int64_t count;
    bool verbose;
    std::string name;
    std::vector<std::string> rest;
    bool v = false;
  };
  // A non-boolean flag takes the next argument whatever it looks like, so "-name -x" stores "-x".
  // "-noverbose" is not declared, so the parser drops "no", finds the boolean verbose and sets
  // "false"; this overwrites a written value, hence "--noverbose=true" also gives false. "--" is
  // removed before parsing ends, while "-" stays in the rest. The value after an allowed
  // "-unknown" is not consumed: "1" ends the flags and count stays 0.
  const Case cases[] = {
      {{"--count", "5"}, 5, true, "", {}},
      {{"-count=5", "x", "-count=6"}, 5, true, "", {"x", "-count=6"}},
      {{"-name", "-x"}, 0, true, "-x", {}},
      {{"-name="}, 0, true, "", {}},
      {{"-name=a=b"}, 0, true, "a=b", {}},
      {{"-verbose=false"}, 0, false, "", {}},
      {{"-noverbose"}, 0, false, "", {}},
      {{"--noverbose=true"}, 0, false, "", {}},
      {{"-verbose", "false"}, 0, true, "", {"false"}},
      {{"--", "-count=2"}, 0, true, "", {"-count=2"}},
      {{"-", "-count=2"}, 0, true, "", {"-", "-count=2"}},
      {{"-undefok=unknown", "-unknown=1", "-count=2"}, 2, true, "", {}},
      {{"-undefok=unknown", "-unknown", "1", "-count=2"}, 0, true, "", {"1", "-count=2"}},
      {{"-undefok=foo", "-nofoo"}, 0, true, "", {}},
      // A flag given twice keeps the last value, whichever form gave each.
      {{"-count=5", "-count=6"}, 6, true, "", {}},
      {{"--count", "1", "-count", "2"}, 2, true, "", {}},
      {{"-name=a", "--name", "b"}, 0, true, "b", {}},
      {{"-noverbose", "-verbose"}, 0, true, "", {}},
      {{"-verbose", "--noverbose"}, 0, false, "", {}},
      {{"-verbose=false", "--verbose=true"}, 0, true, "", {}},
      // A one-letter name, alone or with its value after "=".
      {{"-v"}, 0, true, "", {}, true},
      {{"--v=1"}, 0, true, "", {}, true},
      {{"-v", "-v=0"}, 0, true, "", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Values outlast a parse, so each case needs a new fixture to start from the defaults.
    ParseFixture f;
    ASSERT_TRUE(f.Parse(c.args).ok()) << f.out;
    EXPECT_EQ(f.count, c.count);
    EXPECT_EQ(f.verbose, c.verbose);
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.v, c.v);
    EXPECT_EQ(f.set.Args(), c.rest);
    EXPECT_TRUE(f.set.Parsed());
  }
}

TEST(FlagParse, ErrorsWriteTheMessageAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Unknown names are gathered during the parse and refused together at its end, in the order
  // given. "-noname" is among them because name is no boolean and cannot be negated. A second
  // undefok replaces the first list, so foo is refused again. 9223372036854775808 is one above the
  // largest int64_t.
  const Case cases[] = {
      {{"-count"}, "flag needs an argument: -count"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-verbose=maybe"},
       "invalid boolean value \"maybe\" for  -verbose: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"-count", "many"}, "invalid value \"many\" for flag -count: strconv.ParseInt: parsing \"many\": invalid syntax"},
      {{"-foo", "-bar=1", "-noname"}, "flags provided but not defined: -foo -bar -noname"},
      {{"-undefok=foo", "-foo", "-bar"}, "flags provided but not defined: -bar"},
      {{"-undefok=foo", "-undefok=bar", "-foo"}, "flags provided but not defined: -foo"},
      {{"-count=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -count: strconv.ParseInt: parsing \"9223372036854775808\": "
       "value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ParseFixture f;
    const core::Error err = f.Parse(c.args);
    EXPECT_EQ(err.Message(), c.message);
    // Checks the order too: the message comes once, then the usage.
    EXPECT_EQ(f.out, c.message + "\n<usage>\n");
  }
}

// Words of the command line with control characters are shown escaped.
TEST(FlagParse, ErrorsShowControlCharactersEscaped) {
  ParseFixture f;
  const core::Error err = f.Parse({"-fo\no", "-x\x1b[2J"});
  // The returned error keeps the raw bytes; only the text written to the output is escaped.
  EXPECT_EQ(err.Message(), "flags provided but not defined: -fo\no -x\x1b[2J");
  EXPECT_EQ(f.out, "flags provided but not defined: -fo\\no -x\\x1b[2J\n<usage>\n");
}

// A boolean switch whose value refuses "true".
class NeverTrue : public Value {
 public:
  std::any Get() const override { return {}; }
  // "-odd" has no value, so the parser itself passes "true"; the refusal then gives the "invalid
  // boolean flag" text instead of the one for a written value.
  core::Error Set(std::string_view) override { return core::New("no"); }
  std::string String() const override { return ""; }
  bool IsBoolFlag() const override { return true; }
};

TEST(FlagParse, BooleanSwitchThatRefusesTrue) {
  ParseFixture f;
  f.set.Var(std::make_unique<NeverTrue>(), "odd", "");
  EXPECT_EQ(f.Parse({"-odd"}).Message(), "invalid boolean flag odd: no");
}

TEST(FlagParse, HelpSwitchesReturnErrHelpUnlessDeclared) {
  ParseFixture f;
  EXPECT_EQ(f.Parse({"-helpfull"}), ErrHelp());
  EXPECT_EQ(ErrHelp().Message(), "flag: help requested");
  // The listing comes straight from the default usage, so the fixture's marker does not appear,
  // and no error message precedes it.
  EXPECT_TRUE(f.out.starts_with("Usage of prog:\n  -count=0: how many\n"));

  // Declared flags are looked up before the built-in switches, so here "-helpfull" is an ordinary
  // boolean.
  ParseFixture declared;
  bool& helpfull = declared.set.Bool("helpfull", false, "");
  EXPECT_TRUE(declared.Parse({"-helpfull"}).ok());
  EXPECT_TRUE(helpfull);
}

TEST(FlagParseDeathTest, ExitOnErrorWritesTheClosingLineAndStatus) {
  // The statement runs in a child process, and the pattern is matched against its standard error,
  // so the hook prints there. The expected order is message, usage, closing line, status text,
  // then the exit.
  EXPECT_EXIT(
      {
        auto keep = taskstatus::Hook().ScopedReplace([](std::string_view text) {
          std::fprintf(stderr, "status<%.*s>\n", static_cast<int>(text.size()), text.data());
        });
        FlagSet set("prog", ErrorHandling::ExitOnError);
        set.Int("N", 0, "");
        (void)set.Parse({"-N"});
      },
      testing::ExitedWithCode(2),
      "flag needs an argument: -N\nUsage of prog:\n  -N=0: \nerror during flag parsing, exiting cleanly with "
      "status 2...\nstatus<flag needs an argument: -N>");
  // The set declares nothing, so "-x" fails in the check for unknown flags after all arguments are
  // read, and the panic carries that message.
  EXPECT_EXIT(
      {
        FlagSet set("prog", ErrorHandling::PanicOnError);
        (void)set.Parse({"-x"});
      },
      testing::ExitedWithCode(2), "panic: flags provided but not defined: -x");
}

// Under ExitOnError a help switch ends the process with status 2 but is no
// parse error: no closing line (every listing here goes to standard error). The listing switches hand "flag: help
// requested" to the task-status hook; the pattern help ends without it.
TEST(FlagParseDeathTest, HelpSwitchesUnderExitOnError) {
  // The anchors make a stray closing line fail the match. "-help" is the last argument and finds
  // no pattern to take, so it lists the same as "-helpshort".
  const struct {
    const char* arg;
    const char* err;  // all of standard error
  } cases[] = {
      {"-helpfull", "^Usage of prog:\n  -N=0: \nstatus<flag: help requested>\n$"},
      {"-helpxml", "^<AllFlags><program>prog</program>.*</AllFlags>\nstatus<flag: help requested>\n$"},
      {"-help", "^Usage of prog:\n  -N=0: \n$"},
      {"-helpshort", "^Usage of prog:\n  -N=0: \n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EXIT(
        {
          auto keep = taskstatus::Hook().ScopedReplace([](std::string_view text) {
            std::fprintf(stderr, "status<%.*s>\n", static_cast<int>(text.size()), text.data());
          });
          FlagSet set("prog", ErrorHandling::ExitOnError);
          set.SetOutput([](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); });
          set.Int("N", 0, "");
          (void)set.Parse({c.arg});
        },
        testing::ExitedWithCode(2), c.err);
  }
}

TEST(FlagParseDeathTest, OnlyCheckArgsEndsWithZeroAfterACleanParse) {
  // The exit with 1 is reached only if Parse returns, which it must not do after a clean parse.
  EXPECT_EXIT(
      {
        ParseFixture f;
        (void)f.Parse({"-only_check_args", "-count=3"});
        std::exit(1);
      },
      testing::ExitedWithCode(0), "");
  // "-count" lacks its value, and the error is returned before the switch is acted on, so the
  // statement goes on to exit with 3.
  EXPECT_EXIT(
      {
        ParseFixture f;
        std::exit(f.Parse({"-only_check_args", "-count"}).ok() ? 0 : 3);
      },
      testing::ExitedWithCode(3), "");
}

// A wrong result of the first parse exits with 1, which keeps it apart from the expected panic
// with 2. The second call panics before it looks at its arguments, so their content does not
// matter.
void ParseProcessArgsTwice() {
  InitFlag();
  const char* argv[] = {"prog", "-undefok=x", "-x", "rest"};
  Parse(4, argv);
  if (Args() != std::vector<std::string>{"rest"} || CommandLine().name() != "prog") std::exit(1);
  Parse(1, argv);
}

TEST(FlagParseDeathTest, ProcessParseRunsOnce) {
  EXPECT_EXIT(ParseProcessArgsTwice(), testing::ExitedWithCode(2),
              "panic: flag.Parse called multiple times \\(only velmor.Init should call flag.Parse\\)");
}

}  // namespace
}  // namespace flag
