// Event logs, their buckets and records, and the /logz page.
#include "monitoring/logz/logz.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/flag/flag.h"
#include "base/help/handler_table.h"
#include "base/help/help.h"
#include "base/log/log_init.h"
#include "base/log/meta.h"
#include "base/log/sink.h"
#include "base/log/verbosity.h"
#include "core/fake_clock.h"
#include "core/scoped_env.h"
#include "monitoring/logz/trace.h"
#include "net/http/velmorhttp/velmorhttp.h"
#include "net/rpc/aclreg/label_acl.h"

namespace logz {
namespace {

using namespace std::chrono_literals;

// Exercises event logs from creation to release, checking both the records themselves and the HTML
// that HandleLogz renders from them. Tests call Start first, because the page and the debug flag
// exist only after registration, then create logs, move a fake clock where ages matter, and look
// for fragments of the page. Families are shared by the whole process, so the tests use different
// family names and finish their logs before they end.
void Start() {
  // The initializer of a local static runs once, so each test can call Start on its own and still
  // work when it is run alone or in another order.
  static const bool started = [] {
    logging::InitLog();
    InitLogz();
    return true;
  }();
  (void)started;
}

trace* NewTrace(std::string family, std::string title) {
  // The cast relies on New handing out trace objects. Tests need it to reach members that the
  // Trace interface lacks, such as Events, Start and refs.
  return static_cast<trace*>(New(std::move(family), std::move(title)));
}

help::Response Serve(std::string query) {
  help::Response response;
  // Calls the handler directly, past the registered route and its label check; RegisteredAtStartUp
  // covers that route. The form is empty, so parameters come from the query alone.
  HandleLogz(response, help::Request{.query = std::move(query), .form = ""});
  return response;
}

bool Has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Keeps message, severity, file and line of every record.
class Records final : public logging::TextSink {
 public:
  // Holds its own strings, so a record stays valid after the Emit call that delivered it.
  struct Record {
    logging::Severity severity;
    std::string file;
    int line;
    std::string message;
  };
  logging::EmitResult Emit(const logging::Meta& meta, std::string_view line) override {
    // The first "] " ends the header, so a later one inside the message does no harm. The length
    // leaves out the line's last character, the newline: in "x] hi\n" the mark is at 1 and the
    // size is 6, so two characters are taken from position 3, giving "hi".
    const size_t at = line.find("] ");
    std::lock_guard lock(mu_);
    if (at != std::string_view::npos) {
      records_.push_back({meta.severity, std::string(meta.file), meta.line,
                          std::string(line.substr(at + 2, line.size() - at - 3))});
    }
    return {.count = line.size(), .error = {}};
  }
  // Accepts all records, so a missing one in a test was held back by severity or verbosity and not
  // by this sink.
  bool Enabled(const logging::Meta&) override { return true; }
  // The records of `message` since the last call.
  std::vector<Record> Take(std::string_view message) {
    std::lock_guard lock(mu_);
    std::vector<Record> kept;
    for (Record& r : records_) {
      if (r.message == message) kept.push_back(r);
    }
    // Records with other messages are dropped too. Take("") therefore serves to start from an
    // empty list, and two messages cannot be collected by two calls in a row.
    records_.clear();
    return kept;
  }

