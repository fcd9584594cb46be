// The statistics page, rendered in-process on a fake clock and read back as
// its groups, rows and cells: layout, formatters, rates, links and row order,
// escaping, and the failures of the statistics part.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log/captured_messages.h"
#include "base/velmor/init.h"
#include "core/fake_clock.h"
#include "core/scoped_env.h"
#include "net/rpc/rpcstats/internal.h"
#include "net/rpc/rpcstats/test_process.h"
#include "stats/requestz/requestz.h"

namespace rpcstats {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;


using testing_page::Errors;
using testing_page::StartProcess;
using testing_page::Warnings;

// Renders the page into a string and takes it apart with regular expressions, so the tests can
// check single headings, rows and cells by position. Calls are recorded at times set relative to
// the server's start, and a fake clock stands at the moment of rendering, which fixes the divisors
// of the rates. The fixture starts the process before a manager is used and empties the captured
// log messages. The last test makes first the output and then a formatter fail, and checks what is
// logged and what still goes out.
struct Cell {
  std::string attrs, text, href;
};
using Row = std::vector<Cell>;
struct Group {
  std::string direction;
  std::vector<Row> rows;  // headings, spacer, then the data rows
};

// Removes tags but leaves entities such as &lt; as they are, so the tests can see what was
// escaped.
std::string StripTags(std::string text) {
  RE2::GlobalReplace(&text, "<[^>]*>", "");
  return text;
}

// The groups of a statistics page: each h2 heading with the table after it.
std::vector<Group> Groups(const std::string& page) {
  std::vector<Group> out;
  re2::StringPiece in(page);
  std::string direction, table;
  // Only white space may stand between the heading and its table, so "Specific channels", which
  // has no table after it, is not taken for a group. Each match moves the input forward, which
  // ends the loop.
  while (RE2::FindAndConsume(&in, "(?s)<h2>(.*?)</h2>\\s*<table[^>]*>(.*?)</table>", &direction, &table)) {
    Group g{direction, {}};
    re2::StringPiece rows(table);
    std::string row;
    while (RE2::FindAndConsume(&rows, "(?s)<tr[^>]*>(.*?)</tr>", &row)) {
      Row cells;
      re2::StringPiece cellsIn(row);
      std::string attrs, body;
      // Matches heading and value cells alike. The attributes keep their leading space, which the
      // expected strings in the tests repeat.
      while (RE2::FindAndConsume(&cellsIn, "(?s)<t[dh]([^>]*)>(.*?)</t[dh]>", &attrs, &body)) {
        // Declared inside the loop because a match that fails leaves it untouched; a cell without
        // a link would otherwise show the link of an earlier one.
        std::string href;
        RE2::PartialMatch(body, "href=\"([^\"]*)\"", &href);
        cells.push_back({attrs, StripTags(body), href});
      }
      g.rows.push_back(std::move(cells));
    }
    out.push_back(std::move(g));
  }
  return out;
}

// The data rows of a group (after the two heading rows and the spacer).
std::vector<Row> DataRows(const Group& g) { return std::vector<Row>(g.rows.begin() + 3, g.rows.end()); }

// Cell texts of a row: the name, then 24 values.
std::vector<std::string> Texts(const Row& r) {
  std::vector<std::string> out;
  for (const Cell& c : r) out.push_back(c.text);
  return out;
}

// The value cells of `column` (0 to 7) of a row: minute, hour, total.
std::vector<std::string> Column(const Row& r, int column) {
  // Cell 0 is the name, so column 6 reads cells 19, 20 and 21. There is no bounds check: the row
  // must have its 25 cells.
  return {r[1 + 3 * column].text, r[2 + 3 * column].text, r[3 + 3 * column].text};
}

// One call, so its shortest, longest and summed times are the same.
Stat Call(int32_t status, core::Duration elapsed, int64_t requestBytes = 0) {
  Stat s;
  s.Status = status;
  s.Elapsed = s.MinElapsed = s.MaxElapsed = elapsed;
  s.RequestBytes = requestBytes;
  return s;
}

// Takes the command before the peer, unlike Key itself, so that most calls can leave the peer at
// "*".
Key K(const char* type, const char* service, const char* command, const char* peer = "*") {
  return Key{type, service, peer, command, "*"};
}

// Joins the header, tables and footer in the order they are written; this output never fails.
std::string Render(Manager& m, bool instrumentation = true) {
  std::string page;
  m.RenderStatsPage(
      [&page](std::string_view b) {
        page += b;
        return core::Error();
      },
      instrumentation);
  return page;
}

class StatsPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first, as the start time is read from the state of the process.
    StartProcess();
    start_ = serverStartTime();
    // Throws away messages left by earlier tests, so that a test finds only its own.
    Warnings().Take();
    Errors().Take();
  }
  // The start of the rates' time: tests put their fake clock after it.
  core::Time start_;
};

