// The parse entry: which texts carry the marker and what the report names,
// parse counting, the 5-second window, and parse errors left to the library.
#include "net/proto2/prototextdetection/prototextdetection.h"

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/fake_clock.h"
#include "core/temp_dir.h"
#include "net/proto2/prototextreporting/test_syslog.h"
#include "textdetectiontest/detection.pb.h"

namespace prototextdetection {
namespace {

// The first error the parser reports, as "line:column: message".
class FirstError final : public google::protobuf::io::ErrorCollector {
 public:
  // Keeps only the first error. The stored form always holds at least the two numbers and their
  // colons, so it is non-empty even for an empty message and later calls change nothing.
  void AddError(int line, google::protobuf::io::ColumnNumber column, const std::string& message) override {
    if (text.empty()) text = std::to_string(line) + ":" + std::to_string(column) + ": " + message;
  }
  std::string text;
};

// A configuration whose system log is a socket of the test's own directory.
class DetectionTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so `dir_` exists before the socket is bound in it, and
  // the socket is bound before `config_` names the same path. Keep `dir_` declared first.
  DetectionTest() : daemon_(prototextreporting::BindDatagram(dir_.File("log"))), config_({dir_.File("log")}) {}

  // Drains the socket: a second call returns only what arrived since the first, which lets a test
  // check each parse separately.
  std::vector<std::string> Reports() { return prototextreporting::Pending(daemon_); }

  core::TempDir dir_;
  core::FakeClock clock_;
  // Runs the report task inside ParseText, so the record is already waiting when Reports() reads
  // without blocking. With the default detached thread the read could come too early.
  prototextreporting::InlineTasks inline_tasks_;
  core::UniqueFd daemon_;
  Config config_;
};

TEST_F(DetectionTest, WhichTextsReport) {
  ASSERT_TRUE(daemon_.valid());
  struct Case {
    std::string text;
    bool parses;
    std::string it;  // empty: no report
    std::string fn;
  };
  // `it` names the type that holds the marked field, not the field's own type: a marker after
  // `inner` gives Outer, one after the `x` inside it gives Inner. The rows without a report cover
  // a lone tab, a marker inside a quoted string or a comment, and blanks followed by a colon.
  const Case cases[] = {
      {"name: \t \"v\"", true, "textdetectiontest.Outer", "name"},
      {"name: \"v\"", true, "", ""},
      {"name:\t\"v\"", true, "", ""},
      {"inner \t { x: 1 }", true, "textdetectiontest.Outer", "inner"},
      {"inner { x: \t 1 }", true, "textdetectiontest.Inner", "x"},
      {"items { x: 1 } items < s: \t 'a' >", true, "textdetectiontest.Inner", "s"},
      {"items: [{ x: 1 }, { x: \t 2 }]", true, "textdetectiontest.Inner", "x"},
      {"Grp \t { g: 3 }", true, "textdetectiontest.Outer", "Grp"},
      {"Grp { g: \t 3 }", true, "textdetectiontest.Outer.Grp", "g"},
      {"name: \"x: \t y\"", true, "", ""},
      {"name: 'it''s \\' fn: \t '", true, "", ""},
      {"# x: \t 1\nname: \"v\"", true, "", ""},
      {"inner \t : { x: 1 }", true, "", ""},
      {"inner { x: 1 } name: \t \"after\"", true, "textdetectiontest.Outer", "name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    clock_.Advance(std::chrono::seconds(10));  // a fresh window for each row
    textdetectiontest::Outer message;
    EXPECT_EQ(ParseText(c.text, &message, {.config = &config_}), c.parses);
    const std::vector<std::string> reports = Reports();
    if (c.it.empty()) {
      EXPECT_TRUE(reports.empty());
      continue;
    }
    ASSERT_EQ(reports.size(), 1u);
    // The mt= part is the same in each row, as the parsed message is always Outer. Matching from "
    // mt=" through " st=" also pins the order of the parts and the end of the field name.
    EXPECT_NE(reports[0].find(" mt=textdetectiontest.Outer it=" + c.it + " fn=" + c.fn + " st="), std::string::npos)
        << reports[0];
  }
}

TEST_F(DetectionTest, ParseErrorIsTheLibrarysAndStillCounts) {
  const std::string text = "inner { x: \"not a number\" }";
  textdetectiontest::Outer direct;
  FirstError direct_error;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&direct_error);
  // The library alone sets the expected error text, so the test needs no copy of its wording.
  ASSERT_FALSE(parser.ParseFromString(text, &direct));

  textdetectiontest::Outer message;
  FirstError error;
  EXPECT_FALSE(ParseText(text, &message, {.config = &config_, .errors = &error}));
  EXPECT_EQ(error.text, direct_error.text);
  EXPECT_FALSE(error.text.empty());
  // One parse was counted although it failed; the direct parse above does not pass through
  // ParseText and adds nothing.
  EXPECT_EQ(config_.parsingCounter.load(), 1);
}

TEST_F(DetectionTest, CountsGoToTheConfigurationUsed) {
  textdetectiontest::Outer message;
  // The global counter is shared by the whole process, so the test compares against its value at
  // the start instead of zero.
  const int64_t global_before = GlobalConfig().parsingCounter.load();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ParseText("name: \"v\"", &message));
  EXPECT_EQ(GlobalConfig().parsingCounter.load(), global_before + 3);
  ASSERT_TRUE(ParseText("name: \"v\"", &message, {.config = &config_}));
  EXPECT_EQ(config_.parsingCounter.load(), 1);
  EXPECT_EQ(GlobalConfig().parsingCounter.load(), global_before + 3);
  EXPECT_EQ(config_.silentMarkerCounter(), 0);
}

TEST_F(DetectionTest, OneReportPerFiveSeconds) {
  textdetectiontest::Outer message;
  const std::string marked = "name: \t \"v\"";
  ASSERT_TRUE(ParseText(marked, &message, {.config = &config_}));
  EXPECT_EQ(Reports().size(), 1u);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(ParseText(marked, &message, {.config = &config_}));
  EXPECT_EQ(Reports().size(), 0u);
  EXPECT_EQ(config_.silentMarkerCounter(), 2);
  // 1 + 4 seconds puts this parse exactly 5 seconds after the first report, and it must report
  // again: the end of the window is already outside it. The suppressed parse at 1 second does not
  // extend the window, yet it counts, which makes the total 3.
  clock_.Advance(std::chrono::seconds(4));
  ASSERT_TRUE(ParseText(marked, &message, {.config = &config_}));
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_EQ(config_.silentMarkerCounter(), 3);
}

TEST(DetectionNoLogTest, NoSystemLogLeavesTheParseAlone) {
  core::TempDir dir;
  core::FakeClock clock;
  prototextreporting::InlineTasks inline_tasks;
  // Neither socket exists, so no path can be connected and the report is dropped.
  Config config({dir.File("dev-log"), dir.File("syslog")});
  textdetectiontest::Outer message;
  ASSERT_TRUE(ParseText("inner \t { x: 7 }", &message, {.config = &config}));
  EXPECT_EQ(message.inner().x(), 7);
  EXPECT_EQ(config.silentMarkerCounter(), 1);
  // Trying a path must not create a file there.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(DetectionNoLogTest, GlobalConfigPaths) {
  EXPECT_EQ(GlobalConfig().SyslogPaths, (std::vector<std::string>{"/dev/log", "/var/run/syslog", "/var/run/log"}));
}

}  // namespace
}  // namespace prototextdetection