 private:
  // Guards records_, which Emit fills and Take empties, possibly on different threads.
  std::mutex mu_;
  std::vector<Record> records_;
};

// Registered on first use, so a test must call this before it logs what it wants to see. The sink
// is registered by reference and is deliberately not deleted, which keeps it valid for logging
// late in the run.
Records& records() {
  static auto* r = [] {
    auto* sink = new Records;
    logging::RegisterTextSink(*sink);
    return sink;
  }();
  return *r;
}

// Allows every request and keeps the labels it was asked about.
class LabelsAsked final : public aclreg::LabelACLInterface {
 public:
  std::vector<std::string> labels;
  core::Error CheckAccess(std::string_view, std::string_view label) override {
    labels.emplace_back(label);
    return {};
  }
  // Forwards to CheckAccess so that both kinds of check leave their label in the same list.
  core::Error CheckAccessHTTP(const help::Request&, std::string_view label) override { return CheckAccess("", label); }
};

TEST(LogzTest, RegisteredAtStartUp) {
  Start();
  const help::HTTPHandler page = help::HTTPHandlerOf("/logz");
  ASSERT_TRUE(page);
  LabelsAsked asked;
  // The access list and the enforcement switch belong to the whole process. Both are put back
  // right after the request, because `asked` is a local object that must not stay installed once
  // the test returns.
  aclreg::LabelACLInterface& previous = aclreg::SetLabelACL(asked);
  velmorhttp::EnforceLabelACLs() = true;
  help::Response served;
  page(served, help::Request{});
  velmorhttp::EnforceLabelACLs() = false;
  aclreg::SetLabelACL(previous);
  EXPECT_EQ(asked.labels, std::vector<std::string>{"debugging"});
  EXPECT_EQ(served.status, 200);
  EXPECT_TRUE(Has(served.body, "<h1>logz</h1>")) << served.body;

  bool listed = false;
  for (const help::Entry& e : help::Entries()) {
    if (e.URL == "/logz") {
      listed = true;
      EXPECT_EQ(e.Doc.Text(), "prints traces for long-lived objects, like RPC and Dastrin clients.");
    }
  }
  EXPECT_TRUE(listed);
  const flag::Flag* debug = flag::Lookup("logz_debug_use_after_finish");
  ASSERT_NE(debug, nullptr);
  EXPECT_EQ(debug->usage, "FOR DEBUGGING ONLY. This will slow down the server.");
  EXPECT_EQ(debug->def_value, "false");
}

TEST(LogzTest, OverflowFoldsIntoOneMarker) {
  Start();
  core::FakeClock clock;
  trace* t = NewTrace("overflow", "o");
  // Sized 103 so that event i stores its time at index i, from 1 to 102; index 0 stays unused.
  std::vector<int64_t> when(103);
  for (int i = 1; i <= 102; ++i) {
    clock.Advance(1ms);
    when[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Get().time_since_epoch()).count();
    t->Printf("e%d", i);
    // The first 100 events fit without loss, so checking starts with the 101st.
    if (i < 101) continue;
    const std::vector<event> events = t->Events();
    ASSERT_EQ(events.size(), 100u);
    // After the 101st: the marker (2 discarded) at e2's time, then e3..e101;
    // after the 102nd: 3 discarded at e3's time, then e4..e102.
    const int dropped = i - 99;
    // The marker itself takes one of the 100 slots and leaves 99 for real events. That is why the
    // 101st event costs two old ones (101 - 99 = 2), and each later event one more.
    EXPECT_EQ(events[0].What, core::Sprintf("(%d events discarded)", dropped));
    EXPECT_EQ(events[0].WhenEpochNs, when[dropped]);
    EXPECT_FALSE(events[0].IsErr);
    for (size_t k = 1; k < 100; ++k) {
      EXPECT_EQ(events[k].What, core::Sprintf("e%d", dropped + static_cast<int>(k)));
      EXPECT_EQ(events[k].WhenEpochNs, when[dropped + k]);
    }
  }
  t->Finish();
}

TEST(LogzTest, EventsWrittenToTheProcessLogAsTheCaller) {
  Start();
  Records& log = records();
  // Empties the sink of records left by earlier tests, and its registration above precedes the
  // first event.
  log.Take("");
  trace* t = NewTrace("fam", "title");
  // The Errorf call must stay on the very next line; anything put between the two shifts the
  // expected line number.
  const int errorLine = __LINE__ + 1;
  t->Errorf("broken %d", 7);
  std::vector<Records::Record> errors = log.Take("fam(title): broken 7");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].severity, logging::Severity::kError);
  EXPECT_TRUE(errors[0].file.ends_with("logz_test.cc")) << errors[0].file;
  EXPECT_EQ(errors[0].line, errorLine);
  // A default core::Time means that the log has had no error, so Errorf must have changed it.
  EXPECT_NE(t->LastErrorTime, core::Time{});

