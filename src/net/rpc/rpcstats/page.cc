// The RPC statistics page: a table of the calls sent and one of the calls
// received, a row per service and per method, with the header and footer the
// channel pages share.
#include <algorithm>
#include <chrono>
#include <span>

#include "base/log/log.h"
#include "core/format.h"
#include "net/rpc/rpcstats/internal.h"
#include "stats/requestz/requestz.h"
#include "webutil/safehtml/template.h"

namespace rpcstats {
namespace {

// Renders the statistics page as three parts, header, tables and footer, each built as a string
// and handed to the output on its own. RenderStatsPage sorts the manager's keys, keeps those for a
// service or one of its methods, turns each snapshot into a row and passes the rows to a template
// whose cells are generated from kColumns and kLevels. The names generated there must match the
// record that rowValue builds and the functions in formatters(). The formatters run inside the
// template, so an error from one fails the tables but not the header or footer.
constexpr std::string_view kHeaderTemplate = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{{.Title}}</title>
<style>
h1 { background-color: #3f7c5f; color: white; text-align: center; }
h2 { background-color: #dcf6db; color: black; text-align: center; }
th.l1 { padding-left: 1em; }
th.l2 { }
td.value { padding-left: 0.5em; text-align: right; }
td.fvog { padding-left: 1.5em; } /* First Value Of Group */
tr:nth-child(odd) { background-color: #dcf6db; }
</style>
</head>
<body bgcolor="#ffffff">
<h1>{{.Title}}</h1>
{{if .Disabled}}<b><font color="red" size="+2">RPC instrumentation is disabled.</font></b>
{{end}})";

// Closes the body and html elements that the header opens, so it has to go out last.
constexpr std::string_view kFooterTemplate = R"(<h2>Specific channels</h2>
<p><a href="/rpcz/client">clients</a>, <a href="/rpcz/server">servers</a></p>
<p><a href="/gdebug/channelz/topchannels/">gRPC clients</a>, <a href="/gdebug/channelz/servers/">gRPC servers</a></p>
</body>
</html>
)";

// The eight columns of the statistics table: heading, formatter and the
// stem of the row's fields.
struct column {
  // The stem is joined to a level, so "Count" and "Minute" read the field CountMinute, which
  // rowValue must supply. The formatter must be a key of formatters() and suit the field's type:
  // "count" and "ms" take integers, "rate" a floating-point number.
  std::string_view heading, formatter, field;
};
constexpr column kColumns[] = {
    {"Count", "count", "Count"},           {"Avg latency (ms)", "ms", "AvgLatency"},
    {"Max latency (ms)", "ms", "MaxLatency"}, {"Rate (rpc/s)", "rate", "RpcRate"},
    {"Input (MiB/s)", "rate", "InputRate"}, {"Output (MiB/s)", "rate", "OutputRate"},
    {"RPC errors", "count", "RpcErrors"},  {"App errors", "count", "AppErrors"},
};
constexpr std::string_view kLevels[] = {"Minute", "Hour", "Total"};

std::string statsTemplateText() {
  std::string t = "{{.StatusTable}}\n{{range .StatGroups}}<h2>{{.Direction}}</h2>\n"
                  "<table frame=\"box\" cellspacing=\"0\" cellpadding=\"2\">\n"
                  "<tr bgcolor=\"#9fdcbf\"><th align=\"left\" rowspan=\"2\">Service</th>";
  for (const column& c : kColumns) t += core::Sprintf("<th class=\"l1\" colspan=\"3\">%s</th>", c.heading);
  t += "</tr>\n<tr bgcolor=\"#9fdcbf\">";
  // Makes 24 cells and none for the name, because the Service heading above spans both rows.
  for (size_t i = 0; i < std::size(kColumns); ++i) {
    t += "<th class=\"l2\">Min.</th><th class=\"l2\">Hr.</th><th class=\"l2\">Tot.</th>";
  }
  // A row gets exactly one name cell, since ServiceRow is true just when Method is empty. With
  // both or neither, the values would shift against their headings.
  t += "</tr>\n<tr bgcolor=\"#c2ffe2\"><td colspan=\"33\"><font size=\"-6\">&nbsp;</font></td></tr>\n"
       "{{range .Snapshots}}<tr bgcolor=\"#b0edd0\">"
       "{{if .ServiceRow}}<td><b><a href=\"{{.RequestzLink}}\">{{.Service}}</a></b></td>{{end}}"
       "{{if .Method}}<td style=\"padding-left: 1em\">{{.Method}}</td>{{end}}";
  for (const column& c : kColumns) {
    for (std::string_view level : kLevels) {
      t += core::Sprintf("<td class=\"%s\">{{%s .%s%s}}</td>", level == kLevels[0] ? "value fvog" : "value",
                         c.formatter, c.field, level);
    }
  }
  t += "</tr>\n{{end}}</table>\n{{end}}";
  return t;
}

core::Result<int64_t> intArg(std::string_view name, std::span<const safehtml::Value> args) {
  if (args.size() != 1 || args[0].AsInt() == nullptr) return core::Errorf("%s: want one integer", name);
  return *args[0].AsInt();
}

// An error returned from one of these ends the template's execution and reaches RenderStatsPage as
// its error.
safehtml::FuncMap formatters() {
  safehtml::FuncMap funcs;
  funcs["count"] = [](std::span<const safehtml::Value> args) -> core::Result<safehtml::Value> {
    core::Result<int64_t> n = intArg("count", args);
    if (!n.ok()) return n.error();
    return safehtml::Value(countFormatter(*n));
  };
  funcs["ms"] = [](std::span<const safehtml::Value> args) -> core::Result<safehtml::Value> {
    core::Result<int64_t> n = intArg("ms", args);
    if (!n.ok()) return n.error();
    return safehtml::Value(msFormatter(core::Duration(*n)));
  };
  funcs["rate"] = [](std::span<const safehtml::Value> args) -> core::Result<safehtml::Value> {
    if (args.size() != 1 || args[0].AsFloat() == nullptr) return core::Errorf("rate: want one number");
    // Looked up for each cell rather than when the template is parsed, so a replacement made later
    // still takes effect.
    core::Result<std::string> text = RateFormatterOp()(*args[0].AsFloat());
    if (!text.ok()) return text.error();
    return safehtml::Value(*text);
  };
  return funcs;
}

safehtml::Value rowValue(const statSnapshot& r) {
  auto ns = [](core::Duration d) { return safehtml::Value(static_cast<int64_t>(d.count())); };
  return safehtml::Value(safehtml::Record{
      {"Service", r.Service},
      {"Method", r.Method},
      {"ServiceRow", r.Method.empty()},
      {"RequestzLink", r.RequestzLink()},
      {"CountMinute", r.CountMinute},
      {"CountHour", r.CountHour},
      {"CountTotal", r.CountTotal},
      {"AvgLatencyMinute", ns(r.AvgLatencyMinute)},
      {"AvgLatencyHour", ns(r.AvgLatencyHour)},
      {"AvgLatencyTotal", ns(r.AvgLatencyTotal)},
      {"MaxLatencyMinute", ns(r.MaxLatencyMinute)},
      {"MaxLatencyHour", ns(r.MaxLatencyHour)},
      {"MaxLatencyTotal", ns(r.MaxLatencyTotal)},
      {"RpcRateMinute", r.RpcRateMinute},
      {"RpcRateHour", r.RpcRateHour},
      {"RpcRateTotal", r.RpcRateTotal},
      {"InputRateMinute", r.InputRateMinute},
      {"InputRateHour", r.InputRateHour},
      {"InputRateTotal", r.InputRateTotal},
      {"OutputRateMinute", r.OutputRateMinute},
      {"OutputRateHour", r.OutputRateHour},
      {"OutputRateTotal", r.OutputRateTotal},
      {"RpcErrorsMinute", r.RpcErrorsMinute},
      {"RpcErrorsHour", r.RpcErrorsHour},
      {"RpcErrorsTotal", r.RpcErrorsTotal},
      {"AppErrorsMinute", r.AppErrorsMinute},
      {"AppErrorsHour", r.AppErrorsHour},
      {"AppErrorsTotal", r.AppErrorsTotal},
  });
}

int64_t countAt(const Stat& s, int position) { return s.counts ? (*s.counts)[static_cast<size_t>(position)] : 0; }

// The legacy codes the RPC-error count leaves out: OK, 1 and APP_ERROR.
constexpr int kOK = 0, kActive = 1, kAppError = 6;

// Whole seconds and the remaining nanoseconds are converted apart: 2.5 s becomes 2 plus
// 500,000,000 / 1e9.
double secondsSinceServerStart() {
  const core::Duration d = std::chrono::duration_cast<core::Duration>(core::Now() - serverStartTime());
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

// One view's columns of a row.
struct viewColumns {
  // These refer to the row's own fields, so fillView writes straight into it. Callers fill them by
  // position, and several share a type, so a swapped pair would compile and show under the wrong
  // headings.
  int64_t& count;
  core::Duration& avg;
  core::Duration& max;
  double& rpcRate;
  double& inputRate;
  double& outputRate;
  int64_t& rpcErrors;
  int64_t& appErrors;
};

// The denominator is in seconds and must be above zero. Four calls taking 20 ms together over 20 s
// give an average of 5 ms and a rate of 0.2.
void fillView(const Stat& v, double denominator, viewColumns c) {
  c.count = countAt(v, kAllCalls);
  // A view without calls gets an average of 0 instead of a division by zero.
  c.avg = c.count == 0 ? core::Duration(0) : core::Duration(v.Elapsed.count() / c.count);
  c.max = v.MaxElapsed;
  c.rpcRate = static_cast<double>(c.count) / denominator;
  c.inputRate = static_cast<double>(v.RequestBytes) / (denominator * 1e6);
  c.outputRate = static_cast<double>(v.ResponseBytes) / (denominator * 1e6);
  // Found by subtraction, so a code other than 0, 1 and 6 counts as an RPC error: ten calls, five
  // with 0 and two with 6, leave 3.
  c.rpcErrors = countAt(v, kAllCalls) - countAt(v, kOK) - countAt(v, kActive) - countAt(v, kAppError);
  c.appErrors = countAt(v, kAppError);
}

}  // namespace

safehtml::Value pageValue(const statsPage& page) {
  safehtml::List groups;
  for (const statGroup& g : page.StatGroups) {
    safehtml::List rows;
    for (const statSnapshot& r : g.Snapshots) rows.push_back(rowValue(r));
    groups.push_back(safehtml::Value(safehtml::Record{{"Direction", g.Direction}, {"Snapshots", std::move(rows)}}));
  }
  // The status table is ready markup and is wrapped as HTML so that the template inserts it as it
  // stands. Service and method names stay plain strings and are escaped.
  return safehtml::Value(
      safehtml::Record{{"StatusTable", safehtml::HTML{page.StatusTable}}, {"StatGroups", std::move(groups)}});
}

safehtml::Value headerValue(const headerTemplateData& d) {
  return safehtml::Value(safehtml::Record{{"Title", d.Title}, {"Disabled", !d.EnableInstrumentation}});
}

// Puts the service in unescaped and leaves the escaping to the template. Received must be set
// first; newStatSnapshot doesn't do so, RenderStatsPage does.
std::string statSnapshot::RequestzLink() const {
  return core::Sprintf("/requestz?fam=%s.%s&b=0", Received ? "Recv" : "Sent", Service);
}

// A method row leaves Service empty, so only its place under the service's row tells which service
// it belongs to.
void aggregationHierarchy::SetKey(const Key& k, statSnapshot& row) const {
  if (k.Command == kAny) {
    row.Service = k.ServiceName;
  } else {
    row.Method = k.Command;
  }
}

// Keys for one peer or role get no row of their own; their calls are already in the "*" rows,
// which sum their descendants.
bool byServiceByCommand::IsInterestingKey(const Key& k) const {
  return k.ServiceName != kAny && k.PeerAddress == kAny && k.Role == kAny;
}

// Sorts by the key's text, building each text once instead of at every comparison. The page relies
// on this order to put a service's row ahead of its methods.
void keysByStatType(std::vector<Key>& keys) {
  std::vector<std::pair<std::string, Key>> texts;
  texts.reserve(keys.size());
  // The key is moved from only inside emplace_back, after both arguments are evaluated, so
  // String() still reads it whole.
  for (Key& k : keys) texts.emplace_back(k.String(), std::move(k));
  std::sort(texts.begin(), texts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  keys.clear();
  for (auto& [text, k] : texts) keys.push_back(std::move(k));
}

// Keeps the error as well as returning it, so that RenderStatsPage can tell a failed output from a
// failed template. A later success doesn't reset it.
core::Error writer::Write(std::string_view bytes) {
  core::Error err = w_(bytes);
  if (err) err_ = err;
  return err;
}

statSnapshot newStatSnapshot(const Key& key, const rpcStatsSnapshot& snap, const aggregationHierarchy& h) {
  statSnapshot r;
  h.SetKey(key, r);
  double elapsed = secondsSinceServerStart();
  // The clock may stand at or before the start; one second then keeps the divisions below valid.
  if (elapsed <= 0) elapsed = 1;
  // A view is divided by its own span or by the time since the start, whichever is shorter: after
  // 90 s the minute uses 60, the hour and the total 90.
  fillView(snap.minute, std::min(elapsed, 60.0),
           {r.CountMinute, r.AvgLatencyMinute, r.MaxLatencyMinute, r.RpcRateMinute, r.InputRateMinute,
            r.OutputRateMinute, r.RpcErrorsMinute, r.AppErrorsMinute});
  fillView(snap.hour, std::min(elapsed, 3600.0),
           {r.CountHour, r.AvgLatencyHour, r.MaxLatencyHour, r.RpcRateHour, r.InputRateHour, r.OutputRateHour,
            r.RpcErrorsHour, r.AppErrorsHour});
  fillView(snap.total, elapsed,
           {r.CountTotal, r.AvgLatencyTotal, r.MaxLatencyTotal, r.RpcRateTotal, r.InputRateTotal,
            r.OutputRateTotal, r.RpcErrorsTotal, r.AppErrorsTotal});
  return r;
}

// Zero becomes a blank, so that the other figures stand out. The unit is chosen before rounding,
// so 999,999,999 gives "1000.000M". Negative numbers pass every threshold and print plain.
std::string countFormatter(int64_t n) {
  if (n == 0) return " ";
  const double d = static_cast<double>(n);
  if (n >= 1'000'000'000) return core::Sprintf("%1.3f%s", d / 1e9, "G");
  if (n >= 1'000'000) return core::Sprintf("%1.3f%s", d / 1e6, "M");
  if (n >= 1'000) return core::Sprintf("%1.3f%s", d / 1e3, "K");
  return std::to_string(n);
}

// The cast cuts towards zero: 1.9 ms gives "1" and -1.9 ms gives "-1".
std::string msFormatter(core::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string rateFormatter(double r) { return core::Sprintf("%1.3f", r); }

core::Replaceable<core::Result<std::string>(double)>& RateFormatterOp() {
  static auto* op = new core::Replaceable<core::Result<std::string>(double)>(
      [](double r) -> core::Result<std::string> { return rateFormatter(r); });
  return *op;
}

help::TemplateAccessor& headerTemplate() {
  static auto* holder = new help::TemplateAccessor(
      help::InternalTemplate([] { return safehtml::Template::Parse("rpczHeader", kHeaderTemplate); }));
  return *holder;
}

help::TemplateAccessor& footerTemplate() {
  static auto* holder = new help::TemplateAccessor(
      help::InternalTemplate([] { return safehtml::Template::Parse("rpczFooter", kFooterTemplate); }));
  return *holder;
}

help::TemplateAccessor& statsTemplate() {
  static auto* holder = new help::TemplateAccessor(
      help::InternalTemplate([] { return safehtml::Template::Parse("rpcz", statsTemplateText(), formatters()); }));
  return *holder;
}

void Manager::RenderStatsPage(const Output& out, bool enableInstrumentation) {
  statsPage page;
  page.StatusTable = requestz::StatusTableHTML();
  // The order matters: rows are filed below by index, 0 for sent and 1 for received.
  page.StatGroups = {{"Sent", {}}, {"Received", {}}};
  std::vector<Key> keys = Keys();
  keysByStatType(keys);
  const byServiceByCommand rows;
  for (const Key& k : keys) {
    if (!rows.IsInterestingKey(k)) continue;
    statSnapshot row = newStatSnapshot(k, snapshot(k), rows);
    row.Received = k.StatType != "S";
    page.StatGroups[row.Received ? 1 : 0].Snapshots.push_back(std::move(row));
  }

  std::string header;
  (void)headerTemplate()()->Execute(header, headerValue({"RPC Stats", enableInstrumentation}));
  (void)out(header);

  writer w(out);
  std::string stats;
  // Rendered into a string first, so a template that fails halfway sends no part of a table.
  core::Error err = statsTemplate()()->Execute(stats, pageValue(page));
  if (!err) err = w.Write(stats);
  if (err) {
    // Only the writer sets this error, so a reader who has gone away gives a warning, while a
    // fault in the template or a formatter is logged as an error.
    if (w.err()) {
      logging::Warningf("rpc: Failed executing rpcz template: %v", err);
    } else {
      logging::Errorf("rpc: Failed executing rpcz template: %v", err);
    }
  }

  std::string footer;
  (void)footerTemplate()()->Execute(footer, safehtml::Value());
  (void)out(footer);
}

}  // namespace rpcstats
