// The /requestz page: its parameters and links, the page data, the templates
// and their rendering, trace titles and the family table for other pages.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>

#include "base/help/handler_table.h"
#include "base/help/lazy_template.h"
#include "base/help/trace_table_style.h"
#include "net/rpc/aclreg/label_acl.h"
#include "stats/requestz/internal.h"
#include "webutil/safehtml/escape.h"

namespace requestz {
namespace {

// Turns a request into the /requestz page and gives other pages the bare family table. Handler
// calls newData, which parses the parameters into args, copies the family table and collects trace
// records or a latency histogram; render converts the result to template values through pageValue
// and executes the template. Links between views come from args::Link, which applies changes to a
// copy of the current parameters. Listed records hold references, so release() must come after
// render. newData walks the families under the completed-families read lock and reads a latency
// series under its family's LatencyMu.
constexpr std::string_view kPageHead = R"({{define "Prolog"}}<html>
<head>
<title>requestz</title>
<style type="text/css">
body {
  font-family: sans-serif;
}
table#tr-status td.family {
  padding-right: 2em;
}
table#tr-status td.active {
  padding-right: 1em;
}
table#tr-status td.latency-first {
  padding-left: 1em;
}
table#tr-status td.empty {
  color: #aaa;
}
)";

// Continues inside the style element that the first half leaves open, so text joined between the
// halves has to be style rules. Optional parts are ranges over lists of zero or one element. The
// last line runs the four parts in page order, while render can also run StatusTable by itself.
// The minute, hour and total links use the bucket numbers just past the real ones: 9, 10 and 11
// for nine buckets.
constexpr std::string_view kPageBody = R"(p.footer {
  font-size: smaller;
  margin-top: 5em;
}
.warning {
  color: red;
}
</style>
</head>
<body>
<h1>requestz</h1>
{{end}}{{define "StatusTable"}}<table id="tr-status">
{{range .Families}}<tr>
<td class="family">{{.Name}}</td>
<td class="{{.ActiveClass}}">{{range .ActiveLink}}<a href="{{.}}">{{end}}[{{.Active}} active]{{range .ActiveLink}}</a>{{end}}</td>
{{range .Buckets}}<td class="{{.Class}}">{{range .Link}}<a href="{{.}}">{{end}}[{{.Cond}}]{{range .Link}}</a>{{end}}</td>
{{end}}<td class="latency-first"><a href="/requestz?fam={{.Name}}&b={{.NumBuckets}}">[minute]</a></td>
<td><a href="/requestz?fam={{.Name}}&b={{add .NumBuckets "1"}}">[hour]</a></td>
<td><a href="/requestz?fam={{.Name}}&b={{add .NumBuckets "2"}}">[total]</a></td>
</tr>
{{end}}</table>
{{end}}{{define "Notice"}}{{range .Notice}}<hr>
<p class="warning">RPC payloads will not be shown:<br>{{.}}.</p>
{{end}}{{end}}{{define "Epilog"}}{{range .Listing}}<hr>
<h3>Family: {{.Family}}</h3>
{{range .Modes}}{{range .Link}}<a href="{{.}}">{{end}}{{.Name}}{{range .Link}}</a>{{end}}
{{end}}{{range .Showing}}<p><em>Showing <b>{{.N}}</b> of <b>{{.Total}}</b> traces. <a href="{{.ShowAll}}">show all</a></em></p>
{{end}}<table id="reqs" class="{{.TableClass}}">
<caption>{{.Caption}} Requests</caption>
<tr><th>When</th><th>Elapsed&nbsp;(s)</th><th>Type</th></tr>
{{range .Traces}}<tr class="first">
<td class="when">{{.When}}</td>
<td class="elapsed">{{.ElapsedTime}}</td>
<td>{{.Title}}</td>
</tr>
{{range .Events}}<tr>
<td class="when">{{.When}}</td>
<td class="elapsed">{{elapsed .Elapsed}}</td>
<td>{{range .Shown}}... {{resolveHTML .}}{{end}}{{range .Redacted}}<em>[redacted]</em>{{end}}</td>
</tr>
{{end}}{{end}}</table>
{{end}}{{range .NotFound}}<hr>
<h3>No trace found with id {{.}}</h3>
{{end}}{{range .Latency}}<h3>Latency (&micro;s) of {{.Family}} over {{.Window}}</h3>
{{.Histogram}}
{{end}}<hr>
<p class="footer"><i>See <a href="/logz">logz</a> for traces of long-running objects such as RPC connections.</i></p>
</body>
</html>
{{end}}{{template "Prolog" .}}{{template "StatusTable" .}}{{template "Notice" .}}{{template "Epilog" .}})";

