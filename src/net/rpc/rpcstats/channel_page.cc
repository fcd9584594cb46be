// The channel pages: the client and server lists, the per-user limits and
// the detail page of one channel with its statistics by peer and its
// socket's TCP statistics.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <span>

#include "base/envaddr/envaddr.h"
#include "base/flag/number_parse.h"
#include "base/help/handler_table.h"
#include "core/format.h"
#include "core/utf8.h"
#include "net/rpc/holds.h"
#include "net/rpc/rpcstats/internal.h"
#include "net/rpc/rpctrace/rpctrace.h"
#include "net/rpc/userconnectionlimitconfig/userconnectionlimitconfig.h"
#include "perftools/tracing/unixtime/unixtime.h"
#include "webutil/safehtml/escape.h"

namespace rpcstats {
namespace {

// Renders the channel pages as HTML. RenderStatusTable either hands a request that names a channel
// to renderChannelPage or writes a header, a list and a footer. In both cases the data is first
// copied into snapshots, then turned into template records by the *Value functions, and then run
// through a lazily parsed template by writeTemplate. The record keys and function names built here
// must match the names used in the template texts, as nothing checks them at build time and
// writeTemplate ignores errors.
constexpr std::string_view kServerSide = "server";
// The server template's header has four groups of three columns, one group for each shown kind, so
// a change here needs a matching change there.
constexpr int kShownRequestKinds = 4;  // stream messages (kind 4) are not shown

// Each row links back to the server page with its ID in "channel", which RenderStatusTable takes
// as a request for the detail page. The Kinds loop emits three cells a round, in the order of the
// header groups.
constexpr std::string_view kServerConnListTemplate = R"(<p>{{.Count}} server channel{{if .Plural}}s{{end}}:</p>
<table frame="box" cellspacing="0" cellpadding="2">
<tr bgcolor="#9fdcbf">
<th align="left" rowspan="2">Client Name</th>
<th align="left" rowspan="2">Client Address</th>
<th align="left" rowspan="2">QOS</th>
<th align="left" rowspan="2">Pending</th>
<th class="l1" colspan="3">Request</th>
<th class="l1" colspan="3">Health Checks</th>
<th class="l1" colspan="3">Cancel</th>
<th class="l1" colspan="3">Channel Options</th>
</tr>
<tr bgcolor="#9fdcbf">
<th class="l2">Received</th><th class="l2">Bytes</th><th class="l2">Last received (seconds)</th>
<th class="l2">Received</th><th class="l2">Bytes</th><th class="l2">Last received (seconds)</th>
<th class="l2">Received</th><th class="l2">Bytes</th><th class="l2">Last received (seconds)</th>
<th class="l2">Received</th><th class="l2">Bytes</th><th class="l2">Last received (seconds)</th>
</tr>
<tr bgcolor="#c2ffe2"><td colspan="33"><font size="-6">&nbsp;</font></td></tr>
{{range .Snaps}}<tr bgcolor="#b0edd0">
<td><a href="/rpcz/server?channel={{.ID}}">{{.WEXNET}}</a></td>
<td>{{.Raddr}}</td>
<td>{{.QOS}}</td>
<td class="value">{{.ActiveCount}}</td>
{{range .Kinds}}<td class="value fvog">{{.Count}}</td><td class="value">{{.NumBytes}}</td><td class="value">{{.Last}}</td>
{{end}}</tr>
{{end}}</table>
)";

// Ranges over the bare list that limitsValue gives, not over a record with a field for it.
constexpr std::string_view kServerConnLimitsTemplate = R"(<br>Channel limits:<br>
{{range .}}<div><strong>{{.User}}</strong>:{{.Limit}}</div>
{{end}})";