TEST_F(StatsPageTest, EmptyManager) {
  core::FakeClock clock(start_ + std::chrono::seconds(5));
  Manager m;
  const std::string page = Render(m);
  EXPECT_THAT(page, HasSubstr(requestz::StatusTableHTML()));
  EXPECT_THAT(page, HasSubstr("<title>RPC Stats</title>"));
  EXPECT_THAT(page, HasSubstr("<h1>RPC Stats</h1>"));
  const std::vector<Group> groups = Groups(page);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].direction, "Sent");
  EXPECT_EQ(groups[1].direction, "Received");
  for (int i = 0; i < 2; ++i) {
    const Group& g = groups[static_cast<size_t>(i)];
    // Two heading rows and the spacer: without calls there are no data rows, yet both groups are
    // still shown. DataRows counts on these three.
    ASSERT_EQ(g.rows.size(), 3u) << g.direction;
    EXPECT_THAT(Texts(g.rows[0]), ElementsAre("Service", "Count", "Avg latency (ms)", "Max latency (ms)",
                                              "Rate (rpc/s)", "Input (MiB/s)", "Output (MiB/s)", "RPC errors",
                                              "App errors"));
    EXPECT_EQ(g.rows[0][0].attrs, " align=\"left\" rowspan=\"2\"");
    EXPECT_EQ(g.rows[0][1].attrs, " class=\"l1\" colspan=\"3\"");
    // Eight columns of three views; the Service heading in the row above spans this one too.
    ASSERT_EQ(g.rows[1].size(), 24u);
    EXPECT_EQ(g.rows[1][0].text, "Min.");
    EXPECT_EQ(g.rows[1][1].text, "Hr.");
    EXPECT_EQ(g.rows[1][23].text, "Tot.");
    ASSERT_EQ(g.rows[2].size(), 1u);
    EXPECT_EQ(g.rows[2][0].attrs, " colspan=\"33\"");
    EXPECT_EQ(g.rows[2][0].text, "&nbsp;");
  }
  EXPECT_THAT(page, HasSubstr("<h2>Specific channels</h2>"));
  std::vector<std::string> links;
  re2::StringPiece in(page);
  std::string href, text;
  while (RE2::FindAndConsume(&in, "<a href=\"([^\"]*)\">([^<]*)</a>", &href, &text)) links.push_back(href + " " + text);
  // The list is exact, so it also shows that an empty manager adds no service links.
  EXPECT_THAT(links, ElementsAre("/rpcz/client clients", "/rpcz/server servers",
                                 "/gdebug/channelz/topchannels/ gRPC clients", "/gdebug/channelz/servers/ gRPC servers"));
  EXPECT_TRUE(page.ends_with("</body>\n</html>\n"));
}