  struct Case {
    std::string vmodule;
    size_t records;
  };
  // The verbosity pattern is matched against the file that called Printf, not the one that
  // implements it: trace=2 yields nothing, logz_test=1 is below the needed level 2, and
  // logz_test=2 yields one record.
  for (const Case& c : {Case{"", 0}, Case{"trace=2", 0}, Case{"logz_test=1", 0}, Case{"logz_test=2", 1}}) {
    // SetModulePatterns returns an error, so false means that the pattern was accepted.
    ASSERT_FALSE(logging::SetModulePatterns(c.vmodule));
    // As with Errorf above, the Printf call has to follow directly on the next line.
    const int plainLine = __LINE__ + 1;
    t->Printf("plain %s", "x");
    std::vector<Records::Record> infos = log.Take("fam(title): plain x");
    ASSERT_EQ(infos.size(), c.records) << c.vmodule;
    if (!infos.empty()) {
      EXPECT_EQ(infos[0].severity, logging::Severity::kInfo);
      EXPECT_TRUE(infos[0].file.ends_with("logz_test.cc")) << infos[0].file;
      EXPECT_EQ(infos[0].line, plainLine);
    }
  }
  // The patterns apply to the whole process, so they are cleared for the tests that follow.
  ASSERT_FALSE(logging::SetModulePatterns(""));
  t->Finish();
}

TEST(LogzTest, ErrorAgeBuckets) {
  Start();
  core::FakeClock clock;
  trace* failed = NewTrace("buckets", "failed");
  trace* clean = NewTrace("buckets", "clean");
  failed->Errorf("lost");
  clean->Printf("fine");
  clock.Advance(5min);
  // Pins the elapsed time that the page shows for a running log to 300 seconds, the text expected
  // further down.
  auto replaced = since().ScopedReplace([](core::Time) { return core::Duration(300s); });
  // One entry per bucket for an error five minutes old: it counts in the total, is too old for 10s
  // and 1m, and counts again from 10m upwards.
  const bool failedExpect[] = {true, false, false, true, true, true, true};
  for (size_t i = 0; i < kBucketCount; ++i) {
    EXPECT_EQ(failed->hasRecentError(clock.Get(), buckets()[i].MaxErrAge), failedExpect[i]) << buckets()[i].String;
    // A log without errors belongs to bucket 0 only, the total, which asks for no error at all.
    EXPECT_EQ(clean->hasRecentError(clock.Get(), buckets()[i].MaxErrAge), i == 0) << buckets()[i].String;
  }
  const std::string body = Serve("").body;
  // A cell with a count of zero is plain text, and the others link to their own bucket index. The
  // total keeps the class active whatever its count.
  const char* cells[] = {
      "<td class=\"active\"><a href=\"?fam=buckets&amp;b=0\">[2 total]</a></td>",
      "<td class=\"empty\">[0 errs&lt;10s]</td>",
      "<td class=\"empty\">[0 errs&lt;1m]</td>",
      "<td class=\"\"><a href=\"?fam=buckets&amp;b=3\">[1 errs&lt;10m]</a></td>",
      "<td class=\"\"><a href=\"?fam=buckets&amp;b=6\">[1 errors]</a></td>",
  };
  for (const char* cell : cells) EXPECT_TRUE(Has(body, cell)) << cell << "\n" << body;
  // The selected error bucket lists the failed log only, with the replaced elapsed time.
  const std::string selected = Serve("fam=buckets&b=3").body;
  EXPECT_TRUE(Has(selected, "<td class=\"elapsed\">300.000000</td>")) << selected;
  EXPECT_TRUE(Has(selected, "<td>failed</td>"));
  EXPECT_FALSE(Has(selected, "<td>clean</td>"));
  failed->Finish();
  clean->Finish();
}

// The family's row of the page's count table.
std::string RowOf(const std::string& body, std::string_view family) {
  // The closing tag is part of the search, so a family whose name merely starts with this one is
  // not matched. The name is compared as the page shows it, so one with markup characters would
  // have to be passed escaped.
  const size_t start = body.find(std::string("<td class=\"family\">") + std::string(family) + "</td>");
  // An empty row contains no label, so a family missing from the page fails the caller's check.
  if (start == std::string::npos) return "";
  return body.substr(start, body.find("</tr>", start) - start);
}

