// The value, its accessors and errors, and the reporter slot.
#include "production/machine_locality/prodhostname/prodhostname.h"

#include <atomic>

#include "core/ascii.h"
#include "core/component.h"
#include "core/format.h"
#include "util/status/status.h"

namespace prodhostname {

namespace {

// A status-shaped error: its text is the status text, and it offers the
// status to code classification.
class StatusError : public core::ErrorRep, public status::StatusCarrier {
 public:
  // The cause stays reachable through Unwrap, so a caller can still find the ParseError and its
  // offset behind the status.
  StatusError(status::Code code, std::string message, core::Error cause = core::Error())
      : status_(nullptr, code, std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override { return status_.String(); }
  core::Error Unwrap() const override { return cause_; }
  std::optional<status::Status> CarriedStatus() const override { return status_; }

 private:
  status::Status status_;
  core::Error cause_;
};

// The name and why it is not a production host name.
core::Error invalidArgumentError(std::string_view name, const core::Error& cause) {
  return core::Error(std::make_shared<StatusError>(
      status::kInvalidArgument,
      core::Sprintf("not a valid prod hostname (see the fleet host-name rules): %q: %v", name, cause), cause));
}

core::Error notFoundError(std::string_view component, std::string_view name) {
  return core::Error(std::make_shared<StatusError>(
      status::kNotFound, core::Sprintf("requested component %q not found in hostname: %q", component, name)));
}

// Null until InstallReporter succeeds, and not changed after that. The object is not owned here.
std::atomic<ParseReporter*> g_reporter{nullptr};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string Lower(std::string_view s) { return core::AsciiLower(s); }

}  // namespace

// Allocated once and never deleted, so the reference stays valid while other statics are destroyed
// at exit.
const core::Error& errNotInitialized() {
  static const auto* err = new core::Error(std::make_shared<StatusError>(
      status::kFailedPrecondition, "ProdHostname not initialized (Parse, NewProdHostname)"));
  return *err;
}

// The lengths are 2 + 4 and 1 + 32, and `digits` is the index of the first hexadecimal digit. An
// upper-case "-U" does not match, so callers lower the suffix first.
bool IsUTSSuffix(std::string_view suffix) {
  size_t digits = 0;
  if (suffix.size() == 6 && suffix.starts_with("-u")) {
    digits = 2;
  } else if (suffix.size() == 33 && suffix.starts_with("-")) {
    digits = 1;
  } else {
    return false;
  }
  for (size_t i = digits; i < suffix.size(); ++i) {
    if (!IsHex(suffix[i])) return false;
  }
  return true;
}

// Fills the value without reporting it. The name is copied because the ranges are offsets that
// Part applies to name_.
ProdHostname parse(std::string_view name) {
  ProdHostname h;
  h.name_ = std::string(name);
  core::Result<generated::Captured> captured = generated::Parse(name);
  if (!captured.ok()) {
    h.err_ = invalidArgumentError(name, captured.error());
    return h;
  }
  generated::Captured& c = *captured;
  for (Range* r : {&c.Domain, &c.LongBasename, &c.LongCluster, &c.Node, &c.Port, &c.ShortBasename, &c.ShortCluster,
                   &c.Shortname, &c.Suffix}) {
    // A component that was started but not ended becomes empty: "abc12" has its suffix start at 5
    // and end at -1, which turns into [5, 5). A successful parse has set each start, so Part gets
    // no negative offset.
    if (r->end == -1) r->end = r->start;
  }
  // Decides by the basename, not the cluster: "abcdefgh1" has a LongCluster of 8 letters, yet its
  // cluster is "ab".
  if (c.LongBasename.end > c.LongBasename.start) {
    h.pbasename_ = c.LongBasename;
    h.pcluster_ = c.LongCluster;
  } else {
    h.pbasename_ = c.ShortBasename;
    h.pcluster_ = c.ShortCluster;
  }
  h.pshortname_ = c.Shortname;
  h.pnode_ = c.Node;
  h.psuffix_ = c.Suffix;
  h.pdomain_ = c.Domain;
  h.pport_ = c.Port;
  return h;
}

ProdHostname NewProdHostname(std::string_view name) {
  ProdHostname h = parse(name);
  // A failed parse must return here, as its ranges are still unset and Part could not use them.
  if (h.Err()) return h;
  // One atomic load on every successful parse; no lock.
  if (ParseReporter* reporter = g_reporter.load(std::memory_order_acquire)) {
    // The test is on the lowered suffix, but the reporter gets the name as it was written.
    if (IsUTSSuffix(Lower(h.Part(h.psuffix_)))) reporter->ReportParsed(name);
  }
  return h;
}

// Goes through NewProdHostname, so names parsed this way reach the reporter as well.
core::Result<ProdHostname> Parse(std::string_view name) {
  ProdHostname h = NewProdHostname(name);
  if (h.Err()) return h.Err();
  return h;
}

core::Result<std::string> ProdHostname::Cluster() const {
  if (err_) return err_;
  if (pcluster_.end <= pcluster_.start) return invalidArgumentError(name_, core::New("unable to get cluster"));
  return Lower(Part(pcluster_));
}

core::Result<std::string> ProdHostname::Suffix() const {
  // A failed parse is answered as not found too, unlike in Cluster, which returns the parse error
  // itself.
  if (err_ || psuffix_.end <= psuffix_.start) return notFoundError("suffix", name_);
  return Lower(Part(psuffix_));
}

core::Result<std::string> ProdHostname::Domain() const {
  if (err_) return notFoundError("domain", name_);
  const std::string_view domain = pdomain_.end > pdomain_.start ? Part(pdomain_) : std::string_view();
  // No domain at all means the default one, while a bare "." as in "abc12." counts as missing.
  if (domain.empty()) return std::string(labels::kProdDomain);
  if (domain == ".") return notFoundError("domain", name_);
  return Lower(domain.substr(1));
}

core::Result<std::string> ProdHostname::WithoutIPVersion() const {
  if (err_) return err_;
  std::string whole = Lower(name_);
  const std::string suffix = Lower(Part(psuffix_));
  if (suffix.ends_with("-v4") || suffix.ends_with("-v6")) {
    // The offsets were taken from name_, so this relies on lowering keeping the length. In
    // "abc12-v6.example" the suffix ends at 8, and erasing 3 bytes from 5 leaves "abc12.example".
    whole.erase(static_cast<size_t>(psuffix_.end) - 3, 3);
  }
  return whole;
}

bool InstallReporter(ParseReporter* reporter) {
  // The exchange succeeds only while the slot is null, so of several racing callers with a
  // reporter one wins. Its release pairs with the acquire load in NewProdHostname, so a parser
  // sees the reporter fully built.
  ParseReporter* expected = nullptr;
  return g_reporter.compare_exchange_strong(expected, reporter, std::memory_order_acq_rel);
}

}  // namespace prodhostname
