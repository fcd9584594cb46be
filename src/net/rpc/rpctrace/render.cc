// The record's text form and HTML prologue, the title, and their templates.
#include <chrono>
#include <span>

#include "base/envaddr/envaddr.h"
#include "net/rpc/rpctrace/internal.h"
#include "webutil/safehtml/template.h"

namespace rpctrace {
namespace {

// Choices are written as pairs of opposite flags, Client with Server and LinkRemote with
// PlainRemote, so prologueData must set exactly one of each pair. The link's host comes from
// remoteURL, while its text remains the real address.
constexpr std::string_view kPrologueTemplate =
    "RPC:<br>"
    "{{if .HasRemote}}<br>{{if .Client}}to {{end}}{{if .Server}}from {{end}}"
    "{{if .LinkRemote}}<a href=\"http://{{remoteURL .RemoteAddr}}/requestz?rid={{.ID}}\">{{.RemoteAddr}}</a>{{end}}"
    "{{if .PlainRemote}}{{.RemoteAddr}}{{end}}<br>{{end}}"
    "<br>deadline:{{.Deadline}} {{.FailFast}} security:{{.Security}} user:{{.User}} "
    "security_realm:{{.SecurityRealm}}<br>{{.PellarInfo}} {{.VTOS}} {{.PrivacyBoosted}}";

// The parent is shown in hexadecimal, but the link's rid takes the decimal form.
constexpr std::string_view kTitleTemplate =
    " (trace_id: {{.TraceID}} span_id: {{.ID}} parent_span_id: "
    "{{if .ParentLinked}}<a href=\"/requestz?rid={{.ParentDecimal}}&exp=1\">{{.Parent}}</a>{{end}}"
    "{{if .ParentPlain}}{{.Parent}}{{end}})";

constexpr std::string_view kHTMLError = "error in rpctrace::Trace::HTML";
constexpr std::string_view kTitleError = "error in rpctrace::Title::HTML";

double seconds(core::Duration d) { return std::chrono::duration<double>(d).count(); }

// The link host of a remote address: the sidecar monitor for the sidecar's
// own address, else the address.
std::string remoteURL(const std::string& remote) {
  // Both conditions are needed: with no monitor address known, even a sidecar address is returned
  // unchanged.
  if (!EnvmonURL.empty() && envaddr::IsEnvelopeAddress(remote)) return EnvmonURL;
  return remote;
}

// The key must match the function name used in kPrologueTemplate. A wrong argument count is
// returned as an error, not thrown.
safehtml::FuncMap prologueFuncs() {
  safehtml::FuncMap funcs;
  funcs["remoteURL"] = [](std::span<const safehtml::Value> args) -> core::Result<safehtml::Value> {
    if (args.size() != 1) return core::Errorf("remoteURL: want 1 argument, got %d", args.size());
    return safehtml::Value(remoteURL(args[0].Text()));
  };
  return funcs;
}

// The facts the prologue shows, taken under the record's lock.
struct snapshot {
  // HTML fills this struct by position, so a field added or moved here needs the same change in
  // that initialiser.
  uint64_t spanID = 0;
  bool client = false;
  ClientInfo clientInfo;
  Lifetime lifetime;
  Auth auth;
  Network network;
};

// Turns the facts into the named values of kPrologueTemplate. Optional parts become empty strings,
// so the template prints them without a test; a deadline of 0 becomes "none" and 1500 ms becomes
// "1.50s".
safehtml::Value prologueData(const snapshot& s) {
  const bool hasRemote = !s.network.RemoteAddr.empty();
  // A server never links its peer. A client links any protocol but "unix", and "unix" too once the
  // monitor address is known. A missing address needs no case here, since HasRemote hides both
  // forms.
  const bool link = s.client && (s.network.Protocol != "unix" || !EnvmonURL.empty());
  const rpctypes::Peer& peer = s.network.Peer;
  return safehtml::Value(safehtml::Record{
      {"Client", s.client},
      {"Server", !s.client},
      {"HasRemote", hasRemote},
      {"RemoteAddr", s.network.RemoteAddr.String()},
      {"LinkRemote", link},
      {"PlainRemote", !link},
      {"ID", core::Sprintf("%d", s.spanID)},
      {"Deadline", s.lifetime.Deadline.count() == 0 ? std::string("none")
                                                     : core::Sprintf("%.2fs", seconds(s.lifetime.Deadline))},
      {"FailFast", s.client ? core::Sprintf("fail_fast:%t", s.clientInfo.FailFast) : std::string()},
      {"Security", core::Sprintf("%v", s.auth.Security)},
      {"User", peer.User},
      {"SecurityRealm", peer.SecurityRealm},
      {"PellarInfo", peer.IsPellarJob ? core::Sprintf("cell:%s job:%s task_id:%d", peer.PellarCell, peer.Job, peer.Task)
                                      : std::string()},
      {"VTOS", core::Sprintf("vtos[%v]", s.network.QOS)},
      {"PrivacyBoosted", s.auth.PrivacyBoosted ? std::string("(privacy boosted)") : std::string()},
  });
}

}  // namespace

namespace internal {

help::TemplateAccessor& prologueTemplate() {
  // Built once and never destroyed, so pages rendered during exit can still use it. The function
  // map is made inside the callback, at the time of parsing.
  static auto* holder = new help::TemplateAccessor(
      help::InternalTemplate([] { return safehtml::Template::Parse("Prologue", kPrologueTemplate, prologueFuncs()); }));
  return *holder;
}

help::TemplateAccessor& titleTemplate() {
  static auto* holder = new help::TemplateAccessor(
      help::InternalTemplate([] { return safehtml::Template::Parse("Title", kTitleTemplate); }));
  return *holder;
}

// Holds the lock for the whole formatting, so it must not be called by code that already holds
// `mu`, which is not recursive.
std::string record::String() const {
  std::lock_guard lock(mu);
  std::string s = "RPC: ";
  // An empty address drops the whole part with its trailing space, so a record with nothing set
  // begins "RPC: deadline:none".
  if (!network.RemoteAddr.empty()) s += core::Sprintf("%s %v ", client ? "to" : "from", network.RemoteAddr);
  if (lifetime.Deadline.count() == 0) {
    s += "deadline:none";
  } else {
    s += core::Sprintf("deadline:%.2fs", seconds(lifetime.Deadline));
  }
  // Only clients carry this fact; for a server it is left out rather than shown as false.
  if (client) s += core::Sprintf(" fail_fast:%t", clientInfo.FailFast);
  s += core::Sprintf(" security:%v", auth.Security);
  s += core::Sprintf(" user:%s", network.Peer.User);
  s += core::Sprintf(" security_realm:%s", network.Peer.SecurityRealm);
  if (network.Peer.IsPellarJob) {
    s += core::Sprintf(" cell:%s job:%s task_id:%d", network.Peer.PellarCell, network.Peer.Job, network.Peer.Task);
  }
  s += core::Sprintf(" vtos[%v]", network.QOS);
  if (auth.PrivacyBoosted) s += " (privacy boosted)";
  return s;
}

std::string record::HTML() const {
  snapshot s;
  {
    // Copies the facts under the lock and renders after releasing it, so setters do not wait for
    // the template.
    std::lock_guard lock(mu);
    s = snapshot{spanID, client, clientInfo, lifetime, auth, network};
  }
  std::string out;
  if (core::Error err = prologueTemplate()()->Execute(out, prologueData(s))) {
    // String locks `mu` again, which works only because the block above has released it.
    logging::Errorf("error rendering HTML for Trace %s : %v", String(), err);
    // Whatever was already written to `out` is dropped, so a half-rendered prologue is not
    // returned.
    return std::string(kHTMLError);
  }
  return out;
}

}  // namespace internal

std::string Title::HTML() const {
  // Padded to 16 hexadecimal digits: a parent of 255 shows as 00000000000000ff and links with
  // rid=255. A parent of 0 shows as sixteen zeros with no link.
  const std::string parent = core::Sprintf("%016x", ParentID);
  safehtml::Record data{
      {"TraceID", core::Sprintf("%016x", TraceID)},
      {"ID", core::Sprintf("%016x", ID)},
      {"Parent", parent},
      {"ParentDecimal", core::Sprintf("%d", ParentID)},
      {"ParentLinked", ParentID != 0},
      {"ParentPlain", ParentID == 0},
  };
  std::string out;
  if (core::Error err = internal::titleTemplate()()->Execute(out, safehtml::Value(std::move(data)))) {
    logging::Errorf("BUG: error rendering Title HTML: %v", err);
    return std::string(kTitleError);
  }
  return out;
}

}  // namespace rpctrace
