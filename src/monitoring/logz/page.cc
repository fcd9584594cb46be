// The /logz page and the component's start-up registration.
#include <algorithm>

#include "base/flag/flag.h"
#include "base/flag/number_parse.h"
#include "base/help/handler_table.h"
#include "base/help/help.h"
#include "base/help/trace_table_style.h"
#include "base/log/log_init.h"
#include "core/component.h"
#include "monitoring/logz/trace.h"
#include "net/http/velmorhttp/velmorhttp.h"
#include "webutil/safehtml/template.h"

namespace logz {

// Builds the /logz page and registers it. HandleLogz counts the logs of each family per error age,
// picks out those of the chosen family and bucket, and turns both into nested records and lists
// that a template renders. Family locks are held only while logs are counted or selected; the
// selected logs are then kept alive by references until rendering is over. InitLogz ties the page,
// its help entry and the debug flag to the program's start.
void declareDebugFlag();

namespace {

// The template reads only the fields it prints; conditional parts are lists
// of zero or one element. It is the head, the shared trace table style and
// the body.
constexpr std::string_view kPageHead = R"(<html>
<head>
<title>logz</title>
<style type="text/css">
body {
  font-family: sans-serif;
}
table#req-status td.family {
  padding-right: 2em;
}
table#req-status td.active {
  padding-right: 1em;
}
table#req-status td.empty {
  color: #aaa;
}
)";

// The head breaks off inside the style element and this part closes it, so the shared style can be
// put between them. In a count cell, Link is walked twice, once for the opening and once for the
// closing tag, and an empty list leaves both out.
constexpr std::string_view kPageBody = R"(</style>
</head>
<body>

<h1>logz</h1>
<table id="req-status">
{{range .Counts}}
<tr>
<td class="family">{{.Family}}</td>
{{range .Cells}}
<td class="{{.Class}}">{{range .Link}}<a href="{{.}}">{{end}}[{{.Count}} {{.Label}}]{{range .Link}}</a>{{end}}</td>
{{end}}
</tr>
{{end}}
</table>
{{range .Selection}}
<hr />
<h3>Family: {{.Family}}</h3>
{{range .SummaryLink}}<a href="{{.}}">[Summary]</a>{{end}}{{range .SummaryText}}[Summary]{{end}}
{{range .ExpandedLink}}<a href="{{.}}">[Expanded]</a>{{end}}{{range .ExpandedText}}[Expanded]{{end}}
{{range .Table}}
<table id="reqs" class="{{.Class}}">
<tr class="first"><th>When</th><th>Elapsed</th><th></th></tr>
{{range .Traces}}
<tr class="first">
<td class="when">{{.When}}</td>
<td class="elapsed">{{.ElapsedTime}}</td>
<td>{{.Title}}</td>
</tr>
{{range .Details}}
<tr>
<td class="when"></td>
<td class="elapsed"></td>
<td><pre>{{trimSpace .Stack}}</pre></td>
</tr>
{{range .Events}}
<tr>
<td class="when">{{.When}}</td>
<td class="elapsed">{{elapsed .Elapsed}}</td>
<td>{{.Mark}}{{.What}}</td>
</tr>
{{end}}
{{end}}
{{end}}
</table>
{{end}}
{{end}}
</body>
</html>
)";

core::Result<int64_t> intArg(std::span<const safehtml::Value> args, size_t i) {
  // The index counts from 0 but the message from 1, so a missing first argument is reported as
  // argument 1.
  if (args.size() <= i) return core::Errorf("missing argument %d", static_cast<int64_t>(i + 1));
  const std::string text = args[i].Text();
  const auto [value, err] = flag::ParseDecimalInt(text, 64, "ParseInt");
  if (err) return err;
  return value;
}