// The headings come from clientListValue while the cells are fixed here, so the order of the cells
// must follow the order of that array.
constexpr std::string_view kClientConnListTemplate = R"(<p>{{.Count}} client channel{{if .Plural}}s{{end}}:</p>
<table frame="box" cellspacing="0" cellpadding="2">
<tr bgcolor="#9fdcbf">
{{range .Headings}}<th align="left" rowspan="2"><a href="{{.Link}}">{{.Title}}</a></th>
{{end}}</tr>
<tr bgcolor="#c2ffe2"><td colspan="33"><font size="-6">&nbsp;</font></td></tr>
{{range .Snaps}}<tr bgcolor="#b0edd0">
<td><a href="/rpcz/client?channel={{.ID}}">{{.WEXNET}}</a></td>
<td>{{.State}}</td>
<td>{{.ActiveCount}}</td>
<td>{{.SockState}}</td>
<td>{{.Laddr}}</td>
<td><a href="http://{{remoteURL .Raddr}}">{{.Raddr}}</a>/<a href="http://{{remoteURL .Raddr}}/rpcz">rpcz</a></td>
</tr>
{{end}}</table>
)";

// Empty State, SockState and QOS values drop their lines. TCPInfo is a list of no or one entry, so
// the range works as a test for presence and also makes the entry's fields directly reachable.
constexpr std::string_view kSingleConnViewTemplate = R"(<h2>Detailed Channel State</h2>
<ul>
<li>Target Address: {{.Raddr}}</li>
{{if .State}}<li>{{.State}}</li>
{{end}}{{if .SockState}}<li>{{.SockState}}</li>
{{end}}{{range .TCPInfo}}<li>Kernel TCP Stats:
<ul>
<li>state={{.State}}</li>
<li>ca_state={{.Ca_state}}</li>
<li>retransmits={{.Retransmits}}</li>
<li>probes={{.Probes}}</li>
<li>backoff={{.Backoff}}</li>
<li>options={{.Options}}</li>
<li>rto={{.Rto}}</li>
<li>ato={{.Ato}}</li>
<li>snd_mss={{.Snd_mss}}</li>
<li>rcv_mss={{.Rcv_mss}}</li>
<li>unacked={{.Unacked}}</li>
<li>sacked={{.Sacked}}</li>
<li>lost={{.Lost}}</li>
<li>retrans={{.Retrans}}</li>
<li>packets={{.Fackets}}</li>
<li>last_data_sent={{relativeTime .Last_data_sent}}</li>
<li>last_ack_sent={{relativeTime .Last_ack_sent}}</li>
<li>last_data_recv={{relativeTime .Last_data_recv}}</li>
<li>last_ack_recv={{relativeTime .Last_ack_recv}}</li>
<li>pmtu={{.Pmtu}}</li>
<li>rcv_ssthresh={{.Rcv_ssthresh}}</li>
<li>rtt={{.Rtt}}</li>
<li>rttvar={{.Rttvar}}</li>
<li>snd_ssthresh={{.Snd_ssthresh}}</li>
<li>snd_cwnd={{.Snd_cwnd}}</li>
<li>advmss={{.Advmss}}</li>
<li>reordering={{.Reordering}}</li>
<li>rcv_rtt={{.Rcv_rtt}}</li>
<li>rcv_space={{.Rcv_space}}</li>
<li>total_retrans={{.Total_retrans}}</li>
<li>tcp_congestion_control="{{.Congestion}}"</li>
</ul>
</li>
{{end}}{{if .QOS}}<li>TCP VTOS: {{.QOS}}</li>
{{end}}</ul>
)";

// Supplies the function that the client list calls twice for each row, for the peer's link and for
// its rpcz link.
safehtml::FuncMap clientListFuncs() {
  safehtml::FuncMap funcs;
  funcs["remoteURL"] = [](std::span<const safehtml::Value> args) -> core::Result<safehtml::Value> {
    if (args.size() != 1) return core::Errorf("remoteURL: want 1 argument, got %d", args.size());
    return safehtml::Value(remoteURL(args[0].Text()));
  };
  return funcs;
}