// Each error column counts the logs whose last error is younger than the age
// its label names: one just inside that age, none of exactly that age.
TEST(LogzTest, EachErrorColumnEndsAtTheAgeItsLabelNames) {
  Start();
  const struct {
    std::string_view label;  // as the page shows it
    core::Duration age;
  } columns[] = {
      {"errs&lt;10s", 10s}, {"errs&lt;1m", 1min}, {"errs&lt;10m", 10min},
      {"errs&lt;1h", 1h},   {"errs&lt;10h", 10h}, {"errors", 1000 * 24h},
  };
  // The extra one is the total column, which has no age limit and is left out of the table above.
  ASSERT_EQ(std::size(columns) + 1, kBucketCount);
  for (const auto& column : columns) {
    core::FakeClock clock;
    trace* t = NewTrace("ages", "t");
    t->Errorf("lost");
    const std::string label(column.label);
    // One tick short of the limit the error still counts, and at the limit it no longer does. For
    // the 10s column that is 9.999999999 s against 10 s.
    clock.Advance(column.age - core::Duration(1));
    EXPECT_TRUE(Has(RowOf(Serve("").body, "ages"), "[1 " + label + "]")) << label << " just inside";
    clock.Advance(core::Duration(1));
    EXPECT_TRUE(Has(RowOf(Serve("").body, "ages"), "[0 " + label + "]")) << label << " at the age";
    // Finishing the log inside the loop keeps the family at one log, so the next column again
    // counts 1 and not 2.
    t->Finish();
  }
}

TEST(LogzTest, Selection) {
  Start();
  trace* t = NewTrace("x", "only");
  struct Case {
    std::string query;
    bool selected;
    bool table;
  };
  // A family and a bucket index made of digits from 0 to 6 are both needed for a selection. An
  // unknown family still gets its heading but no table, and so does a known family whose chosen
  // bucket is empty, as with b=1 for a log without errors.
  const Case cases[] = {
      {"fam=x&b=7", false, false},      {"fam=x&b=-1", false, false},    {"fam=x&b=word", false, false},
      {"fam=x&b=", false, false},       {"b=0", false, false},           {"fam=x&b=+0", false, false},
      {"fam=nosuch&b=0", true, false},  {"fam=x&b=0", true, true},       {"fam=x&b=1", true, false},
  };
  for (const Case& c : cases) {
    const help::Response r = Serve(c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Has(r.body, "Family: "), c.selected) << c.query << "\n" << r.body;
    EXPECT_EQ(Has(r.body, "id=\"reqs\""), c.table) << c.query;
  }
  t->Finish();
}

TEST(LogzTest, ElapsedAndEventTimes) {
  struct Case {
    core::Duration d;
    std::string text;
  };
  // Below one second the whole part and the leading zeros become blanks, with the microseconds
  // right-aligned in six places: 2 ms is 2000 microseconds, shown as " .  2000". From one second
  // on the value is printed in full.
  for (const Case& c : {Case{2ms, " .  2000"}, Case{123us, " .   123"}, Case{0ns, " .      "},
                        Case{1500ms, "1.500000"}, Case{12s, "12.000000"}}) {
    EXPECT_EQ(elapsed(c.d), c.text);
  }
  Start();
  core::FakeClock clock;
  trace* t = NewTrace("times", "t");
  clock.Advance(1ms);
  t->Printf("first");
  clock.Advance(2ms);
  t->Printf("second");
  clock.Advance(48h);
  t->Printf("later");
  const std::vector<event> events = t->Events();
  ASSERT_EQ(events.size(), 3u);
  const std::string body = Serve("fam=times&b=0&exp=1").body;
  // Elapsed is measured from the previous event, not from the start of the log: the second event
  // comes 3 ms after the start but shows 2 ms.
  EXPECT_TRUE(Has(body, "<td class=\"elapsed\"> .  2000</td>")) << body;
  EXPECT_TRUE(Has(body, "<td class=\"elapsed\">172800.000000</td>")) << body;
  // Only the lengths are checked here, because the text depends on the local time zone of the
  // machine.
  const std::string sameDay = events[1].WhenString(events[0].When());
  const std::string otherDay = events[2].WhenString(events[1].When());
  EXPECT_EQ(sameDay.size(), std::string("15:04:05.000000").size()) << sameDay;
  EXPECT_EQ(otherDay.size(), std::string("2006/01/02 15:04:05.000000").size()) << otherDay;
  // Skips the 11 characters of the date and its blank. Comparing an event with its own time gives
  // the form without a date, so the rest must be equal.
  EXPECT_EQ(otherDay.substr(11), events[2].WhenString(events[2].When()));
  EXPECT_TRUE(Has(body, "<td class=\"when\">" + sameDay + "</td>"));
  EXPECT_TRUE(Has(body, "<td class=\"when\">" + otherDay + "</td>"));
  t->Finish();
}