constexpr std::string_view kTitleTemplate =
    "<a href=\"{{.Viewer}}/trace?host={{.Host}}&trace_id={{.TraceID}}&id={{.SpanID}}&start={{.Start}}"
    "&rpc_duration={{.Elapsed}}\">{{.Method}}</a>{{.LazyTitle}}";

constexpr std::string_view kTitleError = "error in velmor3/stats/request/go/requestz/requestz.(*trace).HTMLTitle()";

core::Result<int64_t> intValue(const safehtml::Value& v) {
  const std::string text = v.Text();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return core::Errorf("%q is not an integer", text);
  }
  return n;
}

// The names must match those the page text calls. Integer arguments are read through their text,
// so the quoted "1" in the page works in add: 9 and "1" give 10.
safehtml::FuncMap pageFuncs() {
  using safehtml::Value;
  return {
      {"elapsed",
       [](std::span<const Value> a) -> core::Result<Value> {
         if (a.size() != 1) return core::New("elapsed takes one duration");
         core::Result<int64_t> d = intValue(a[0]);
         if (!d.ok()) return d.error();
         return Value(elapsed(std::chrono::nanoseconds(*d)));
       }},
      {"add",
       [](std::span<const Value> a) -> core::Result<Value> {
         if (a.size() != 2) return core::New("add takes two integers");
         core::Result<int64_t> x = intValue(a[0]);
         if (!x.ok()) return x.error();
         core::Result<int64_t> y = intValue(a[1]);
         if (!y.ok()) return y.error();
         return Value(*x + *y);
       }},
      // Safe markup stays markup; anything else prints escaped as text.
      {"resolveHTML",
       [](std::span<const Value> a) -> core::Result<Value> {
         if (a.size() != 1) return core::New("resolveHTML takes one payload");
         if (a[0].AsHTML() != nullptr) return a[0];
         return Value(a[0].Text());
       }},
  };
}