// Supplies the function behind the four last_* lines of the TCP statistics.
safehtml::FuncMap singleConnFuncs() {
  safehtml::FuncMap funcs;
  funcs["relativeTime"] = [](std::span<const safehtml::Value> args) -> core::Result<safehtml::Value> {
    if (args.size() != 1) return core::Errorf("relativeTime: want 1 argument, got %d", args.size());
    const int64_t* millis = args[0].AsInt();
    // Keeps the cast below exact: 4294967296 would otherwise wrap to 0 and read as "just now". A
    // value that is not an integer gives a null pointer and is refused too.
    if (millis == nullptr || *millis < 0 || *millis > UINT32_MAX) {
      return core::Errorf("relativeTime: want milliseconds, got %q", args[0].Text());
    }
    return safehtml::Value(relativeTime(static_cast<uint32_t>(*millis)));
  };
  return funcs;
}

// The invalid bytes of `text` replaced by U+FFFD.
std::string validUtf8(std::string_view text) {
  if (core::ValidUtf8(text)) return std::string(text);
  std::string out;
  while (!text.empty()) {
    const auto [rune, size] = core::DecodeRune(text);
    core::AppendUtf8(out, rune);
    // Steps by at least one byte, so a decoded size of 0 cannot make the loop run forever.
    text.remove_prefix(std::max<size_t>(size, 1));
  }
  return out;
}

// Gives the HTML-escaped form that connectionLimitSnapshots sorts by; the text shown is kept
// separately.
std::string escaped(std::string_view text) {
  std::string out;
  safehtml::internal::EscapeHtml(out, text);
  return out;
}

// Sets the sort switches from the request's "sortby" and "desc".
void setSortSwitches(clientConnStatusSnapshots& snaps, const help::Request& req) {
  // At most one switch is set by the chain below. A missing or unknown value falls through to
  // SortByWEXNET, and so does the "wexnet" of the Server heading's link, which has no branch of
  // its own.
  const std::string sortby = req.FormValue("sortby").value_or("");
  if (sortby == "laddr") snaps.SortByLaddr = true;
  else if (sortby == "raddr") snaps.SortByRaddr = true;
  else if (sortby == "state") snaps.SortByState = true;
  else if (sortby == "sockstate") snaps.SortBySockState = true;
  else if (sortby == "activecount") snaps.SortByActiveCount = true;
  else snaps.SortByWEXNET = true;
  // Only the exact text "true" sorts descending; "1" or a missing value sorts ascending.
  snaps.SortDescending = req.FormValue("desc") == "true";
}

// Builds the client list's data, including heading links that depend on the current sort, so
// setSortSwitches must have run on the snapshots before.
safehtml::Value clientListValue(const clientConnStatusSnapshots& snaps) {
  struct heading {
    const char* title;
    const char* link;
    bool sorted;
  };
  const heading headings[] = {
      {"Server", "/rpcz/client?sortby=wexnet", snaps.SortByWEXNET},
      {"State", "/rpcz/client?sortby=state", snaps.SortByState},
      {"Pending", "/rpcz/client?sortby=activecount", snaps.SortByActiveCount},
      {"Socket State", "/rpcz/client?sortby=sockstate", snaps.SortBySockState},
      {"My Addr", "/rpcz/client?sortby=laddr", snaps.SortByLaddr},
      {"Peer Addr", "/rpcz/client?sortby=raddr", snaps.SortByRaddr},
  };
  safehtml::List headingValues;
  for (const heading& h : headings) {
    std::string link = h.link;
    // Makes a second click on a column reverse it. Sorted ascending by laddr, the "My Addr" link
    // becomes /rpcz/client?sortby=laddr&desc=true; once descending, it loses the suffix and leads
    // back to ascending. The other columns' links start out ascending.
    if (h.sorted && !snaps.SortDescending) link += "&desc=true";
    headingValues.push_back(safehtml::Value(safehtml::Record{{"Title", h.title}, {"Link", std::move(link)}}));
  }
  safehtml::List rows;
  for (const clientConnStatusSnapshot& s : snaps.Snaps) {
    rows.push_back(safehtml::Value(safehtml::Record{{"ID", s.ID.String()},
                                                    {"WEXNET", s.WEXNET},
                                                    {"Laddr", s.Laddr},
                                                    {"Raddr", s.Raddr},
                                                    {"ActiveCount", s.ActiveCount},
                                                    {"State", s.State},
                                                    {"SockState", s.SockState}}));
  }
  // The plural "s" hangs on ExactlyOne rather than on Count, so the snapshots must carry both
  // consistently.
  return safehtml::Value(safehtml::Record{{"Count", static_cast<int64_t>(snaps.Snaps.size())},
                                          {"Plural", !snaps.ExactlyOne},
                                          {"Headings", std::move(headingValues)},
                                          {"Snaps", std::move(rows)}});
}

