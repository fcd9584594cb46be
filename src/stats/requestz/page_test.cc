// The /requestz page through its handler on a fake clock: parameters and
// links, listings, titles, histograms, redaction, the family table, and pages
// rendered while traces come and go.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "base/help/handler_table.h"
#include "base/log/log_init.h"
#include "core/fake_clock.h"
#include "net/rpc/aclreg/label_acl.h"
#include "stats/requestz/internal.h"
#include "stats/requestz/test_payloads.h"

namespace requestz {
namespace {

using testing_payloads::Rec;
using testing_payloads::Text;

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each page test makes traces with fixed durations through Run or New, sends a query string
// through Get, and looks for exact pieces of HTML in the reply with Has and Count. The Page
// fixture supplies the clock and the random source that those traces use. The later tests skip the
// page and call the link builder, the parameter parser and the time formatter directly, and the
// last one renders from several threads while others write. Sampling, redaction, the access check
// and the display zone are shared state, so a test that changes one puts it back. Family names
// differ from test to test, which keeps one test's traces out of another's listings.
class Markup final : public Payload, public HTMLProducer {
 public:
  explicit Markup(std::string s) : s_(std::move(s)) {}
  std::string String() const override { return "text form"; }
  std::string HTML() const override { return s_; }

 private:
  std::string s_;
};

// Calls the handler directly, with no server in between. The query is given as it would stand
// after the question mark, still percent-encoded, so a test can send %2B3 for +3.
help::Response Get(std::string query) {
  help::Response resp;
  Handler(resp, help::Request{std::move(query), ""});
  return resp;
}

// The page without its markup.
std::string Plain(const std::string& html) { return std::regex_replace(html, std::regex("<[^>]*>"), ""); }

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa". The tags counted here cannot overlap themselves.
size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

// An empty part is found at position 0, so the result is then true for every string. Tables below
// that use "" for "nothing expected" need a second check to prove absence.
bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

struct Page : testing::Test {
  void SetUp() override {
    logging::InitLog();
    InitRequestz();
    // Set after InitRequestz and undone in TearDown, because the flag outlives the fixture.
    SampleTraces() = false;
  }
  void TearDown() override { SampleTraces() = true; }

  // Starts a trace of `fam`, runs it for `took` and finishes it unless `took`
  // is negative.
  Trace* Run(const std::string& fam, const std::string& method, milliseconds took, uint64_t traceID = 0,
             uint64_t spanID = 0) {
    // The trace starts at the clock's present time, and only the Advance below gives it a
    // duration. Runs with a non-negative `took` therefore follow one another in time, while a
    // negative one leaves the clock alone and the caller has to finish the trace.
    Trace* t = New(fam, method);
    t->SetDravelInfo(traceID, spanID);
    if (took.count() >= 0) {
      clock.Advance(took);
      t->Finish();
    }
    return t;
  }