// Needs no fixture, since the formatters use neither the manager nor the clock.
TEST(FormattersTest, Table) {
  // 999 and 1000 sit on either side of the first threshold, and -5 shows that negative numbers get
  // no unit.
  const struct {
    int64_t n;
    std::string want;
  } kCounts[] = {{0, " "}, {1500, "1.500K"}, {2'000'000'000, "2.000G"}, {999, "999"}, {-5, "-5"},
                 {1000, "1.000K"}, {2'500'000, "2.500M"}};
  for (const auto& c : kCounts) EXPECT_EQ(countFormatter(c.n), c.want) << c.n;
  EXPECT_EQ(msFormatter(std::chrono::microseconds(1900)), "1");
  EXPECT_EQ(msFormatter(std::chrono::microseconds(400)), "0");
  EXPECT_EQ(msFormatter(std::chrono::microseconds(-1900)), "-1");
  EXPECT_EQ(rateFormatter(0.5), "0.500");
  EXPECT_EQ(rateFormatter(1.0 / 6), "0.167");
}

TEST_F(StatsPageTest, CountsLatenciesRatesAndErrors) {
  // Twenty seconds is less than a minute, so all three views divide by 20 and show the same rate.
  const core::Time at = start_ + std::chrono::seconds(20);
  core::FakeClock clock(at);
  Manager m;
  for (int i = 0; i < 1500; ++i) m.Add(K("R", "many", "Get"), Call(0, std::chrono::milliseconds(1)), at);
  m.Add(K("R", "slow", "Get"), Call(0, std::chrono::microseconds(1900)), at);
  m.Add(K("R", "fast", "Get"), Call(0, std::chrono::microseconds(400)), at);
  for (int i = 0; i < 10; ++i) m.Add(K("S", "rate", "Get"), Call(0, core::Duration(0)), at);
  // Ten calls to "errs": five succeed, two end with the application error 6 and three with 4,
  // which leaves 3 for the RPC errors.
  for (int i = 0; i < 5; ++i) m.Add(K("S", "errs", "Get"), Call(0, core::Duration(0)), at);
  for (int i = 0; i < 2; ++i) m.Add(K("S", "errs", "Get"), Call(6, core::Duration(0)), at);
  for (int i = 0; i < 3; ++i) m.Add(K("S", "errs", "Get"), Call(4, core::Duration(0)), at);
  const std::vector<Group> groups = Groups(Render(m));
  ASSERT_GE(groups.size(), 2u);
  // Service rows: errs, rate (sent); fast, many, slow (received); each with its method row.
  const std::vector<Row> sent = DataRows(groups[0]), received = DataRows(groups[1]);
  // Two services sent and three received, each with one method, make 4 and 6 rows. Service rows
  // therefore stand at the even positions.
  ASSERT_EQ(sent.size(), 4u);
  ASSERT_EQ(received.size(), 6u);
  for (const Row& r : sent) ASSERT_EQ(r.size(), 25u);
  EXPECT_EQ(sent[0][0].text, "errs");
  EXPECT_THAT(Column(sent[0], 0), ElementsAre("10", "10", "10"));
  EXPECT_THAT(Column(sent[0], 6), ElementsAre("3", "3", "3")) << "RPC errors";
  EXPECT_THAT(Column(sent[0], 7), ElementsAre("2", "2", "2")) << "application errors";
  EXPECT_EQ(sent[2][0].text, "rate");
  EXPECT_THAT(Column(sent[2], 3), ElementsAre("0.500", "0.500", "0.500")) << "10 calls over 20 seconds";
  EXPECT_EQ(received[2][0].text, "many");
  EXPECT_THAT(Column(received[2], 0), ElementsAre("1.500K", "1.500K", "1.500K"));
  EXPECT_THAT(Column(received[2], 6), ElementsAre(" ", " ", " ")) << "no errors: a blank";
  EXPECT_EQ(received[4][0].text, "slow");
  // 1900 microseconds are cut to 1 ms, not rounded to 2, and the 400 below come out as 0.
  EXPECT_THAT(Column(received[4], 1), ElementsAre("1", "1", "1"));
  EXPECT_EQ(received[0][0].text, "fast");
  EXPECT_THAT(Column(received[0], 1), ElementsAre("0", "0", "0"));
  // The first of a column's three cells carries the extra class that sets the groups apart.
  EXPECT_EQ(received[0][1].attrs, " class=\"value fvog\"");
  EXPECT_EQ(received[0][2].attrs, " class=\"value\"");
}

// Each of the eight columns shows its own value: a call mix in which every
// column's figure differs from every other's.
TEST_F(StatsPageTest, EveryColumnShowsItsOwnFigure) {
  const core::Time at = start_ + std::chrono::seconds(20);
  core::FakeClock clock(at);
  Manager m;
  // Over 20 s these give an average of (3 + 5 + 1 + 11) / 4 = 5 ms, a maximum of 11 ms, 4 / 20 =
  // 0.2 calls a second, and 0.1 and 0.3 for input and output. Two calls with 4 and one with 6 fill
  // the error columns.
  const struct {
    int32_t status;
    int elapsedMs;
    int64_t requestBytes, responseBytes;
  } kCalls[] = {{0, 3, 2'000'000, 6'000'000}, {6, 5, 0, 0}, {4, 1, 0, 0}, {4, 11, 0, 0}};
  for (const auto& c : kCalls) {
    Stat s = Call(c.status, std::chrono::milliseconds(c.elapsedMs), c.requestBytes);
    s.MinElapsed = s.Elapsed;
    s.ResponseBytes = c.responseBytes;
    m.Add(K("S", "svc", "Get"), s, at);
  }
  const std::vector<Row> sent = DataRows(Groups(Render(m))[0]);
  ASSERT_EQ(sent.size(), 2u);
  // The service has a single method, so both rows must show the same figures.
  for (const Row& r : sent) {
    ASSERT_EQ(r.size(), 25u);
    // count, average and maximum latency (ms), call, input and output rate, RPC and application errors
    const char* const kWant[] = {"4", "5", "11", "0.200", "0.100", "0.300", "2", "1"};
    for (int column = 0; column < 8; ++column) {
      const std::string want = kWant[column];
      EXPECT_THAT(Column(r, column), ElementsAre(want, want, want)) << r[0].text << " column " << column;
    }
  }
  EXPECT_EQ(sent[1][0].text, "Get");
}

TEST_F(StatsPageTest, RatesAnHourAfterStart) {
  const core::Time at = start_ + std::chrono::hours(1);
  core::FakeClock clock(at);
  Manager m;
  // The divisors are now 60 for the minute and 3600 for the other two. Ten calls give 10 / 60 =
  // 0.167 and 10 / 3600 = 0.0028, shown as 0.003.
  for (int i = 0; i < 10; ++i) m.Add(K("S", "svc", "Get"), Call(0, core::Duration(0), 300'000), at);
  const std::vector<Group> groups = Groups(Render(m));
  const std::vector<Row> sent = DataRows(groups[0]);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(Column(sent[0], 3), ElementsAre("0.167", "0.003", "0.003")) << "10 calls over 60 s and 3600 s";
  EXPECT_THAT(Column(sent[0], 4), ElementsAre("0.050", "0.001", "0.001")) << "3,000,000 bytes over 60 s";
}

TEST_F(StatsPageTest, RowOrderLinksAndEscaping) {
  core::FakeClock clock(start_ + std::chrono::seconds(1));
  Manager m;
  const core::Time at = clock.Get();
  // Recorded with "b" ahead of "a", so the order on the page must come from sorting and not from
  // the order of arrival.
  m.Add(K("R", "svc", "b"), Call(0, core::Duration(0)), at);
  m.Add(K("R", "svc", "a"), Call(0, core::Duration(0)), at);
  m.Add(K("S", "svc", "a"), Call(0, core::Duration(0)), at);
  m.Add(K("R", "<x>", "m"), Call(0, core::Duration(0)), at);
  const std::string page = Render(m);
  const std::vector<Group> groups = Groups(page);
  const std::vector<Row> sent = DataRows(groups[0]), received = DataRows(groups[1]);
  ASSERT_EQ(sent.size(), 2u);
  // The ampersand appears as an entity because the link stands inside an attribute.
  EXPECT_EQ(sent[0][0].href, "/requestz?fam=Sent.svc&amp;b=0");
  ASSERT_EQ(received.size(), 5u);
  std::vector<std::string> names;
  for (const Row& r : received) names.push_back(r[0].text + "|" + r[0].href);
  // The same name is escaped in two ways: as entities in the text and percent-encoded in the link.
  // Method rows have no link.
  EXPECT_THAT(names, ElementsAre("&lt;x&gt;|/requestz?fam=Recv.%3Cx%3E&amp;b=0", "m|",
                                 "svc|/requestz?fam=Recv.svc&amp;b=0", "a|", "b|"));
  EXPECT_EQ(received[3][0].attrs, " style=\"padding-left: 1em\"");
  EXPECT_THAT(page, testing::Not(HasSubstr("<x>")));
}

TEST_F(StatsPageTest, KeysOfOnePeerGetNoRow) {
  core::FakeClock clock(start_ + std::chrono::seconds(1));
  // A global switch read by Add, so it is put back right after the call to leave other tests as
  // they were. Rendering doesn't depend on it.
  TrackPeer = true;
  Manager m;
  m.Add(K("R", "svc", "Get", "1.2.3.4:5"), Call(0, core::Duration(0)), clock.Get());
  TrackPeer = false;
  const std::vector<Row> received = DataRows(Groups(Render(m))[1]);
  ASSERT_EQ(received.size(), 2u) << "the service and its method over every peer";
  EXPECT_EQ(received[0][0].text, "svc");
  EXPECT_EQ(received[1][0].text, "Get");
  // The call was recorded under the key of the one peer; this row's node holds no record itself
  // and gets the 1 from its descendant.
  EXPECT_THAT(Column(received[1], 0), ElementsAre("1", "1", "1"));
}

TEST_F(StatsPageTest, InstrumentationSwitch) {
  core::FakeClock clock(start_);
  Manager m;
  const std::string off = Render(m, false);
  // The expected text runs from the heading into the notice, so it checks the place of the notice
  // as well as its wording.
  EXPECT_THAT(off, HasSubstr("<h1>RPC Stats</h1>\n<b><font color=\"red\" size=\"+2\">RPC instrumentation is "
                             "disabled.</font></b>"));
  EXPECT_THAT(Render(m, true), testing::Not(HasSubstr("RPC instrumentation is disabled.")));
}

TEST_F(StatsPageTest, FailuresOfTheStatisticsPart) {
  core::FakeClock clock(start_ + std::chrono::seconds(1));
  Manager m;
  m.Add(K("R", "svc", "Get"), Call(0, core::Duration(0)), clock.Get());
  int writes = 0;
  m.RenderStatsPage(
      [&writes](std::string_view) {
        ++writes;
        return core::New("broken pipe");
      },
      true);
  EXPECT_EQ(writes, 3) << "header, statistics and footer are all tried";
  // One warning for three failed writes: the results of the header and the footer are ignored, and
  // only the tables report.
  EXPECT_THAT(Warnings().Take(), ElementsAre("rpc: Failed executing rpcz template: broken pipe"));
  EXPECT_TRUE(Errors().Take().empty());

  // The replacement lasts as long as this variable, so it must be kept by name until the page has
  // been rendered.
  auto failing = RateFormatterOp().ScopedReplace(
      [](double) -> core::Result<std::string> { return core::New("no rate"); });
  const std::string page = Render(m);
  EXPECT_TRUE(Warnings().Take().empty());
  const std::vector<std::string> errors = Errors().Take();
  ASSERT_EQ(errors.size(), 1u);
  // The count and latency cells come first and succeed, so the minute's rate is the first to fail.
  // The 7 is the line of the template's text where the data rows begin; a line break added above
  // it would change this message.
  EXPECT_EQ(errors[0],
            "rpc: Failed executing rpcz template: template: rpcz:7: executing \"rate .RpcRateMinute\": error calling "
            "rate: no rate");
  EXPECT_THAT(page, HasSubstr("Specific channels")) << "the page goes on";
}

}  // namespace
}  // namespace rpcstats