safehtml::Value serverListValue(const serverConnStatusSnapshots& snaps) {
  safehtml::List rows;
  for (const serverConnStatusSnapshot& s : snaps.Snaps) {
    safehtml::List kinds;
    for (int kind = 0; kind < kShownRequestKinds; ++kind) {
      // The index is the request kind itself, so the cells come out in kind order under the
      // template's header groups.
      const requestStatsSnapshot& r = s.RequestStats[kind];
      kinds.push_back(safehtml::Value(safehtml::Record{{"Count", std::to_string(r.Count)},
                                                       {"NumBytes", std::to_string(r.NumBytes)},
                                                       {"Last", r.Last}}));
    }
    rows.push_back(safehtml::Value(safehtml::Record{{"ID", s.ID.String()},
                                                    {"WEXNET", s.WEXNET},
                                                    {"Raddr", s.Raddr},
                                                    {"QOS", s.QOS},
                                                    {"ActiveCount", s.ActiveCount},
                                                    {"Kinds", std::move(kinds)}}));
  }
  return safehtml::Value(safehtml::Record{{"Count", static_cast<int64_t>(snaps.Snaps.size())},
                                          {"Plural", !snaps.ExactlyOne},
                                          {"Snaps", std::move(rows)}});
}

safehtml::Value limitsValue(const std::vector<userConnectionLimitSnapshot>& limits) {
  safehtml::List out;
  for (const userConnectionLimitSnapshot& l : limits) {
    out.push_back(safehtml::Value(safehtml::Record{{"User", l.User}, {"Limit", int64_t{l.Limit}}}));
  }
  return safehtml::Value(std::move(out));
}

safehtml::Value tcpInfoValue(const TCPInfo& t) {
  // Widens to int64_t, so a counter at 4294967295 stays positive and relativeTime can read the
  // last_* values as integers.
  auto n = [](uint32_t v) { return safehtml::Value(int64_t{v}); };
  // Ca_state alone is formatted as hexadecimal text, 4 giving "0x4"; the other numbers stay
  // numeric. A field added here shows up only once kSingleConnViewTemplate names it.
  return safehtml::Value(safehtml::Record{
      {"State", n(t.State)},           {"Ca_state", core::Sprintf("0x%x", t.Ca_state)},
      {"Retransmits", n(t.Retransmits)}, {"Probes", n(t.Probes)},
      {"Backoff", n(t.Backoff)},       {"Options", n(t.Options)},
      {"Rto", n(t.Rto)},               {"Ato", n(t.Ato)},
      {"Snd_mss", n(t.Snd_mss)},       {"Rcv_mss", n(t.Rcv_mss)},
      {"Unacked", n(t.Unacked)},       {"Sacked", n(t.Sacked)},
      {"Lost", n(t.Lost)},             {"Retrans", n(t.Retrans)},
      {"Fackets", n(t.Fackets)},       {"Last_data_sent", n(t.Last_data_sent)},
      {"Last_ack_sent", n(t.Last_ack_sent)}, {"Last_data_recv", n(t.Last_data_recv)},
      {"Last_ack_recv", n(t.Last_ack_recv)}, {"Pmtu", n(t.Pmtu)},
      {"Rcv_ssthresh", n(t.Rcv_ssthresh)}, {"Rtt", n(t.Rtt)},
      {"Rttvar", n(t.Rttvar)},         {"Snd_ssthresh", n(t.Snd_ssthresh)},
      {"Snd_cwnd", n(t.Snd_cwnd)},     {"Advmss", n(t.Advmss)},
      {"Reordering", n(t.Reordering)}, {"Rcv_rtt", n(t.Rcv_rtt)},
      {"Rcv_space", n(t.Rcv_space)},   {"Total_retrans", n(t.Total_retrans)},
      {"Congestion", t.Congestion},
  });
}