  core::FakeClock clock;
  // Replaces the random source for the life of the fixture. The counter is static, so it yields
  // 1001, 1002 and so on across all fixtures and never restarts, and it is atomic so that
  // concurrent calls still get distinct values.
  core::Replaceable<uint64_t()>::Scoped rnd = RandomOp().ScopedReplace([] {
    static std::atomic<uint64_t> n{1000};
    return ++n;
  });
};

TEST_F(Page, NoParametersShowsTheFamilyTableAndFooterOnly) {
  // At 3 ms this trace reaches the ≥0s bucket but not ≥0.05s, so the row below has one linked cell
  // and one empty cell without a link.
  Run("pg-table", "done", milliseconds(3));
  Trace* active = Run("pg-table", "running", milliseconds(-1));
  help::Response r = Get("");
  EXPECT_EQ(r.headers["Content-Type"], "text/html; charset=utf-8");
  const std::string& page = r.body;
  for (const char* want : {
           "<title>requestz</title>",
           "<h1>requestz</h1>",
           "<tr>\n<td class=\"family\">pg-table</td>\n"
           "<td class=\"active\"><a href=\"/requestz?b=-1&amp;fam=pg-table\">[1 active]</a></td>\n"
           "<td class=\"\"><a href=\"/requestz?b=0&amp;fam=pg-table\">[≥0s]</a></td>\n"
           "<td class=\"empty\">[≥0.05s]</td>\n",
           "<td class=\"empty\">[errors]</td>\n"
           "<td class=\"latency-first\"><a href=\"/requestz?fam=pg-table&b=9\">[minute]</a></td>\n"
           "<td><a href=\"/requestz?fam=pg-table&b=10\">[hour]</a></td>\n"
           "<td><a href=\"/requestz?fam=pg-table&b=11\">[total]</a></td>\n</tr>",
           "<hr>\n<p class=\"footer\"><i>See <a href=\"/logz\">logz</a> for traces of long-running objects such as "
           "RPC connections.</i></p>\n</body>\n</html>\n",
       }) {
    EXPECT_TRUE(Has(page, want)) << want << "\n" << page;
  }
  // An h3 heads each listing, histogram or failed lookup, so a count of zero shows that nothing
  // was selected.
  EXPECT_EQ(Count(page, "<h3>"), 0u);
  EXPECT_FALSE(Has(page, "RPC payloads will not be shown"));

  // The family table alone is the page's, starting and ending with the table.
  const std::string table = StatusTableHTML();
  // Comparing the fragment with the page text works only because no trace starts or finishes and
  // the clock stands still between the two renderings.
  EXPECT_TRUE(table.starts_with("<table id=\"tr-status\">\n")) << table;
  EXPECT_TRUE(table.ends_with("</table>\n"));
  EXPECT_TRUE(Has(page, table));
  EXPECT_FALSE(Has(table, "<h1>"));
  // With its only active trace finished, the family keeps its row, but the active cell loses its
  // link and gains the empty class.
  active->Finish();
  EXPECT_TRUE(Has(StatusTableHTML(), "<td class=\"active empty\">[0 active]</td>"));

  // The parameter alone selects nothing: it adds the warning under the table and still no listing.
  const std::string hidden = Get("show_sensitive=0").body;
  EXPECT_TRUE(Has(hidden, "<hr>\n<p class=\"warning\">RPC payloads will not be shown:<br>the show_sensitive request "
                          "parameter is set to 0.</p>\n"));
  EXPECT_EQ(Count(hidden, "<h3>"), 0u);
}

TEST_F(Page, ActiveTracesOldestFirstWithShowAll) {
  std::vector<Trace*> traces;
  for (int i = 0; i < 25; ++i) {
    // One second between starts gives every trace a distinct age, so m00 is the oldest and m24 the
    // youngest.
    clock.Advance(seconds(1));
    traces.push_back(Run("pg-active", core::Sprintf("m%02d", i), milliseconds(-1)));
  }
  struct Case {
    const char* query;
    int listed;
    const char* showing;  // the plain line, or empty
  };
  // Without a limit the page lists 20 traces, rnum is the older spelling of num, and num=-1 lifts
  // the limit. Once all 25 are listed there is no "Showing" line.
  for (const Case& c : {Case{"fam=pg-active&b=-1", 20, "Showing 20 of 25 traces. show all"},
                        Case{"rfamily=pg-active&rtype=-1&rnum=3", 3, "Showing 3 of 25 traces. show all"},
                        Case{"fam=pg-active&b=-1&num=-1", 25, ""}}) {
    SCOPED_TRACE(c.query);
    const std::string page = Get(c.query).body;
    EXPECT_EQ(Count(page, "<tr class=\"first\">"), static_cast<size_t>(c.listed));
    // Holds the offset of the previous title in the page. Offsets must grow with i, which proves
    // the order without parsing the table.
    size_t last = 0;
    for (int i = 0; i < 25; ++i) {
      const size_t at = page.find(core::Sprintf("<td>m%02d</td>", i));
      // The limit cuts off the youngest: with 3 listed, m00 to m02 appear and m03 onwards do not.
      EXPECT_EQ(at != std::string::npos, i < c.listed) << i;
      if (at == std::string::npos) continue;
      EXPECT_GT(at, last);  // oldest first
      last = at;
    }
    EXPECT_EQ(Has(Plain(page), c.showing), true);
    // Needed beside the check above, which passes for any page when c.showing is empty. This one
    // demands that the line be missing in that case.
    EXPECT_EQ(Has(page, "Showing"), *c.showing != '\0');
    EXPECT_TRUE(Has(page, "<caption>Active Requests</caption>"));
    EXPECT_TRUE(Has(page, "<h3>Family: pg-active</h3>"));
    // Active listings offer only the two Normal modes, since the traced filter does not apply to
    // them.
    EXPECT_FALSE(Has(page, "Dravel/"));
  }
  const std::string page = Get("fam=pg-active&b=-1").body;
  EXPECT_TRUE(Has(page, "<a href=\"/requestz?b=-1&amp;fam=pg-active&amp;num=-1\">show all</a>"));
  EXPECT_TRUE(Has(page, "[Normal/Summary]\n<a href=\"/requestz?b=-1&amp;exp=1&amp;fam=pg-active\">[Normal/Expanded]"));
  for (Trace* t : traces) t->Finish();
}

TEST_F(Page, TraceBySpanIdentifier) {
  EXPECT_TRUE(Has(Get("rid=0x1f").body, "<hr>\n<h3>No trace found with id 000000000000001f</h3>"));
  // Span 31 is 0x1f, so the decimal and hexadecimal queries below both name this trace.
  Trace* t = Run("pg-rid", "found-it", milliseconds(2), 0, 31);
  struct Case {
    const char* query;
    const char* want;  // empty: nothing listed and no heading
  };
  // Hex digits may be in either case, but the prefix must be a lower-case 0x. A sign, zero, a bare
  // 0x and 2^64, which overflows, all count as no identifier, so the page shows no heading at all.
  // A valid identifier that matches nothing gets a heading padded to 16 digits. A fam given with
  // rid only changes the heading; the trace is still found by its span.
  for (const Case& c : {Case{"rid=0x1f", "<h3>Family: pg-rid</h3>"}, Case{"rid=31", "<h3>Family: pg-rid</h3>"},
                        Case{"rid=0x1F", "<h3>Family: pg-rid</h3>"},
                        Case{"rid=31&fam=pg-other", "<h3>Family: pg-other</h3>"},
                        Case{"rid=0x20", "<h3>No trace found with id 0000000000000020</h3>"},
                        Case{"rid=0X1f", ""}, Case{"rid=-31", ""}, Case{"rid=0", ""}, Case{"rid=0x", ""},
                        Case{"rid=18446744073709551616", ""}}) {
    SCOPED_TRACE(c.query);
    const std::string page = Get(c.query).body;
    if (*c.want == '\0') {
      EXPECT_EQ(Count(page, "<h3>"), 0u);
      continue;
    }
    EXPECT_TRUE(Has(page, c.want)) << page;
    EXPECT_EQ(Has(page, "<td>found-it</td>"), Has(c.want, "Family"));
  }
  (void)t;
}

TEST_F(Page, TracedBucketLatestEndFirstAndModeSwitches) {
  // All three durations fall in bucket 3, and the clock runs on between them, so "second" ends
  // after "first". The trace IDs 7 and 8 put the first two in the traced listing, and the third
  // has ID 0 and stays out.
  Run("pg-traced", "first", milliseconds(250), 7, 0);
  Run("pg-traced", "second", milliseconds(300), 8, 0);
  Run("pg-traced", "untraced", milliseconds(400));
  const std::string page = Get("fam=pg-traced&b=3&rtraced=1").body;
  EXPECT_TRUE(Has(page, "<caption>Completed Requests</caption>"));
  // Searching up to the closing anchor tag matches the titles as links, which is how finished
  // traces with a trace ID are shown.
  const size_t second = page.find(">second</a>"), first = page.find(">first</a>");
  ASSERT_NE(second, std::string::npos) << page;
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(second, first);
  EXPECT_FALSE(Has(page, "untraced"));
  // The mode being shown is plain text and the other three are links. Each link keeps the bucket
  // and family, and the Normal ones drop rtraced.
  EXPECT_TRUE(Has(page,
                  "<a href=\"/requestz?b=3&amp;fam=pg-traced\">[Normal/Summary]</a>\n"
                  "<a href=\"/requestz?b=3&amp;exp=1&amp;fam=pg-traced\">[Normal/Expanded]</a>\n"
                  "[Dravel/Summary]\n"
                  "<a href=\"/requestz?b=3&amp;exp=1&amp;fam=pg-traced&amp;rtraced=1\">[Dravel/Expanded]</a>\n"))
      << page;
  // The family table's links keep the page's other parameters.
  EXPECT_TRUE(Has(page, "<a href=\"/requestz?b=0&amp;fam=pg-traced&amp;rtraced=1\">[≥0s]</a>"));
  // exp and num are carried over, while b is replaced by the cell's own bucket. The ≥0s cell is
  // linked although the fastest trace took 250 ms, because a trace is kept in the lower latency
  // buckets as well.
  EXPECT_TRUE(Has(Get("fam=pg-traced&b=3&exp=1&num=4").body,
                  "<a href=\"/requestz?b=0&amp;exp=1&amp;fam=pg-traced&amp;num=4\">[≥0s]</a>"));
  // The plain bucket lists all three.
  EXPECT_EQ(Count(Get("fam=pg-traced&b=3").body, "<tr class=\"first\">"), 3u);
}

TEST_F(Page, HistogramsAndEmptySelections) {
  Run("pg-hist", "m", milliseconds(3));
  Run("pg-old", "m", milliseconds(3));
  // Moves both traces out of the last minute but leaves them within the last hour, so the same
  // family gives Count: 0 for b=9 and Count: 1 for b=10 and b=11.
  clock.Advance(std::chrono::minutes(2));
  struct Case {
    const char* query;
    const char* heading;  // empty: nothing below the table
    const char* count;
  };
  // The rows without a heading are bad selections: a bucket beyond the last histogram or below -1,
  // an unknown family, and a family or bucket given alone. They leave the table by itself and
  // raise no error.
  for (const Case& c : {Case{"fam=pg-hist&b=9", "Latency (&micro;s) of pg-hist over last minute", "Count: 0"},
                        Case{"fam=pg-hist&b=10", "Latency (&micro;s) of pg-hist over last hour", "Count: 1"},
                        Case{"fam=pg-hist&b=11", "Latency (&micro;s) of pg-hist over all time", "Count: 1"},
                        Case{"fam=pg-hist&b=12", "", ""}, Case{"fam=pg-nobody&b=9", "", ""},
                        Case{"fam=pg-nobody&b=3", "", ""}, Case{"fam=pg-hist", "", ""},
                        Case{"fam=pg-hist&b=-2", "", ""}, Case{"b=0", "", ""}}) {
    SCOPED_TRACE(c.query);
    const std::string page = Get(c.query).body;
    if (*c.heading == '\0') {
      EXPECT_EQ(Count(page, "<h3>"), 0u);
      EXPECT_EQ(Count(page, "<tr class=\"first\">"), 0u);
      continue;
    }
    EXPECT_TRUE(Has(page, core::Sprintf("<h3>%s</h3>\n<table>", c.heading))) << page;
    EXPECT_TRUE(Has(page, c.count));
  }
  // A minute without traces: no bucket rows, no division by zero.
  EXPECT_FALSE(Has(Get("fam=pg-old&b=9").body, "<tr><td>["));
  // Ends at the present clock time, so the minute view counts this trace and still leaves out the
  // one from two minutes ago.
  Run("pg-hist", "m", milliseconds(3));
  const std::string minute = Get("fam=pg-hist&b=9").body;
  EXPECT_TRUE(Has(minute, "Count: 1"));
  // A trace's latency is recorded in microseconds.
  EXPECT_TRUE(Has(minute, "Min: 3000</td>")) << minute;
  // Histogram rows are half-open ranges between powers of two. 3 ms is 3000 µs, which lies in
  // [2048, 4096).
  EXPECT_TRUE(Has(minute, "<td>2048,</td><td>4096)</td><td>1</td>")) << minute;
}

// A family name is outside text wherever the page shows it: escaped as text
// in cells and headings, form-encoded (then attribute-escaped) in links.
TEST_F(Page, FamilyNamesAreEscapedEverywhere) {
  // Holds each character that HTML escaping changes: both angle brackets, both quotes and the
  // ampersand. The form-encoded version contains none of them, so escaping it again for an
  // attribute leaves it unchanged.
  const std::string raw = "pg-esc<\"a&b'>";
  const std::string text = "pg-esc&lt;&#34;a&amp;b&#39;&gt;";
  const std::string form = "pg-esc%3C%22a%26b%27%3E";
  Run(raw, "m", milliseconds(3));
  Trace* active = Run(raw, "m", milliseconds(-1));
  // These cells belong to the family table, which stands on every page, so the loop below expects
  // them for each query, including the empty one.
  const std::vector<std::string> table = {
      "<td class=\"family\">" + text + "</td>",
      "<td class=\"active\"><a href=\"/requestz?b=-1&amp;fam=" + form + "\">[1 active]</a></td>",
      "<td class=\"\"><a href=\"/requestz?b=0&amp;fam=" + form + "\">[≥0s]</a></td>",
      "<td class=\"latency-first\"><a href=\"/requestz?fam=" + form + "&b=9\">[minute]</a></td>",
      "<td><a href=\"/requestz?fam=" + form + "&b=10\">[hour]</a></td>",
      "<td><a href=\"/requestz?fam=" + form + "&b=11\">[total]</a></td>",
  };
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"fam=" + form + "&b=0",
       {"<h3>Family: " + text + "</h3>",
        "<a href=\"/requestz?b=0&amp;exp=1&amp;fam=" + form + "\">[Normal/Expanded]</a>",
        "<td class=\"elapsed\">0.003000</td>"}},
      {"fam=" + form + "&b=-1", {"<h3>Family: " + text + "</h3>", "<caption>Active Requests</caption>"}},
      {"fam=" + form + "&b=9", {"<h3>Latency (&micro;s) of " + text + " over last minute</h3>"}},
      {"fam=" + form + "&b=11", {"<h3>Latency (&micro;s) of " + text + " over all time</h3>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string page = Get(c.query).body;
    for (const std::string& want : table) EXPECT_TRUE(Has(page, want)) << want << "\n" << page;
    for (const std::string& want : c.want) EXPECT_TRUE(Has(page, want)) << want << "\n" << page;
    // The raw tail of the name must not survive anywhere, which also covers places that the
    // expected strings do not list.
    EXPECT_FALSE(Has(page, "<\"a&b'>"));
  }
  EXPECT_TRUE(Has(StatusTableHTML(), table[0]));
  active->Finish();
}

// Families are listed by name in byte order, whatever their creation order.
TEST_F(Page, FamiliesInByteOrder) {
  // Created out of order on purpose. In bytes "B" (0x42) sorts before "a" (0x61), and a name that
  // is a prefix of the others comes first.
  for (const char* fam : {"pg-ord-b", "pg-ord-B", "pg-ord-a", "pg-ord-"}) Run(fam, "m", milliseconds(1));
  const std::string page = StatusTableHTML();
  size_t last = 0;
  for (const char* fam : {"pg-ord-", "pg-ord-B", "pg-ord-a", "pg-ord-b"}) {
    // The closing tag is part of the search, so "pg-ord-" cannot match inside the cell of a longer
    // name.
    const size_t at = page.find(core::Sprintf("<td class=\"family\">%s</td>", fam));
    ASSERT_NE(at, std::string::npos) << fam;
    EXPECT_GT(at, last) << fam;
    last = at;
  }
}

// Refuses every request and puts the label into the HTTP error, so the test can see in the page's
// warning which label was asked for.
struct RefusingACL final : aclreg::LabelACLInterface {
  core::Error CheckAccess(std::string_view, std::string_view) override { return core::New("no access"); }
  core::Error CheckAccessHTTP(const help::Request&, std::string_view label) override {
    return core::New(core::Sprintf("label %s refused", label));
  }
};

TEST_F(Page, EventsAndRedaction) {
  // Built by hand and not with Run, because the events have to be logged between New and Finish.
  // All three fall 123 µs after the start.
  Trace* t = New("pg-exp", "m");
  clock.Advance(std::chrono::microseconds(123));
  t->Printf("hello <b>");
  t->LazyLog(std::make_shared<Text>("secret"), true);
  // The payload's HTML form goes into the page as it is, whereas the Printf text above is escaped.
  t->LazyLog(std::make_shared<Markup>("<i>rich</i>"), false);
  clock.Advance(milliseconds(1));
  t->Finish();
  RefusingACL refusing;
  struct Case {
    const char* query;
    bool redact;
    bool refuse;
    bool events;
    const char* secret;  // how the sensitive payload shows
    const char* notice;
  };
  // rexpand overrides exp when both are given. show_sensitive=0 hides the payload whatever the
  // settings are. The access check matters only while redaction is on: a refusal with redaction
  // off still shows the payload, and redaction with access granted shows it too.
  for (const Case& c : {
           Case{"fam=pg-exp&b=0&exp=1", false, false, true, "... secret", ""},
           Case{"fam=pg-exp&b=0&rexpand=T", false, false, true, "... secret", ""},
           Case{"fam=pg-exp&b=0&exp=true&rexpand=false", false, false, false, "", ""},
           Case{"fam=pg-exp&b=0&exp=1&show_sensitive=0", false, false, true, "<em>[redacted]</em>",
                "the show_sensitive request parameter is set to 0"},
           Case{"fam=pg-exp&b=0&exp=1", true, false, true, "... secret", ""},
           Case{"fam=pg-exp&b=0&exp=1", true, true, true, "<em>[redacted]</em>", "label debugging refused"},
           Case{"fam=pg-exp&b=0&exp=1", false, true, true, "... secret", ""},
       }) {
    SCOPED_TRACE(core::Sprintf("%s redact=%t refuse=%t", c.query, c.redact, c.refuse));
    setRedactSensitiveData(c.redact);
    // SetLabelACL hands back the access check it replaces. That one is put back right after the
    // request, since `refusing` lives on this stack frame and the next case may need the normal
    // answer.
    aclreg::LabelACLInterface* previous = c.refuse ? &aclreg::SetLabelACL(refusing) : nullptr;
    const std::string page = Get(c.query).body;
    if (previous != nullptr) aclreg::SetLabelACL(*previous);
    setRedactSensitiveData(false);
    EXPECT_EQ(Count(page, "<tr class=\"first\">"), 1u);
    EXPECT_EQ(Has(page, "<table id=\"reqs\" class=\"expanded\">"), c.events);
    EXPECT_EQ(Has(page, "<td>... hello &lt;b&gt;</td>"), c.events) << page;
    EXPECT_EQ(Has(page, "<td>... <i>rich</i></td>"), c.events);
    EXPECT_EQ(Has(page, "<td class=\"elapsed\"> .   123</td>"), c.events);
    if (*c.secret != '\0') {
      EXPECT_TRUE(Has(page, core::Sprintf("<td>%s</td>", c.secret)));
    }
    // Looks at the whole page and not just the cell, so a redacted or summary page may not contain
    // the payload's text anywhere.
    EXPECT_EQ(Has(page, "secret"), Has(c.secret, "secret"));
    // With an empty notice the pattern ends in "<br>.</p>", which no warning produces, so the
    // expected result is false.
    EXPECT_EQ(Has(page, core::Sprintf("RPC payloads will not be shown:<br>%s.</p>", c.notice)), *c.notice != '\0');
  }
}

TEST_F(Page, Titles) {
  // The link carries the start time in the display zone. -28800 seconds is eight hours behind UTC,
  // so 22:13:20 UTC appears as 14:13:20, with the colons encoded as %3A.
  setDisplayZone(Zone{"UTC-8", false, -28800});
  struct Title final : HTMLProducer {
    std::string HTML() const override { return " <i>lazy</i>"; }
  };
  // Has trace and span IDs but is still running, and its title below is plain text and not a link.
  // The lazy title's HTML is appended unescaped after the escaped method name.
  Trace* active = Run("pg-title", "a<b", milliseconds(-1), 5, 6);
  active->SetLazyTitle(std::make_shared<Title>());
  Trace* untraced = Run("pg-title", "u&v", milliseconds(20));
  // 1500 ms becomes rpc_duration=1.500000, and both IDs are padded to 16 hex digits.
  Trace* traced = Run("pg-title", "T<x>", milliseconds(1500), 0xabc, 0xdef);
  const std::string link = "<a href=\"https://trace-viewer.example/trace?host=" + Host() +
                           "&trace_id=0x0000000000000abc&id=0x0000000000000def&start=2023-11-14_14%3A13%3A20"
                           "&rpc_duration=1.500000\">T&lt;x&gt;</a>";
  EXPECT_EQ(Rec(active)->HTMLTitle(), "a&lt;b <i>lazy</i>");
  EXPECT_EQ(Rec(untraced)->HTMLTitle(), "u&amp;v");
  EXPECT_EQ(Rec(traced)->HTMLTitle(), link);
  // Goes back to the local zone so that later tests do not format times with the fixed offset.
  setDisplayZone(Zone{"Local", true, 0});
  active->Finish();
}

TEST(Link, KeepsParametersAndChecksKeys) {
  args a;
  a.Family = "a b&c";
  a.Bucket = -1;
  a.Expanded = true;
  a.Dravel = true;
  a.Active = true;
  a.SpanID = 9;
  // Keys come out in alphabetical order. rtraced is left out although Dravel is set, because
  // bucket -1 selects active traces, and the span ID is never carried into a link.
  EXPECT_EQ(a.url(), "/requestz?b=-1&exp=1&fam=a+b%26c");
  struct Case {
    std::vector<linkArg> kv;
    const char* want;
  };
  // Arguments are key and value pairs that override the fields, and the older key names set the
  // same ones. Moving to b=2 brings rtraced=1 back. False flags are dropped, but b=0 is written
  // out since it names a bucket. A last key without a value is ignored, so the fourth case keeps
  // b=-1. An unknown key or a value of the wrong type gives an error and no link.
  for (const Case& c : {
           Case{{}, "/requestz?b=-1&exp=1&fam=a+b%26c"},
           Case{{"b", int64_t{2}}, "/requestz?b=2&exp=1&fam=a+b%26c&rtraced=1"},
           Case{{"rtype", int64_t{4}, "rexpand", false, "rfamily", "F"}, "/requestz?b=4&fam=F&rtraced=1"},
           Case{{"num", int64_t{-1}, "rtraced", false, "b"}, "/requestz?b=-1&exp=1&fam=a+b%26c&num=-1"},
           Case{{"exp", false, "fam", "x", "b", int64_t{0}}, "/requestz?b=0&fam=x&rtraced=1"},
           Case{{"zz", int64_t{1}}, "unknown Link key zz"},
           Case{{int64_t{5}, int64_t{1}}, "unknown Link key 5"},
           Case{{"b", "3"}, "wrong type of value \"3\" for Link key \"b\""},
           Case{{"exp", int64_t{1}}, "wrong type of value \"1\" for Link key \"exp\""},
           Case{{"fam", true}, "wrong type of value \"true\" for Link key \"fam\""},
       }) {
    core::Result<std::string> got = a.Link(c.kv);
    // The want column holds either the link or the error message, so one comparison covers both
    // outcomes.
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want);
  }
}

TEST(Parameters, Forms) {
  struct Case {
    const char* query;
    bool ok;
    std::string fam;
    int64_t bucket;
    bool exp, traced;
    int64_t num;
    uint64_t span;
  };
  // An empty fam or b falls back to the older name, but num=x is not empty, so it hides rnum=5 and
  // leaves 0. For the flags, a readable rexpand wins over exp and an unreadable one is ignored. A
  // valid rid is enough by itself, even beside a bad b. Fields that were read stay set when the
  // result is false, as with b=3 and no family.
  for (const Case& c : {
           Case{"", false, "", 0, false, false, 0, 0},
           Case{"fam=F", false, "F", 0, false, false, 0, 0},
           Case{"fam=F&b=-2", false, "F", 0, false, false, 0, 0},
           Case{"fam=F&b=x", false, "F", 0, false, false, 0, 0},
           Case{"b=3", false, "", 3, false, false, 0, 0},
           Case{"fam=F&b=-1", true, "F", -1, false, false, 0, 0},
           Case{"rfamily=F&rtype=%2B3&rtraced=True", true, "F", 3, false, true, 0, 0},
           Case{"fam=&rfamily=G&b=&rtype=2&num=x&rnum=5", true, "G", 2, false, false, 0, 0},
           Case{"fam=F&b=0&rnum=-7", true, "F", 0, false, false, -7, 0},
           Case{"rid=0x1f", true, "", 0, false, false, 0, 31},
           Case{"rid=31&b=bogus", true, "", 0, false, false, 0, 31},
           Case{"rid=0xffffffffffffffff", true, "", 0, false, false, 0, 18446744073709551615u},
           Case{"rid=0x10000000000000000", false, "", 0, false, false, 0, 0},
           Case{"rid=+5", false, "", 0, false, false, 0, 0},
           Case{"exp=1&rexpand=bogus", false, "", 0, true, false, 0, 0},
           Case{"exp=1&rexpand=F", false, "", 0, false, false, 0, 0},
           Case{"exp=yes&rtraced=0", false, "", 0, false, false, 0, 0},
           Case{"exp=TRUE", false, "", 0, true, false, 0, 0},
       }) {
    SCOPED_TRACE(c.query);
    args a;
    EXPECT_EQ(a.parse(help::Request{c.query, ""}), c.ok);
    EXPECT_EQ(a.Family, c.fam);
    EXPECT_EQ(a.Bucket, c.bucket);
    EXPECT_EQ(a.Expanded, c.exp);
    EXPECT_EQ(a.Dravel, c.traced);
    EXPECT_EQ(a.Num, c.num);
    EXPECT_EQ(a.SpanID, c.span);
  }
}

TEST(Elapsed, SubSecondValuesLineUp) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Below one second the leading zero and the zeros before the first significant digit become
  // spaces, so 0.000123 is shown as " .   123" and the columns keep their width. From one second
  // on, all digits stay.
  for (const Case& c : {Case{std::chrono::microseconds(123), " .   123"}, Case{milliseconds(250), " .250000"},
                        Case{std::chrono::nanoseconds(0), " .      "}, Case{milliseconds(1500), "1.500000"},
                        Case{std::chrono::microseconds(12'000'001), "12.000001"}}) {
    EXPECT_EQ(elapsed(c.d), c.want);
  }
  EXPECT_EQ(lookupBucket("no such family", 0, false), nullptr);
}