// `text` without leading and trailing white space (blanks, tabs, line ends).
std::string trimSpace(const std::string& text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  // Without this return, text made only of white space would pass npos to substr, which throws.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

safehtml::FuncMap pageFuncs() {
  return {
      {"elapsed",
       [](std::span<const safehtml::Value> args) -> core::Result<safehtml::Value> {
         auto d = intArg(args, 0);
         if (!d.ok()) return d.error();
         return safehtml::Value(elapsed(core::Duration(*d)));
       }},
      {"timeSub",
       [](std::span<const safehtml::Value> args) -> core::Result<safehtml::Value> {
         auto a = intArg(args, 0);
         if (!a.ok()) return a.error();
         auto b = intArg(args, 1);
         if (!b.ok()) return b.error();
         // The result is the second argument minus the first: 100 and 250 give 150, so the earlier
         // time goes first.
         return safehtml::Value(*b - *a);
       }},
      {"trimSpace",
       [](std::span<const safehtml::Value> args) -> core::Result<safehtml::Value> {
         if (args.empty()) return core::Errorf("missing argument 1");
         return safehtml::Value(trimSpace(args[0].Text()));
       }},
  };
}

// Parsed when the page is first shown: a run that never shows it never pays
// for it.
const std::shared_ptr<const safehtml::Template>& pageTemplate() {
  // Allocated once and not deleted, so the returned reference stays valid for the rest of the run.
  // The template is fixed text, so a parse error is a programming mistake and ends the process.
  static const auto* page = [] {
    auto parsed = safehtml::Template::Parse("logz", help::WithTraceTableStyle(kPageHead, kPageBody), pageFuncs());
    if (!parsed.ok()) logging::Fatal("logz: ", parsed.error().Message());
    return new std::shared_ptr<const safehtml::Template>(*parsed);
  }();
  return *page;
}

// The count goes through the template as a plain integer, and the elapsed function there makes a
// Duration of it again, so both ends must use the same unit.
int64_t nanos(core::Duration d) { return d.count(); }

safehtml::Value eventRows(const trace& t) {
  safehtml::List rows;
  // The first event is measured from the start of the log and each later one from the event before
  // it: events 1 ms and 3 ms after the start show 1 ms and 2 ms. The date is shown or left out
  // against the same previous time.
  core::Time previous = t.Start;
  for (const event& e : t.Events()) {
    rows.push_back(safehtml::Record{
        {"When", e.WhenString(previous)},
        {"Elapsed", nanos(timeSub(previous, e.When()))},
        {"Mark", e.IsErr ? ".E. " : "... "},
        {"What", e.What},
    });
    previous = e.When();
  }
  return rows;
}

safehtml::Value traceRows(const std::vector<trace*>& traces, bool expanded) {
  safehtml::List rows;
  for (const trace* t : traces) {
    safehtml::List details;
    // Stacks and events are turned into rows only for the expanded view; the summary leaves
    // Details empty.
    if (expanded) details.push_back(safehtml::Record{{"Stack", t->Stack()}, {"Events", eventRows(*t)}});
    rows.push_back(safehtml::Record{
        {"When", t->When()}, {"ElapsedTime", t->ElapsedTime()}, {"Title", t->Title}, {"Details", details}});
  }
  return rows;
}

// The selected bucket index, or -1 when `fam` and `b` select nothing.
int selectedBucket(const std::optional<std::string>& fam, const std::optional<std::string>& b) {
  if (!fam || fam->empty() || !b || b->empty()) return -1;
  // Refuses signs and blanks before parsing, so "+0" and "-1" select nothing. A run of digits too
  // long for 64 bits passes here and is caught by the parse error below.
  if (!std::all_of(b->begin(), b->end(), [](char c) { return c >= '0' && c <= '9'; })) return -1;
  const auto [index, err] = flag::ParseDecimalInt(*b, 64, "Atoi");
  if (err || index < 0 || index >= static_cast<int64_t>(kBucketCount)) return -1;
  return static_cast<int>(index);
}

}  // namespace