safehtml::Value singleConnValue(const mixedConnStatusSnapshot& s) {
  safehtml::List tcpInfo;  // one entry when present
  if (s.TCPInfo) tcpInfo.push_back(tcpInfoValue(*s.TCPInfo));
  return safehtml::Value(safehtml::Record{{"Raddr", s.Raddr},
                                          {"State", s.State},
                                          {"SockState", s.SockState},
                                          {"QOS", s.QOS},
                                          {"TCPInfo", std::move(tcpInfo)}});
}

// Runs `tmpl` on `data` and writes what it produced; errors are not looked at.
void writeTemplate(const Output& out, const help::TemplateAccessor& tmpl, const safehtml::Value& data) {
  // The output is gathered here first, so `out` gets one piece for each template. It is called
  // even when Execute fails, with whatever text is there by then.
  std::string text;
  (void)tmpl()->Execute(text, data);
  (void)out(text);
}

// Defers the parse to the time the returned accessor needs it. `text` is captured as a view, not
// copied, so it must outlive the accessor, as the constants above do. A null `funcs` means a
// template without functions of its own.
help::TemplateAccessor lazyTemplate(std::string name, std::string_view text, safehtml::FuncMap (*funcs)()) {
  return help::InternalTemplate([name = std::move(name), text, funcs] {
    return safehtml::Template::Parse(name, text, funcs ? funcs() : safehtml::FuncMap{});
  });
}

}  // namespace

// Picks the keys for one peer's statistics: the address must match exactly, and keys whose service
// is kAny are left out, so the page lists rows for named services.
bool byPeer::IsInterestingKey(const Key& k) const { return k.PeerAddress == addr && k.ServiceName != kAny; }

// Drops the parse error and keeps the value, so a malformed ID is looked up like any other and
// normally ends at the "No statistics" title.
uint64_t parseConnID(std::string_view text) { return flag::ParseUint(text).value; }