// Instants are shown in local time: the log's start with its date, an
// event with its date only when its day of the month differs from the
// previous instant's (the month is not compared).
TEST(LogzTest, TimesInLocalTimeWithDateOnADayChange) {
  Start();
  // Three hours east of UTC, so the local day differs from the UTC day late
  // in the evening.
  struct Zone {
    // In POSIX notation the sign is reversed, so XYZ-3 is three hours ahead of UTC.
    core::ScopedEnv env{"TZ", "XYZ-3"};
    // The C library picks up the changed TZ only when tzset runs.
    Zone() { tzset(); }
  };
  // Held by pointer so that the old environment can be restored before the test ends, in time for
  // the last tzset.
  auto zone = std::make_unique<Zone>();
  const auto utc = [](unsigned month, unsigned day, int h, int m, int s, int micros) {
    namespace chr = std::chrono;
    const chr::sys_days date = chr::year(2026) / chr::month(month) / chr::day(day);
    // The sub-microsecond part is not shown.
    return core::Time(date + chr::hours(h) + chr::minutes(m) + chr::seconds(s) + chr::microseconds(micros) +
                      chr::nanoseconds(999));
  };
  core::FakeClock clock(utc(3, 4, 19, 6, 7, 8));
  trace* t = NewTrace("localtime", "t");
  EXPECT_EQ(t->When(), "2026/03/04 22:06:07.000008");
  struct Case {
    core::Time at;
    std::string shown;  // against the previous row's instant
  };
  const Case cases[] = {
      {utc(3, 4, 20, 7, 8, 9), "23:07:08.000009"},             // same local day as the start
      {utc(3, 4, 21, 0, 0, 1), "2026/03/05 00:00:00.000001"},  // same UTC day, next local day
      {utc(4, 4, 22, 1, 2, 3), "01:01:02.000003"},             // a month later, same day of the month
      {utc(4, 6, 23, 59, 59, 999999), "2026/04/07 02:59:59.999999"},
  };
  core::Time previous = t->Start;
  for (const Case& c : cases) {
    // Moves the clock by the gap to the case's instant, so the cases have to be in rising order of
    // time.
    clock.Advance(c.at - core::Now());
    t->Printf("at");
    const event e = t->Events().back();
    EXPECT_EQ(e.WhenString(previous), c.shown);
    previous = e.When();
  }
  const std::string body = Serve("fam=localtime&b=0&exp=1").body;
  EXPECT_TRUE(Has(body, "<td class=\"when\">2026/03/04 22:06:07.000008</td>")) << body;
  for (const Case& c : cases) EXPECT_TRUE(Has(body, "<td class=\"when\">" + c.shown + "</td>")) << c.shown;
  t->Finish();
  // The order matters: tzset must run after the old TZ is back, or later tests would keep this
  // zone.
  zone.reset();
  tzset();
}

