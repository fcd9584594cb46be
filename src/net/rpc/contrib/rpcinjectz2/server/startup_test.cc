// The fault-injection start-up: the environment switch, the flags, both
// start-up hooks and the rules they load. Each row starts a child process
// (static initialisation and Init run once per process) and compares what
// the switches, the rule lists and the WARNING and ERROR records show after
// Init.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/envvar/envvar.h"
#include "base/flag/flag.h"
#include "base/log/captured_messages.h"
#include "base/velmor/init.h"
#include "core/temp_dir.h"
#include "net/proto2/prototextdetection/prototextdetection.h"
#include "net/rpc/contrib/rpcinjectz2/manager.h"
#include "net/rpc/contrib/rpcinjectz2/server/server.h"

namespace rpcinjectz2::server {
namespace {

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, since an empty one matches at every position.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// "on" or "off" while the switch follows its flag, "off for good" once it
// holds the private false. Flips the flag to find out.
std::string SwitchState(const std::atomic<const bool*>& slot, const std::string& flag_name) {
  // The value is read before the flip so that the second read can be compared with it.
  const bool before = *slot.load();
  // A result that tests true is an error from setting the flag.
  if (flag::Set(flag_name, before ? "false" : "true")) return "flag missing";
  // An unchanged value means the slot does not point at the flag: a true that stays is reported as
  // not bound, a false that stays as off for good. The flag is left flipped, so anything that
  // depends on it must be read before this call.
  if (*slot.load() == before) return before ? "on, not bound" : "off for good";
  return before ? "on" : "off";
}

// Writes one side's rules in list order as description#ID, for example "[file#2 inline#1]", and
// "[]" for an empty list. The order shows where each rule was inserted and the ID shows when.
std::string Listed(manager::RuleType side) {
  std::string out;
  for (const auto& rule : manager::deriveRulesList(side)) {
    out += (out.empty() ? "" : " ") + rule->Description + "#" + std::to_string(rule->ID);
  }
  return "[" + out + "]";
}

// One start-up scenario. "$DIR" is expanded in the arguments, the summary and the record prefixes,
// because the directory is known only when the row runs. File contents are written as they stand.
struct Row {
  std::string name;
  std::vector<std::string> environ;
  std::vector<std::string> args;              // "$DIR" is the row's directory
  std::map<std::string, std::string> files;   // written into the row's directory
  std::string want;                           // the summary after Init
  std::vector<std::string> records;           // prefixes of the records, "W " warnings first, then "E " errors
};

// In the child: brings both components up under the row's environment, runs
// Init with its arguments and exits 0 when everything matches.
[[noreturn]] void StartUp(const Row& row, const std::string& dir) {
  // Must precede InitServer, which reads ENABLE_RPCINJECTZ while it declares the shortcut flag.
  // The replacement is held by this variable and so covers the whole run.
  auto environ = envvar::EnvironOp().ScopedReplace([&row] { return row.environ; });
  // Both captures start before the components come up, so records from the start-up hooks are
  // caught as well.
  logging::CapturedMessages& warnings = logging::CaptureRecordsOf(logging::Severity::kWarning);
  logging::CapturedMessages& errors = logging::CaptureRecordsOf(logging::Severity::kError);
  // This also brings up the manager component, since InitServer calls InitRpcinjectz2 itself.
  InitServer();
  std::vector<std::string> argv_text = {"startup_test", "--log_dir=" + dir};
  for (const std::string& arg : row.args) argv_text.push_back(ReplaceAll(arg, "$DIR", dir));
  // These pointers lead into the strings of argv_text, so that vector must be complete before the
  // loop and must not grow afterwards.
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  // The closing null is not counted: argc is taken from argv_text, which has one entry fewer.
  argv.push_back(nullptr);
  // The counter covers the whole process, so only the difference across Init is reported. It tells
  // a rule that was parsed and then refused from one that was not read at all.
  const int64_t parses_before = prototextdetection::GlobalConfig().parsingCounter.load();
  velmor::Init(static_cast<int>(argv_text.size()), argv.data());

  // Warnings go in before errors whatever order they were logged in, which is why a row lists its
  // "W " prefixes first.
  std::vector<std::string> got_records;
  for (const std::string& message : warnings.Take()) got_records.push_back("W " + message);
  for (const std::string& message : errors.Take()) got_records.push_back("E " + message);
  std::string got = "client=" + Listed(manager::kClientSide) + " server=" + Listed(manager::kServerSide) +
                    " parses=" +
                    std::to_string(prototextdetection::GlobalConfig().parsingCounter.load() - parses_before) +
                    " rulefile=" + flag::Lookup("initial_rpcinjectz2_rulefile_path")->value->String();
  // Comes after the lists and the path have been read, because SwitchState changes the flags it
  // probes. The three calls touch three different flags, so their order among themselves does not
  // matter.
  got += " | subsystem: " + SwitchState(manager::Enabled(), "enable_rpcinjectz2_subsystem") +
         ", fake: " + SwitchState(manager::EnableFakeResponses(), "enable_rpcinjectz2_fake_responses") +
         ", server side: " + SwitchState(enabled(), "enable_rpcinjectz2_server_side_injection");

  // The record counts are compared here, so the loop can index row.records without a bounds check
  // of its own. The summary must match exactly, the records only by prefix.
  bool ok = got == ReplaceAll(row.want, "$DIR", dir) && got_records.size() == row.records.size();
  for (size_t i = 0; ok && i < got_records.size(); ++i) {
    ok = got_records[i].starts_with(ReplaceAll(row.records[i], "$DIR", dir));
  }
  if (!ok) {
    std::fprintf(stderr, "got:  %s\nwant: %s\nrecords:\n", got.c_str(), ReplaceAll(row.want, "$DIR", dir).c_str());
    for (const std::string& record : got_records) std::fprintf(stderr, "  %s\n", record.c_str());
  }
  // The exit code carries the verdict to the parent; the text on stderr is there for a person
  // reading a failure.
  std::exit(ok ? 0 : 1);
}

const char kClientRule[] = "type: CLIENT_SIDE description: \"inline\" actions { type: RETURN_CANONICAL_ERROR }";
const char kFileRule[] = "type: CLIENT_SIDE description: \"file\" rpc_method_regexp: \"Get.*\"";
const char kOldFileRule[] = "type: CLIENT_SIDE description: \"old file\"";
const char kTwoRules[] =
    "type: CLIENT_SIDE description: \"first\"\n"
    "type: SERVER_SIDE description: \"second\"\n";

// Switches in their normal state: component and fake responses off for good,
// the server-side switch following its flag.
const char kOff[] = " | subsystem: off for good, fake: off for good, server side: on";
// Setting only the subsystem flag leaves fake responses off; the shortcut flag turns on both.
const char kOn[] = " | subsystem: on, fake: off for good, server side: on";

TEST(StartUpDeathTest, SwitchesAndStartUpRules) {
  // In the fast style the child is forked and runs the statement directly. The parent does not
  // call InitServer here, so each child starts with the components not yet up.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string none = "client=[] server=[]";
  // The rows fix several rules that are easy to break. With the component off, an inline rule is
  // still parsed (parses=1) but not stored. With an inline and a file rule the list reads file#2,
  // inline#1, since each insertion goes to the front. With both path flags only the newer path is
  // read, so parses stays 1. A rule the manager refuses, such as max_matches: -1, leaves no
  // record.
  const Row rows[] = {
      {"nothing given", {"HOME=/home/x", "PATH"}, {}, {}, none + " parses=0 rulefile=" + kOff, {}},
      {"environment on",
       {"ENABLE_RPCINJECTZ=T"},
       {},
       {},
       none + " parses=0 rulefile= | subsystem: on, fake: on, server side: on",
       {}},
      {"environment on, shortcut flag off",
       {"ENABLE_RPCINJECTZ=T"},
       {"--enable_rpcinjectz=false"},
       {},
       none + " parses=0 rulefile=" + kOff,
       {}},
      {"shortcut flag",
       {},
       {"--enable_rpcinjectz"},
       {},
       none + " parses=0 rulefile= | subsystem: on, fake: on, server side: on",
       {}},
      {"server side off",
       {},
       {"--enable_rpcinjectz2_server_side_injection=false"},
       {},
       none + " parses=0 rulefile= | subsystem: off for good, fake: off for good, server side: off for good",
       {}},
      {"inline rule, component off",
       {},
       {std::string("--initial_rpcinjectz2_rules=") + kClientRule},
       {},
       none + " parses=1 rulefile=" + kOff,
       {}},
      {"inline rule, component on",
       {},
       {"--enable_rpcinjectz2_subsystem", std::string("--initial_rpcinjectz2_rules=") + kClientRule},
       {},
       "client=[inline#1] server=[] parses=1 rulefile=" + std::string(kOn),
       {}},
      {"malformed inline rule, component off",
       {},
       {"--initial_rpcinjectz2_rules=bogus: 1"},
       {},
       none + " parses=1 rulefile=" + kOff,
       {"E Failed to parse the rule : bogus: 1 , error : Invalid proto: 1:6: Message type \"rpcinjectz2.Rule\" has no "
        "field named \"bogus\"."}},
      {"rule that does not convert",
       {},
       {"--initial_rpcinjectz2_rules=actions { type: RETURN_CUSTOM_ERROR }"},
       {},
       none + " parses=1 rulefile=" + kOff,
       {"E Failed to convert rule proto to rule"}},
      {"older path flag only",
       {},
       {"--enable_rpcinjectz2_subsystem", "--initial_rpcinjectz2_rules_path=$DIR/old"},
       {{"old", kOldFileRule}},
       "client=[old file#1] server=[] parses=1 rulefile=$DIR/old" + std::string(kOn),
       {}},
      {"both path flags",
       {},
       {"--enable_rpcinjectz2_subsystem", "--initial_rpcinjectz2_rules_path=$DIR/old",
        "--initial_rpcinjectz2_rulefile_path=$DIR/new"},
       {{"old", kOldFileRule}, {"new", kFileRule}},
       "client=[file#1] server=[] parses=1 rulefile=$DIR/new" + std::string(kOn),
       {"W both --initial_rpcinjectz2_rules_path and --initial_rpcinjectz2_rulefile_path are set, ignoring deprecated "
        "flag (--initial_rpcinjectz2_rules_path)"}},
      {"inline and file rule",
       {},
       {"--enable_rpcinjectz2_subsystem", std::string("--initial_rpcinjectz2_rules=") + kClientRule,
        "--initial_rpcinjectz2_rulefile_path=$DIR/new"},
       {{"new", kFileRule}},
       "client=[file#2 inline#1] server=[] parses=2 rulefile=$DIR/new" + std::string(kOn),
       {}},
      {"two rules in one file",
       {},
       {"--enable_rpcinjectz2_subsystem", "--initial_rpcinjectz2_rulefile_path=$DIR/two"},
       {{"two", kTwoRules}},
       none + " parses=1 rulefile=$DIR/two" + kOn,
       // The record's line shows the text's line breaks escaped.
       {"E Failed to parse the rule : " + ReplaceAll(kTwoRules, "\n", "\\n") + " , error : Invalid proto: 2:"}},
      {"rule refused by the manager",
       {},
       {"--enable_rpcinjectz2_subsystem", "--initial_rpcinjectz2_rules=max_matches: -1"},
       {},
       none + " parses=1 rulefile=" + kOn,
       {}},
      {"unreadable path",
       {},
       {"--initial_rpcinjectz2_rulefile_path=$DIR/missing"},
       {},
       none + " parses=0 rulefile=$DIR/missing" + kOff,
       {"E Failed to read the path : $DIR/missing , error : "}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh directory for each row keeps one row's files out of the next, which matters for the
    // row whose file must be missing.
    core::TempDir dir;
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before the child reads it.
    for (const auto& [name, content] : row.files) std::ofstream(dir.File(name)) << content;
    // The empty pattern accepts any stderr output; the child's exit code alone decides.
    EXPECT_EXIT(StartUp(row, dir.path()), testing::ExitedWithCode(0), "");
  }
}

// Static initialisation registers the component's hook before the server
// side's, one each.
TEST(StartUpDeathTest, HooksRegisteredInOrder) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        InitServer();
        std::string got;
        for (const velmor::RegisteredHook& hook : velmor::RegisteredInitHooks()) {
          // The prefix keeps both fault-injection hooks, as the server's component name begins
          // with the manager's, and drops the hooks of other components. The expected text then
          // checks both order and number: a hook registered twice would show twice.
          if (hook.component.starts_with("net/rpc/contrib/rpcinjectz2")) got += hook.component + ";";
        }
        std::fprintf(stderr, "%s\n", got.c_str());
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^net/rpc/contrib/rpcinjectz2;net/rpc/contrib/rpcinjectz2/server;\n$");
}

TEST(StartUpDeathTest, EnvironmentValueThatIsNotABooleanEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // None of these is an accepted boolean. The empty string shows that a variable set to nothing
  // differs from an absent one, which gives the default, and " true" shows that blanks are not
  // trimmed.
  for (const std::string value : {"yes", "", " true"}) {
    SCOPED_TRACE(value);
    // The environment holds the variable twice, the second time with a valid 1. The expected
    // message quotes the first value, so the first entry is the one that counts.
    EXPECT_DEATH(
        {
          auto environ = envvar::EnvironOp().ScopedReplace(
              [&value] { return std::vector<std::string>{"ENABLE_RPCINJECTZ=" + value, "ENABLE_RPCINJECTZ=1"}; });
          InitServer();
        },
        "init\\(\\): error strconv.ParseBool: parsing \"" + value +
            "\": invalid syntax while getting the value of the environment variable `ENABLE_RPCINJECTZ`\\.");
  }
}

}  // namespace
}  // namespace rpcinjectz2::server