void HandleLogz(help::Response& response, const help::Request& request) {
  // One instant serves both counting and selection, so a log does not change its bucket halfway
  // through the request because time has passed.
  const core::Time now = core::Now();
  const auto& bucketList = buckets();

  const std::optional<std::string> fam = request.FormValue("fam");
  const int b = selectedBucket(fam, request.FormValue("b"));
  bool expanded = false;
  if (const std::optional<std::string> exp = request.FormValue("exp")) {
    const auto [value, err] = flag::ParseBool(*exp);
    // A missing or unreadable exp value means the summary view and not an error.
    expanded = !err && value;
  }
  const std::string expSuffix = expanded ? "&exp=1" : "";

  safehtml::List counts;
  for (const std::string& name : familyNames()) {
    family* f = findFamily(name);
    int64_t count[kBucketCount] = {};
    // A name without a family keeps its row, with all counts at zero.
    if (f != nullptr) {
      std::lock_guard lock(f->mu);
      for (size_t i = 0; i < kBucketCount; ++i) {
        for (const trace* t : f->traces) count[i] += t->hasRecentError(now, bucketList[i].MaxErrAge) ? 1 : 0;
      }
    }
    safehtml::List cells;
    for (size_t i = 0; i < kBucketCount; ++i) {
      safehtml::List link;
      // The ampersands are written plainly here and come out escaped in the page. An empty bucket
      // gets no link.
      if (count[i] != 0) link.push_back(core::Sprintf("?fam=%s&b=%d%s", name, static_cast<int64_t>(i), expSuffix));
      const char* cls = i == 0 ? "active" : (count[i] == 0 ? "empty" : "");
      cells.push_back(safehtml::Record{
          {"Class", cls}, {"Link", link}, {"Count", count[i]}, {"Label", bucketList[i].String}});
    }
    counts.push_back(safehtml::Record{{"Family", name}, {"Cells", cells}});
  }

  std::vector<trace*> selected;
  safehtml::List selection;
  if (b >= 0) {
    if (family* f = findFamily(*fam)) {
      std::lock_guard lock(f->mu);
      for (trace* t : f->traces) {
        if (t->hasRecentError(now, bucketList[b].MaxErrAge)) {
          // The reference is taken while the family's lock is held. Taken later, a Finish in
          // between could release the record and let a new log reuse it before it is rendered.
          t->ref();
          selected.push_back(t);
        }
      }
    }
    // Newest first. Sorting and rendering happen after the lock is released, which the references
    // make possible, so a long page does not hold up the family.
    std::stable_sort(selected.begin(), selected.end(), [](const trace* x, const trace* y) { return x->Start > y->Start; });
    const std::string base = core::Sprintf("?fam=%s&b=%d", *fam, static_cast<int64_t>(b));
    safehtml::List table;
    if (!selected.empty()) {
      table.push_back(safehtml::Record{{"Class", expanded ? "expanded" : ""}, {"Traces", traceRows(selected, expanded)}});
    }
    // Added even when no log was found, so an unknown family or an empty bucket still shows its
    // heading. Of each link and text pair exactly one list is filled; the "x" only makes the
    // template print its fixed label once.
    selection.push_back(safehtml::Record{
        {"Family", *fam},
        {"SummaryLink", expanded ? safehtml::List{base} : safehtml::List{}},
        {"SummaryText", expanded ? safehtml::List{} : safehtml::List{"x"}},
        {"ExpandedLink", expanded ? safehtml::List{} : safehtml::List{base + "&exp=1"}},
        {"ExpandedText", expanded ? safehtml::List{"x"} : safehtml::List{}},
        {"Table", table},
    });
  }

  const safehtml::Value model(safehtml::Record{{"Counts", counts}, {"Selection", selection}});
  response.headers["Content-Type"] = "text/html; charset=utf-8";
  // A failure is logged without leaving the function, so the references below are still given
  // back.
  if (core::Error err = pageTemplate()->Execute(response.body, model)) {
    logging::Errorf("logz: Failed executing template: %v", err);
  }
  // Gives back the one reference taken for each selected log, and only after the template has run.
  // A log finished in the meantime can be released here.
  for (trace* t : selected) t->unref();
}

void InitLogz() {
  PRENDIX_COMPONENT_INIT("monitoring/logz") {
    // The components used below are initialized first, since the flag, the handler and the help
    // entry are added to tables that belong to them.
    flag::InitFlag();
    logging::InitLog();
    safehtml::InitSafehtml();
    help::InitHelp();
    velmorhttp::InitVelmorhttp();
    // Registration through HandleDebugging places the page behind the "debugging" access label
    // when label checks are enforced.
    velmorhttp::DefaultHandler().HandleDebugging("/logz", HandleLogz);
    help::Add("/logz", "prints traces for long-lived objects, like RPC and Dastrin clients.");
    declareDebugFlag();
  };
}

}  // namespace logz