TEST(LogzTest, NewestFirstAndExpanded) {
  Start();
  core::FakeClock clock;
  trace* a = NewTrace("order", "log-a");
  clock.Advance(1s);
  trace* b = NewTrace("order", "log-b");
  clock.Advance(1s);
  trace* c = NewTrace("order", "log-c");
  b->Errorf("bad <thing>");
  b->Printf("ok");

  const std::string summary = Serve("fam=order&b=0").body;
  const size_t pa = summary.find("<td>log-a</td>"), pb = summary.find("<td>log-b</td>"),
               pc = summary.find("<td>log-c</td>");
  // Checking the last position is enough. A missing title gives npos, the largest value, which
  // would fail one of the two comparisons below.
  ASSERT_NE(pa, std::string::npos);
  EXPECT_LT(pc, pb);
  EXPECT_LT(pb, pa);
  EXPECT_FALSE(Has(summary, "bad &lt;thing&gt;"));
  // The summary leaves out stacks and events alike; stack lines would show up by this prefix.
  EXPECT_FALSE(Has(summary, "#   "));
  EXPECT_TRUE(Has(summary, "[Summary]\n<a href=\"?fam=order&amp;b=0&amp;exp=1\">[Expanded]</a>")) << summary;

  const std::string expanded = Serve("fam=order&b=0&exp=true").body;
  EXPECT_TRUE(Has(expanded, "<td>.E. bad &lt;thing&gt;</td>")) << expanded;
  EXPECT_TRUE(Has(expanded, "<td>... ok</td>"));
  EXPECT_TRUE(Has(expanded, "<table id=\"reqs\" class=\"expanded\">"));
  EXPECT_TRUE(Has(expanded, "<a href=\"?fam=order&amp;b=0\">[Summary]</a>\n[Expanded]")) << expanded;
  EXPECT_TRUE(Has(expanded, "<td><pre>#   ")) << expanded;
  EXPECT_TRUE(Has(expanded, "logz::New(")) << expanded;
  // The count links carry exp=1 along, so choosing another bucket keeps the expanded view.
  EXPECT_TRUE(Has(expanded, "href=\"?fam=order&amp;b=0&amp;exp=1\">[3 total]")) << expanded;
  for (trace* t : {a, b, c}) t->Finish();
  // The family is still known after its last log has finished, but nothing is left to list, so the
  // table is gone.
  EXPECT_FALSE(Has(Serve("fam=order&b=0").body, "id=\"reqs\""));
}

// Family names and titles are text: escaped wherever the page shows them.
// The families are listed by name in byte order.
TEST(LogzTest, FamiliesInByteOrderAndEscaped) {
  Start();
  trace* odd = NewTrace("zz<i>fam</i>", "<b>title</b>");
  trace* upper = NewTrace("Zz", "t");
  trace* lower = NewTrace("zz", "t");
  const std::string listing = Serve("").body;
  const size_t pUpper = listing.find("<td class=\"family\">Zz</td>"),
               pLower = listing.find("<td class=\"family\">zz</td>"),
               pOdd = listing.find("<td class=\"family\">zz&lt;i&gt;fam&lt;/i&gt;</td>");
  ASSERT_NE(pUpper, std::string::npos) << listing;
  ASSERT_NE(pOdd, std::string::npos) << listing;
  // Capital letters come before small ones in byte order, and "zz" comes before longer names that
  // begin with it.
  EXPECT_LT(pUpper, pLower);
  EXPECT_LT(pLower, pOdd);
  // The query holds the name percent-encoded; decoded, it must equal the family name exactly for
  // its log to be found.
  const std::string selected = Serve("fam=zz%3Ci%3Efam%3C%2Fi%3E&b=0").body;
  EXPECT_TRUE(Has(selected, "<h3>Family: zz&lt;i&gt;fam&lt;/i&gt;</h3>")) << selected;
  EXPECT_TRUE(Has(selected, "<td>&lt;b&gt;title&lt;/b&gt;</td>")) << selected;
  for (const std::string* body : {&listing, &selected}) {
    EXPECT_FALSE(Has(*body, "<i>fam")) << *body;
    EXPECT_FALSE(Has(*body, "<b>title")) << *body;
  }
  for (trace* t : {odd, upper, lower}) t->Finish();
}