TEST(PageStress, TracesComeAndGoWhilePagesRender) {
  // Runs without the Page fixture, so it does the same set-up itself and sets sampling back at the
  // end.
  logging::InitLog();
  InitRequestz();
  SampleTraces() = false;
  // Creates both families before any thread starts, so the first StatusTableHTML call of a reader
  // already finds a name to match.
  for (const char* fam : {"pg-stress-a", "pg-stress-b"}) New(fam, "m")->Finish();
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers, readers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < 200; ++i) {
        Trace* t = New(w % 2 ? "pg-stress-a" : "pg-stress-b", "m");
        // Only writer 0 sets a trace ID. The span IDs of the writers do not overlap: 100 to 299,
        // 1100 to 1299 and 2100 to 2299. The rid=1150 query therefore names writer 1's trace with
        // i = 50, which may or may not exist when a reader asks.
        t->SetDravelInfo(w == 0 ? 1 : 0, static_cast<uint64_t>(w * 1000 + i + 100));
        t->LazyLog(std::make_shared<Text>("x"), i % 2 == 0);
        for (int k = 0; k < 12; ++k) t->Printf("%d", k);
        if (i % 3 == 0) t->SetError();
        t->Finish();
      }
    });
  }
  const char* queries[] = {"fam=pg-stress-a&b=8&exp=1", "fam=pg-stress-b&b=-1&exp=1", "rid=1150&exp=1",
                           "fam=pg-stress-a&b=0&rtraced=1&exp=1", "fam=pg-stress-b&b=11"};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&stop, &queries, r] {
      // Each reader starts at a different query and then cycles through all five, so the readers
      // tend to render different views at the same time.
      size_t i = static_cast<size_t>(r);
      while (!stop.load()) {
        const char* q = queries[i++ % std::size(queries)];
        help::Request req{q, ""};
        requestzData d = newData(&req);
        std::vector<uint32_t> gens;
        // The bits above the low 16 of the reference word identify the current use of the trace
        // object. They are noted before rendering and compared afterwards, while `d` still holds
        // its references.
        for (trace* t : d.Traces.items()) gens.push_back(t->refs.Word() >> 16);
        std::string out;
        EXPECT_TRUE(render(out, d, "").ok());
        for (size_t k = 0; k < gens.size(); ++k) {
          EXPECT_EQ(d.Traces.items()[k]->refs.Word() >> 16, gens[k]);  // not recycled while held
        }
        // Must come after the comparison, because once the references are given up the trace
        // objects may be reused by a writer.
        d.release();
        EXPECT_TRUE(Has(Get(q).body, "</html>"));
        EXPECT_TRUE(Has(StatusTableHTML(), "pg-stress-"));
      }
    });
  }
  // The order matters: readers loop until `stop` is set, so joining them first would never return,
  // and setting `stop` before the writers finish would end the overlap early. Every thread is
  // joined before the locals captured by reference go away.
  for (auto& th : writers) th.join();
  stop = true;
  for (auto& th : readers) th.join();
  SampleTraces() = true;
}

}  // namespace
}  // namespace requestz