// "1", "t", "T", "TRUE", "true", "True" and their false forms.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// An optionally signed decimal number.
std::optional<int64_t> parseInt(std::string_view s) {
  // from_chars does not accept a leading plus, so one is dropped here: "+5" gives 5. A second
  // plus, empty text, trailing characters or overflow give no value.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// "0x" and hexadecimal digits, or decimal digits.
std::optional<uint64_t> parseSpanID(std::string_view s) {
  int base = 10;
  // Without the prefix the digits are decimal: "0x1f" gives 31, but "1f" stops at the f and is
  // refused.
  if (s.starts_with("0x")) {
    s.remove_prefix(2);
    base = 16;
  }
  if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// The first non-empty value of the keys.
std::string firstValue(const help::Request& req, std::string_view a, std::string_view b = {}) {
  // An empty value counts as absent, so "fam=&rfamily=x" gives x. An empty result means that
  // neither key had text, which parseInt turns into no value.
  for (std::string_view key : {a, b}) {
    if (key.empty()) continue;
    std::optional<std::string> v = req.FormValue(key);
    if (v && !v->empty()) return *v;
  }
  return "";
}

// Form encoding of one key or value.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // isalnum needs an unsigned char value, as bytes above 127 may be negative in a char, and the
    // shift below needs it to stay within the 16 digits. "a b&c" becomes "a+b%26c".
    const auto u = static_cast<unsigned char>(ch);
    if (std::isalnum(u) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(ch);
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

std::string argText(const linkArg& a) {
  if (const auto* s = std::get_if<std::string>(&a)) return *s;
  if (const auto* n = std::get_if<int64_t>(&a)) return std::to_string(*n);
  return std::get<bool>(a) ? "true" : "false";
}

template <typename T>
core::Error setFrom(T& field, const std::string& key, const linkArg& v) {
  // The value must hold exactly the field's type; nothing is converted, and on a mismatch the
  // field keeps what it had.
  const T* got = std::get_if<T>(&v);
  if (got == nullptr) return core::Errorf("wrong type of value %q for Link key %q", argText(v), key);
  field = *got;
  return {};
}

// The time in the display zone: 2026-12-12_01:22:09.
std::string zoneTime(core::Time t) {
  const Zone& z = DisplayZone();
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round up to the next second; stepping back gives the second that contains t.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  if (z.local) {
    localtime_r(&secs, &tm);
  } else {
    // Shifting the seconds and reading them as UTC yields the fixed-offset time: with an offset of
    // -28800, 09:22:09 UTC prints as 01:22:09.
    secs += z.offset_seconds;
    gmtime_r(&secs, &tm);
  }
  return core::Sprintf("%04d-%02d-%02d_%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

safehtml::Value payloadValue(const PayloadPtr& p) {
  if (p == nullptr) return safehtml::Value("");
  // A payload that produces HTML passes as markup, which resolveHTML leaves as it is, so its
  // HTML() has to return safe markup. Other payloads pass as text and are escaped.
  if (const auto* h = dynamic_cast<const HTMLProducer*>(p.get())) return safehtml::Value(safehtml::HTML{h->HTML()});
  return safehtml::Value(p->String());
}

// Zero or one element: the templates show a part once per element.
safehtml::List oneIf(bool present, safehtml::Value v) {
  if (!present) return {};
  return safehtml::List{std::move(v)};
}

core::Result<safehtml::List> familyRows(const requestzData& d) {
  safehtml::List rows;
  for (const renderFamily& f : d.Families) {
    auto it = d.ActiveTraceCount.find(f.Name);
    const int active = it == d.ActiveTraceCount.end() ? 0 : it->second;
    safehtml::List activeLink;
    if (active != 0) {
      // Bucket -1 selects the active traces. The link starts from the current parameters, so a
      // choice such as the expanded view carries over to another family.
      core::Result<std::string> link = d.Args.Link(std::vector<linkArg>{"fam", f.Name, "b", int64_t{-1}});
      if (!link.ok()) return link.error();
      activeLink.push_back(*link);
    }
    safehtml::List buckets;
    for (size_t i = 0; i < f.Buckets.size(); ++i) {
      const renderBucket& b = f.Buckets[i];
      safehtml::List link;
      if (!b.Empty) {
        core::Result<std::string> l =
            d.Args.Link(std::vector<linkArg>{"fam", f.Name, "b", static_cast<int64_t>(i)});
        if (!l.ok()) return l.error();
        link.push_back(*l);
      }
      buckets.push_back(safehtml::Record{
          {"Class", b.Empty ? "empty" : ""}, {"Cond", b.Cond.String()}, {"Link", std::move(link)}});
    }
    rows.push_back(safehtml::Record{{"Name", f.Name},
                                    {"Active", active},
                                    {"ActiveClass", active == 0 ? "active empty" : "active"},
                                    {"ActiveLink", std::move(activeLink)},
                                    {"Buckets", std::move(buckets)},
                                    {"NumBuckets", static_cast<int64_t>(f.Buckets.size())}});
  }
  return rows;
}

safehtml::List eventRows(trace& t, bool showSensitive) {
  safehtml::List rows;
  for (const Event& e : t.Events()) {
    const bool shown = showSensitive || !e.Sensitive;
    // Elapsed is passed as a nanosecond count, since the template hands it to the elapsed
    // function, which reads an integer. A hidden event keeps its times and gets the redaction mark
    // in place of its text.
    rows.push_back(safehtml::Record{{"When", e.WhenString()},
                                    {"Elapsed", static_cast<int64_t>(e.Elapsed.count())},
                                    {"Shown", oneIf(shown, payloadValue(e.What))},
                                    {"Redacted", oneIf(!shown, true)}});
  }
  return rows;
}

core::Result<safehtml::Value> listing(requestzData& d) {
  const args& a = d.Args;
  struct mode {
    const char* name;
    bool exp, traced;
  };
  safehtml::List modes;
  for (const mode& m : {mode{"[Normal/Summary]", false, false}, mode{"[Normal/Expanded]", true, false},
                        mode{"[Dravel/Summary]", false, true}, mode{"[Dravel/Expanded]", true, true}}) {
    // Active traces have no traced view: newData does not consult Dravel for them and url() leaves
    // rtraced out, so both Dravel modes are skipped.
    if (a.Active && m.traced) continue;
    safehtml::List link;
    if (m.exp != a.Expanded || m.traced != a.Dravel) {
      core::Result<std::string> l = a.Link(std::vector<linkArg>{"exp", m.exp, "rtraced", m.traced});
      if (!l.ok()) return l.error();
      link.push_back(*l);
    }
    modes.push_back(safehtml::Record{{"Name", m.name}, {"Link", std::move(link)}});
  }
  safehtml::List showing;
  // Total is nonzero only when newData listed fewer active traces than it counted. The link asks
  // for the full list with num set to -1.
  if (d.Total != 0) {
    core::Result<std::string> all = a.Link(std::vector<linkArg>{"num", int64_t{-1}});
    if (!all.ok()) return all.error();
    showing.push_back(safehtml::Record{
        {"N", static_cast<int64_t>(d.Traces.items().size())}, {"Total", d.Total}, {"ShowAll", *all}});
  }
  safehtml::List traces;
  // HTMLTitle returns finished markup, so it is wrapped as HTML; as a plain string it would be
  // escaped a second time. Event rows are built just for the expanded view.
  for (trace* t : d.Traces.items()) {
    traces.push_back(safehtml::Record{{"When", t->When()},
                                      {"ElapsedTime", t->ElapsedTime()},
                                      {"Title", safehtml::HTML{t->HTMLTitle()}},
                                      {"Events", a.Expanded ? eventRows(*t, d.ShowSensitive) : safehtml::List{}}});
  }
  return safehtml::Value(safehtml::Record{{"Family", a.Family},
                                          {"Modes", std::move(modes)},
                                          {"Showing", std::move(showing)},
                                          {"TableClass", a.Expanded ? "expanded" : ""},
                                          {"Caption", a.Active ? "Active" : "Completed"},
                                          {"Traces", std::move(traces)}});
}

// What the templates read of the page data.
core::Result<safehtml::Value> pageValue(requestzData& d) {
  core::Result<safehtml::List> families = familyRows(d);
  if (!families.ok()) return families.error();
  const bool listed = !d.Traces.items().empty();
  safehtml::List list;
  if (listed) {
    core::Result<safehtml::Value> l = listing(d);
    if (!l.ok()) return l.error();
    list.push_back(std::move(*l));
  }
  safehtml::Record latency{
      {"Family", d.Args.Family}, {"Window", d.HistogramWindow}, {"Histogram", safehtml::HTML{d.Histogram}}};
  return safehtml::Value(safehtml::Record{
      {"Families", std::move(*families)},
      {"Notice", oneIf(!d.ShowSensitive, d.RedactReason)},
      {"Listing", std::move(list)},
      {"NotFound", oneIf(!listed && d.Args.SpanID != 0, core::Sprintf("%016x", d.Args.SpanID))},
      {"Latency", oneIf(!d.Histogram.empty(), std::move(latency))},
  });
}

}  // namespace

namespace internal {
help::TemplateAccessor& PageTemplate() {
  static auto* holder = new help::TemplateAccessor(
      help::InternalTemplate([] {
        return safehtml::Template::Parse("requestz", help::WithTraceTableStyle(kPageHead, kPageBody), pageFuncs());
      }));
  return *holder;
}
help::TemplateAccessor& TitleTemplate() {
  static auto* holder = new help::TemplateAccessor(
      help::InternalTemplate([] { return safehtml::Template::Parse("title", kTitleTemplate); }));
  return *holder;
}
}  // namespace internal

std::string elapsed(std::chrono::nanoseconds d) {
  // Digits are blanked, not removed, so the width stays and the column lines up: 12.345 ms is
  // first "0.012345" and becomes " . 12345". From one second up the text is left whole, so 1.5 s
  // prints as "1.500000".
  std::string s = core::Sprintf("%.6f", static_cast<double>(d.count()) / 1e9);
  if (d < std::chrono::seconds(1)) {
    const size_t dot = s.find('.');
    if (dot != std::string::npos) {
      std::fill(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(dot), ' ');
      for (size_t i = dot + 1; i < s.size() && s[i] == '0'; ++i) s[i] = ' ';
    }
  }
  return s;
}

bool args::parse(const help::Request& req) {
  if (std::optional<std::string> rid = req.FormValue("rid")) {
    if (std::optional<uint64_t> id = parseSpanID(*rid)) SpanID = *id;
  }
  const std::string fam = firstValue(req, "fam", "rfamily");
  const std::optional<int64_t> bucket = parseInt(firstValue(req, "b", "rtype"));
  for (std::string_view key : {"exp", "rexpand"}) {
    if (std::optional<std::string> v = req.FormValue(key)) {
      if (std::optional<bool> b = parseBool(*v)) Expanded = *b;
    }
  }
  if (std::optional<std::string> v = req.FormValue("rtraced")) {
    if (std::optional<bool> b = parseBool(*v)) Dravel = *b;
  }
  if (std::optional<int64_t> n = parseInt(firstValue(req, "num", "rnum"))) Num = *n;
  // -1 is valid, as it selects active traces. A lower or missing number counts as not given, and
  // the result then depends on the span identifier alone.
  const bool bucketGiven = bucket && *bucket >= -1;
  if (!fam.empty()) Family = fam;
  if (bucketGiven) Bucket = *bucket;
  return SpanID != 0 || (!fam.empty() && bucketGiven);
}

// b and fam are written in any case, the rest just when they differ from their defaults. The span
// identifier is not carried, so links on a span's page lead to its family. Family "a b", bucket 2
// and expanded give "/requestz?b=2&exp=1&fam=a+b".
std::string args::url() const {
  std::string q = "b=" + std::to_string(Bucket);
  if (Expanded) q += "&exp=1";
  q += "&fam=" + queryEscape(Family);
  if (Num != 0) q += "&num=" + std::to_string(Num);
  if (Dravel && Bucket >= 0) q += "&rtraced=1";
  return "/requestz?" + q;
}

core::Result<std::string> args::Link(std::span<const linkArg> kv) const {
  // Changes go to a copy, so the page's own parameters stay intact for the next link. The first
  // bad pair ends the call with its error, and a last key without a value is ignored.
  args a = *this;
  for (size_t i = 0; i + 1 < kv.size(); i += 2) {
    const std::string key = argText(kv[i]);
    const linkArg& v = kv[i + 1];
    core::Error err;
    if (!std::holds_alternative<std::string>(kv[i])) {
      err = core::New("unknown Link key " + key);
    } else if (key == "b" || key == "rtype") {
      err = setFrom(a.Bucket, key, v);
    } else if (key == "exp" || key == "rexpand") {
      err = setFrom(a.Expanded, key, v);
    } else if (key == "fam" || key == "rfamily") {
      err = setFrom(a.Family, key, v);
    } else if (key == "num") {
      err = setFrom(a.Num, key, v);
    } else if (key == "rtraced") {
      err = setFrom(a.Dravel, key, v);
    } else {
      err = core::New("unknown Link key " + key);
    }
    if (err) return err;
  }
  return a.url();
}

traceBucket* lookupBucket(const std::string& name, int64_t index, bool traced) {
  family* f = getFamily(name);
  // Numbers outside 0 to 8 give null, as -1 and the latency windows 9 to 11 have no bucket. The
  // indexing below is unchecked, so both vectors must hold kNumBuckets entries.
  if (f == nullptr || index < 0 || index >= kNumBuckets) return nullptr;
  return (traced ? f->TracedBuckets : f->Buckets)[static_cast<size_t>(index)].get();
}

std::string trace::HTMLTitle() {
  std::shared_ptr<const HTMLProducer> lazy;
  std::string method, who;
  core::Time start;
  uint64_t tid = 0, sid = 0;
  std::chrono::nanoseconds took{};
  {
    // Fields are copied under the lock and formatted after it is dropped, so the lazy title's
    // HTML() does not run with mu held. The copied pointer keeps that title alive meanwhile.
    std::lock_guard lock(mu);
    who = core::Sprintf("{id:%d Family:%s Method:%s}", id, Family, Method);
    lazy = LazyTitle;
    method = Method;
    start = Start;
    tid = traceID;
    sid = spanID;
    took = Elapsed;
  }
  const std::string title = lazy ? lazy->HTML() : "";
  // Without a positive elapsed time or a trace identifier there is nothing to link to. The method
  // is escaped here, while the lazy title is already markup and is appended as it stands.
  if (took.count() <= 0 || tid == 0) {
    std::string out;
    safehtml::internal::EscapeHtml(out, method);
    return out + title;
  }
  safehtml::Record rec{{"Method", method},
                       {"Host", Host()},
                       {"Start", zoneTime(start)},
                       {"TraceID", core::Sprintf("0x%016x", tid)},
                       {"SpanID", core::Sprintf("0x%016x", sid)},
                       {"Elapsed", core::Sprintf("%0.6f", static_cast<double>(took.count()) / 1e9)},
                       {"LazyTitle", safehtml::HTML{title}},
                       {"Viewer", std::string(kTraceViewerRoot)}};
  std::string out;
  if (core::Error err = internal::TitleTemplate()()->Execute(out, safehtml::Value(std::move(rec)))) {
    std::fprintf(stderr, "%s\n",
                 core::Sprintf("requestz: Failed executing HTML Title template for trace %v : %v", who, err).c_str());
    out.clear();
    safehtml::internal::EscapeHtml(out, kTitleError);
  }
  return out;
}

requestzData newData(const help::Request* req) {
  requestzData d;
  if (req != nullptr) {
    if (RedactSensitiveData()) {
      if (core::Error err = aclreg::LabelACL().CheckAccessHTTP(*req, "debugging")) {
        d.ShowSensitive = false;
        d.RedactReason = err.Message();
      }
    }
    // Placed after the access check, so the parameter can hide payloads from a reader who has
    // access but cannot reveal them to one who has not. Its reason replaces the earlier one.
    if (req->FormValue("show_sensitive") == "0") {
      d.ShowSensitive = false;
      d.RedactReason = "the show_sensitive request parameter is set to 0";
    }
  }
  {
    std::shared_lock lock(completedFamiliesMu());
    forEachFamilyLocked([&d](const std::string& name, family& f) {
      renderFamily rf{name, {}};
      for (auto& b : f.Buckets) rf.Buckets.push_back(renderBucket{b->empty(), b->condition()});
      d.Families.push_back(std::move(rf));
    });
  }
  std::sort(d.Families.begin(), d.Families.end(),
            [](const renderFamily& x, const renderFamily& y) { return x.Name < y.Name; });
  d.ActiveTraceCount = activeTraceCounts();
  if (req == nullptr || !d.Args.parse(*req)) return d;
  args& a = d.Args;
  if (a.SpanID != 0) {
    d.Traces = lookupSpan(a.SpanID);
    // Takes the family from the record, so that the listing's heading and links can name it when
    // the request gave just a span. Family is read under the record's own lock.
    if (!d.Traces.items().empty() && a.Family.empty()) {
      trace* t = d.Traces.items()[0];
      std::lock_guard lock(t->mu);
      a.Family = t->Family;
    }
  } else if (a.Bucket == -1) {
    a.Active = true;
    auto it = d.ActiveTraceCount.find(a.Family);
    const int n = it == d.ActiveTraceCount.end() ? 0 : it->second;
    // Clamping before the cast keeps a huge number huge: 2^32 + 5 becomes the largest int, not 5.
    // Numbers below -1 become -1.
    const int64_t num = std::clamp<int64_t>(a.Num, -1, std::numeric_limits<int>::max());
    d.Traces = getActiveTraces(a.Family, static_cast<int>(num));
    // If 10 traces come back and 40 were counted, Total becomes 40 and the page says "Showing 10
    // of 40". The count is approximate, so a list at least as long leaves Total at 0 and the line
    // out.
    if (d.Traces.items().size() < static_cast<size_t>(n)) d.Total = n;
  } else if (a.Bucket < kNumBuckets) {
    if (traceBucket* b = lookupBucket(a.Family, a.Bucket, a.Dravel)) d.Traces = b->copy();
  } else if (family* f = getFamily(a.Family)) {
    std::lock_guard lock(f->LatencyMu);
    std::unique_ptr<timeseries::Observable> window;
    if (a.Bucket == kNumBuckets) {
      window = f->Latency->Minute();
      d.HistogramWindow = "last minute";
    } else if (a.Bucket == kNumBuckets + 1) {
      window = f->Latency->Hour();
      d.HistogramWindow = "last hour";
    } else if (a.Bucket == kNumBuckets + 2) {
      // html() expands the histogram it draws, so it works on a copy and the total kept by the
      // series is left as it was.
      window = histogram::New();
      window->CopyFrom(f->Latency->Total());
      d.HistogramWindow = "all time";
    }
    // A bucket number above 11 leaves window null, and the cast of null is null too. Histogram
    // then stays empty and pageValue omits the latency section.
    if (auto* h = dynamic_cast<histogram*>(window.get())) d.Histogram = h->html();
  }
  // Active traces are listed with the longest running first, finished ones and a looked-up span
  // with the latest stop first.
  if (a.Active) {
    byIncreasingStartTime(d.Traces.items());
  } else {
    byDecreasingStopTime(d.Traces.items());
  }
  return d;
}

core::Error render(std::string& out, requestzData& d, std::string_view sub) {
  help::TemplatePtr tmpl = internal::PageTemplate()();
  // HTMLTitle, called while the values are built, takes a record's mu under this lock, so code
  // holding a record's mu must not wait for this lock. If building the values fails, nothing is
  // written to out. An empty sub runs the whole page.
  std::shared_lock lock(completedFamiliesMu());
  core::Result<safehtml::Value> v = pageValue(d);
  if (!v.ok()) return v.error();
  return sub.empty() ? tmpl->Execute(out, *v) : tmpl->ExecuteTemplate(out, sub, *v);
}

void Handler(help::Response& response, const help::Request& request) {
  response.headers["Content-Type"] = "text/html; charset=utf-8";
  requestzData d = newData(&request);
  if (core::Error err = render(response.body, d, "")) {
    std::fprintf(stderr, "%s\n", core::Sprintf("requestz: %v", err).c_str());
  }
  // References are dropped after rendering, also when it failed, because the page's values are
  // read from the records.
  d.release();
}

std::string StatusTableHTML() {
  // A null request means no access check, parameters or traces, so the table's links carry default
  // settings plus their family and bucket.
  requestzData d = newData(nullptr);
  std::string out;
  if (core::Error err = render(out, d, "StatusTable")) {
    std::fprintf(stderr, "%s\n", core::Sprintf("requestz: %v", err).c_str());
  }
  d.release();
  return out;
}

}  // namespace requestz