// Copies the configured limits into a list ordered by the escaped user name. The order can differ
// from that of the plain names: "<a" sorts as "&lt;a" and so comes before "1", although "<" itself
// comes after "1".
std::vector<userConnectionLimitSnapshot> connectionLimitSnapshots() {
  std::vector<std::pair<std::string, userConnectionLimitSnapshot>> byEscaped;
  for (const auto& [user, limit] : userconnectionlimitconfig::Snapshot()) {
    // Repaired before escaping, so the sort key and the name shown derive from the same text.
    std::string valid = validUtf8(user);
    std::string order = escaped(valid);
    // The key is moved in beside the snapshot, which keeps the unescaped name.
    byEscaped.emplace_back(std::move(order), userConnectionLimitSnapshot{std::move(valid), limit});
  }
  std::sort(byEscaped.begin(), byEscaped.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<userConnectionLimitSnapshot> out;
  for (auto& [order, snap] : byEscaped) out.push_back(std::move(snap));
  return out;
}

std::string remoteURL(const std::string& raddr) {
  if (!rpctrace::EnvmonURL.empty() && envaddr::IsEnvelopeAddress(raddr)) return rpctrace::EnvmonURL;
  return raddr;
}

// Turns an age into text with both the age and the moment it points to, counted back from the
// current time, so two calls with the same age give different moments.
std::string relativeTime(uint32_t millis) {
  const core::Time then = core::Now() - std::chrono::milliseconds(millis);
  core::Result<unixtime::Nano> nano = unixtime::ToNano(then);
  // A time that cannot be converted puts the error's message between the parentheses instead of
  // failing the page.
  const std::string when = nano.ok() ? nano->String() : nano.error().Message();
  // Cast before the division to keep the fraction: 1500 gives "1.500000 second(s) ago", where
  // integer division would give 1.
  return core::Sprintf("%f second(s) ago (%s)", static_cast<double>(millis) / 1000, when);
}

// This accessor and the three below are each built once and never destroyed, so the references
// stay valid for the life of the process.
help::TemplateAccessor& serverConnListTemplate() {
  static auto* holder = new help::TemplateAccessor(lazyTemplate("rpczServerConnList", kServerConnListTemplate, nullptr));
  return *holder;
}

help::TemplateAccessor& serverConnLimitsTemplate() {
  static auto* holder =
      new help::TemplateAccessor(lazyTemplate("rpczServerConnLimits", kServerConnLimitsTemplate, nullptr));
  return *holder;
}

help::TemplateAccessor& clientConnListTemplate() {
  static auto* holder =
      new help::TemplateAccessor(lazyTemplate("rpczClientConnList", kClientConnListTemplate, clientListFuncs));
  return *holder;
}

help::TemplateAccessor& singleConnViewTemplate() {
  static auto* holder =
      new help::TemplateAccessor(lazyTemplate("rpczSingleConnView", kSingleConnViewTemplate, singleConnFuncs));
  return *holder;
}

void Manager::RenderStatusTable(const Output& out, const help::Request& req, std::string_view side,
                                bool enableInstrumentation) {
  const std::string channel = req.FormValue("channel").value_or("");
  // Any non-empty text selects the detail page, even if it is not a number.
  if (!channel.empty()) {
    renderChannelPage(out, side, connID{parseConnID(channel)}, enableInstrumentation);
    return;
  }
  writeTemplate(out, headerTemplate(),
                headerValue({.Title = core::Sprintf("RPC %s channel summary", side),
                             .EnableInstrumentation = enableInstrumentation}));
  // Every side other than "server" gets the client list; renderChannelPage splits the sides the
  // same way.
  if (side == kServerSide) {
    const std::vector<userConnectionLimitSnapshot> limits = connectionLimitSnapshots();
    // Without configured limits the section is left out altogether, heading included.
    if (!limits.empty()) writeTemplate(out, serverConnLimitsTemplate(), limitsValue(limits));
    serverConnStatusSnapshots snaps = snapshotServerConnStatuses();
    snaps.Sort();
    writeTemplate(out, serverConnListTemplate(), serverListValue(snaps));
  } else {
    clientConnStatusSnapshots snaps = snapshotClientConnStatuses();
    // Comes before Sort, which goes by these switches, and before clientListValue, which reads
    // them for the heading links.
    setSortSwitches(snaps, req);
    snaps.Sort();
    writeTemplate(out, clientConnListTemplate(), clientListValue(snaps));
  }
  writeTemplate(out, footerTemplate(), safehtml::Value());
}

// Writes the detail page of one channel in stages: find the record, read its snapshot for the
// title and the peer's address, write the header and the peer's statistics, then copy the
// remaining fields under the record's lock and write the state list. An unknown ID still gives a
// whole page, with the "No statistics" title and blank state.
void Manager::renderChannelPage(const Output& out, std::string_view side, connID id, bool enableInstrumentation) {
  mixedConnStatusSnapshot snap;
  std::string title = core::Sprintf("No statistics for Channel ID: %s", id.String());
  std::string peer;
  // Found under the manager's lock, read under the record's own once the
  // manager's is released: a record's read may take its connection's lock
  // (the TCP read), under which a channel's is taken, and a holder of a
  // channel's lock calls the registry (docs/ARCHITECTURE.md, "Lock order in
  // the RPC core").
  std::shared_ptr<ClientConnStatus> client;
  std::shared_ptr<ServerConnStatus> server;
  {
    // Shared, as the maps are only searched. The shared_ptr copied out keeps the record alive
    // after the lock is released, even if the channel is removed meanwhile.
    std::shared_lock lock(mu_);
    if (side == kServerSide) {
      if (auto found = conns_.server.find(id); found != conns_.server.end()) server = found->second;
    } else if (auto found = conns_.client.find(id); found != conns_.client.end()) {
      client = found->second;
    }
  }
  // The lookup searches one map only, so at most one of the two pointers is set; `record` is that
  // one, or null if nothing was found.
  std::shared_ptr<connStatus> record = server;
  if (client != nullptr) record = client;
  // Placed where the manager's lock is already released and the record's is not yet taken here.
  if (record != nullptr) rpc::holdPoint()("channel page reads its record");
  if (server != nullptr) {
    const serverConnStatusSnapshot s = snapshotOf(*server, secondsSinceStart());
    snap.CreationTime = s.CreationTime;
    snap.RequestStats = s.RequestStats;
    title = core::Sprintf("%s: Channel Stats", s.WEXNET);
    // Kept apart from snap.Raddr, which is filled only later under the record's lock; the
    // statistics below are matched against this address.
    peer = s.Raddr;
  } else if (client != nullptr) {
    const clientConnStatusSnapshot s = snapshotOf(*client);
    // Only "OK" is reworded; other states are shown as they are. The server branch sets neither
    // State nor SockState, so their lines do not appear on a server channel's page.
    snap.State = s.State == "OK" ? "Reachable" : s.State;
    snap.SockState = s.SockState;
    title = core::Sprintf("%s: Channel Stats", s.WEXNET);
    peer = s.Raddr;
  }
  // Can only be written now, since the title comes from the snapshot read above.
  writeTemplate(out, headerTemplate(), headerValue({.Title = title, .EnableInstrumentation = enableInstrumentation}));
  if (record != nullptr) {
    std::vector<Key> keys = Keys();
    // Runs before the filter, so the statistics follow the order that `keys` has after this call.
    keysByStatType(keys);
    const byPeer hierarchy(peer);
    // Starts with one unnamed group, which makes StatGroups[0] valid below even if no key matches.
    statsPage page{.StatusTable = "", .StatGroups = {{"", {}}}};
    for (const Key& k : keys) {
      // Filters first, so a statistics snapshot is taken only for the keys that will be shown.
      if (hierarchy.IsInterestingKey(k)) page.StatGroups[0].Snapshots.push_back(newStatSnapshot(k, snapshot(k), hierarchy));
    }
    // A channel whose peer has no matching keys gets no statistics table, rather than an empty
    // one.
    if (!page.StatGroups[0].Snapshots.empty()) writeTemplate(out, statsTemplate(), pageValue(page));
    // Taken only after the statistics have been written and released at the end of this block, so
    // no template output happens while it is held. The fields copied under it belong to one
    // moment, which may be later than that of the title.
    std::lock_guard lock(record->mu_);
    snap.ID = record->ID();
    snap.WEXNET = record->wexnet_;
    snap.Laddr = record->laddr_;
    snap.Raddr = record->raddr_;
    snap.QOS = record->qos_;
    // Used under the record's lock, which its owner takes to clear it before
    // the counter goes.
    if (ActiveCounter* counter = record->activeCounter_) {
      snap.ActiveCount = counter->ActiveCount();
      // A counter that is not a TCPListener makes the cast null and leaves TCPInfo empty, which
      // drops the kernel statistics from the page.
      if (auto* listener = dynamic_cast<TCPListener*>(counter)) snap.TCPInfo = listener->Listen();
    }
  }
  // Reached for an unknown channel as well, so it must cope with a snapshot that was never filled.
  writeTemplate(out, singleConnViewTemplate(), singleConnValue(snap));
  writeTemplate(out, footerTemplate(), safehtml::Value());
}

}  // namespace rpcstats