TEST(LogzTest, StackTextAlignsColumns) {
  const std::string text = stackText(captureStack());
  // The capture starts at its caller.
  EXPECT_TRUE(text.starts_with("#   logz::(anonymous namespace)::LogzTest_StackTextAlignsColumns_Test::TestBody()"))
      << text;
  size_t lines = 0;
  size_t column = std::string::npos;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(at, end - at);
    EXPECT_TRUE(line.starts_with("#   ")) << line;
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    // The tabs bring the second column to one common multiple of 8.
    const size_t tabs = line.find_first_not_of('\t', tab) - tab;
    // The first tab moves to the next multiple of 8 and each further one adds 8. With the first
    // tab at 20 and two tabs, the second column starts at (2 + 2) * 8 = 32.
    const size_t start = (tab / 8 + tabs) * 8;
    if (column == std::string::npos) column = start;
    EXPECT_EQ(start, column) << line;
    EXPECT_GT(start, tab);
    EXPECT_TRUE(line.ends_with(":0")) << line;
    ++lines;
    at = end + 1;
  }
  // With a single line the alignment check would compare that line only with itself.
  EXPECT_GE(lines, 2u);
}

TEST(LogzTest, FinishedRecordIsReused) {
  Start();
  trace* first = NewTrace("reuse", "first");
  first->Errorf("failed");
  first->Printf("note");
  first->ref();  // as a page would while rendering
  // Finish gives up only the reference that the log held from its creation, so the extra one still
  // keeps the record out of reuse.
  first->Finish();
  trace* busy = NewTrace("reuse", "while held");
  EXPECT_NE(busy, first);
  first->unref();
  trace* next = NewTrace("reuse", "next");
  // With the last reference gone the record is free, and the next New takes it. The checks below
  // make sure that nothing of the first log shows through.
  EXPECT_EQ(next, first);
  EXPECT_EQ(next->Title, "next");
  EXPECT_TRUE(next->Events().empty());
  EXPECT_EQ(next->Events().capacity(), 0u);  // a copy; the record keeps its own
  // The record keeps its event buffer across reuse, so a recycled log need not allocate it again.
  EXPECT_GE(next->events.capacity(), kMaxEvents);
  EXPECT_EQ(next->LastErrorTime, core::Time{});
  EXPECT_EQ(next->discarded, 0);
  EXPECT_EQ(next->refs.load(), 1);
  busy->Finish();
  next->Finish();

  // In debug mode a released record stays as it is and is never reused.
  ASSERT_FALSE(flag::Set("logz_debug_use_after_finish", "true"));
  trace* kept = NewTrace("reuse", "kept");
  kept->Finish();
  trace* other = NewTrace("reuse", "other");
  EXPECT_NE(other, kept);
  // Reading a log after Finish works here only because debug mode leaves the record untouched.
  EXPECT_EQ(kept->Title, "kept");
  other->Finish();
  // The flag is shared by the process; left on, it would stop reuse in later tests.
  ASSERT_FALSE(flag::Set("logz_debug_use_after_finish", "false"));
}

TEST(LogzDeathTest, MisuseAfterFinishInDebugMode) {
  Start();
  const std::string threeStacks = "Finished at:\n#   .*\nUsed at:\n#   .*\nCreated at:\n#   ";
  // Runs in the child process of the death test, so the flag stays unchanged in the parent. If the
  // flag cannot be set, the function returns normally and the death test fails.
  const auto afterFinish = [](bool twice) {
    if (flag::Set("logz_debug_use_after_finish", "true")) return;
    Trace* t = New("debug", "misused");
    t->Finish();
    if (twice) {
      t->Finish();
    } else {
      t->Printf("late");
    }
  };
  EXPECT_DEATH(afterFinish(false), "logz: trace used after finish:\n" + threeStacks);
  // The parentheses are escaped because the expected text is a regular expression.
  EXPECT_DEATH(afterFinish(true), "logz: trace used after finish \\(finish called twice\\):\n" + threeStacks);
}

}  // namespace
}  // namespace logz
