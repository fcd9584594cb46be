// A call's trace record: its setters, and opening, feeding and closing its
// request-trace entry.
#include <utility>

#include "net/rpc/rpctrace/internal.h"
#include "perftools/tracing/trace/trace.h"
#include "util/status/status.h"

namespace rpctrace {
namespace {

// The title of the entry, rendered when the entry is displayed.
class titleProducer final : public requestz::HTMLProducer {
 public:
  explicit titleProducer(Title t) : t_(t) {}
  std::string HTML() const override { return t_.HTML(); }

 private:
  // Held by value, so rendering the title later does not depend on the span it was taken from.
  Title t_;
};

}  // namespace

namespace internal {
// The replaceable is allocated once and never destroyed, so calls made while the program exits
// still find it.
core::Replaceable<requestz::Trace*(std::string_view, std::string_view)>& NewEntryOp() {
  static auto* op = new core::Replaceable<requestz::Trace*(std::string_view, std::string_view)>(
      [](std::string_view family, std::string_view method) { return requestz::New(family, method); });
  return *op;
}
}  // namespace internal

Trace::Trace() : r_(std::make_shared<internal::record>()) {}
Trace::~Trace() = default;

void Trace::Start(const core::Context& ctx, std::string_view family, std::string_view method) {
  requestz::Trace* tr = internal::NewEntryOp()(family, method);
  tr_.store(tr);
  // Set before the first event, so that summaries added by RecordPayload can go back to the pool.
  tr->SetRecycler(internal::payloadRecycler);
  // Without a span the entry gets no title from here and the record's identifiers stay 0.
  if (auto [span, ok] = trace::FromContext(ctx); ok && span != nullptr) {
    tr->SetLazyTitle(std::make_shared<titleProducer>(Title{span->TraceID, span->ID, span->ParentID}));
    // The trace identifier is passed as 0 when tracing is not enabled for the span; the span
    // identifier is passed either way.
    tr->SetDravelInfo(trace::TracingEnabled(span) ? span->TraceID : 0, span->ID);
    std::lock_guard lock(r_->mu);
    r_->spanID = span->ID;
    r_->traceID = span->TraceID;
    r_->parentID = span->ParentID;
  }
  // Logged last, because from here the entry shares the record and may render it, so the
  // identifiers must already be in place. The recycler ignores the record, whose type is not
  // payload.
  tr->LazyLog(r_, false);
}

void Trace::Finish(const status::Status* st, std::source_location where) {
  // The exchange hands the entry to one caller only: a second Finish gets null and takes the
  // branch below.
  requestz::Trace* tr = tr_.exchange(nullptr);
  if (tr == nullptr) {
    // Like the other operations on a record without an entry: a line, no effect.
    noTrace("BUG: Finish with no trace", where);
    return;
  }
  if (st != nullptr) {
    tr->LazyPrintf("RPC: [%v]", *st);
  } else {
    tr->LazyPrintf("RPC: [%v]", nullptr);
  }
  // A null status and code 0 both count as success. The mark has to be set before the entry is
  // closed.
  if (st != nullptr && st->code() != 0) tr->SetError();
  tr->Finish();
}

void Trace::LazyLog(std::shared_ptr<requestz::Payload> x, bool sensitive, std::source_location where) {
  if (requestz::Trace* tr = tr_.load()) {
    tr->LazyLog(std::move(x), sensitive);
  } else {
    noTrace("BUG: LazyLog with no trace", where);
  }
}

// The text is already formatted, so it goes in as an argument: a percent sign in it is not read as
// a directive.
void Trace::addText(requestz::Trace& tr, std::string text) { tr.Printf("%s", text); }

void Trace::noTrace(std::string_view what, const std::source_location& where) {
  // Written only when verbosity 2 is on for the caller's location, which is also where the line is
  // attributed.
  if (auto v = logging::VDepth(where, 2)) v.InfoDepth(where, what);
}

void Trace::SetClientInfo(const ClientInfo& info) {
  std::lock_guard lock(r_->mu);
  // No other setter touches the side, so a record without client info renders as a server's, with
  // "from" before the address.
  r_->client = true;
  r_->clientInfo = info;
}

void Trace::SetStreamState(const StreamState& state) {
  std::lock_guard lock(r_->mu);
  r_->streamState = state;
  // Follows the latest state: a message that is not final sets it, a final one clears it again.
  r_->streaming = !state.Final;
}

void Trace::SetAuth(const Auth& auth) {
  std::lock_guard lock(r_->mu);
  r_->auth = auth;
}

void Trace::SetLifetime(const Lifetime& lifetime) {
  std::lock_guard lock(r_->mu);
  r_->lifetime = lifetime;
}

void Trace::SetNetwork(const Network& network) {
  std::lock_guard lock(r_->mu);
  r_->network = network;
}

std::string Trace::String() const { return r_->String(); }
std::string Trace::HTML() const { return r_->HTML(); }

}  // namespace rpctrace
