// The request's privacy context at the propagation points of a call.
#include "privacy/context/privacycontext/privacycontext.h"

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/log/log.h"
#include "base/log/stack.h"
#include "base/velmor/init.h"
#include "core/component.h"
#include "privacy/context/core/configurationregistry.h"
#include "privacy/context/logger/logger.h"
#include "privacy/context/maybeapplydefaults/maybeapplydefaults.h"
#include "privacy/context/privacycontextid/privacycontextid.h"
#include "privacy/context/semantic_purpose/semanticpurposemap.h"
#include "privacy/context/traceprivacycontextdelta/traceprivacycontextdelta.h"
#include "privacy/context/wrapper/switches.h"
#include "privacy/context/wrapper/wrapper.h"
#include "stats/numora/handle.h"
#include "stats/numora/numora.h"
#include "util/rate/sometimes.h"

namespace privacycontext {
namespace {

using privacy::context::PrivacyContext;

// Moves the privacy context between a request's holder and the calls that go out, come in or
// return. The outgoing path reads a copy from the holder, lets the process defaults change or
// create it, strips what must stay in the process, and then freezes and logs it; the response path
// skips the defaults. The incoming paths write to the holder, a request by storing the whole
// context and a response by merging chosen parts. Two process-wide limiters behind one mutex bound
// the debug records about missing products, and InitPrivacyContext registers the hook that sizes
// them.
constexpr std::string_view kNoHolder =
    "PrivacyContext misconfigured (PrivacyContext is null), could not get PrivacyContext.";
constexpr std::string_view kNoContext = "No PrivacyContext found.";
constexpr int kFailedPrecondition = 9;
constexpr int kNotFound = 5;

// The two limiters of the product-identifier debug records. A limiter cannot
// be reset, so the start-up hook puts new ones in place.
struct DebugLogRates {
  // Guards the two pointers and not the limiters behind them: callers copy a pointer under the
  // lock and run the limiter after releasing it, so a limiter that is being replaced lives on
  // until its last user is done.
  std::mutex mu;
  std::shared_ptr<rate::Sometimes> get = std::make_shared<rate::Sometimes>();    // guarded by mu
  std::shared_ptr<rate::Sometimes> merge = std::make_shared<rate::Sometimes>();  // guarded by mu
};

DebugLogRates& debugLogRates() {
  static auto* rates = new DebugLogRates;
  return *rates;
}

std::shared_ptr<rate::Sometimes> getDebugLogRate() {
  std::lock_guard lock(debugLogRates().mu);
  return debugLogRates().get;
}

std::shared_ptr<rate::Sometimes> mergeDebugLogRate() {
  std::lock_guard lock(debugLogRates().mu);
  return debugLogRates().merge;
}

// Whether the debug records are on and `pc` carries product 0 or none.
bool logsMissingProductID(const PrivacyContext* pc) {
  return wrapper::DebugLogMissingProductIds() > 0 &&
         (pc == nullptr || pc->prequest().origin_associated_product_id() == 0);
}

// "Zero" for a present product 0, "Missing" for none.
std::string_view productIDLabel(const PrivacyContext* pc) {
  // Makes sense only after logsMissingProductID has held, since a context with product 7 would be
  // labelled "Zero" as well.
  return pc != nullptr && pc->has_prequest() && pc->prequest().has_origin_associated_product_id() ? "Zero"
                                                                                                   : "Missing";
}

// The setter record in its multi-line text form, or "none".
std::string setterText(const PrivacyContext* pc) {
  if (pc == nullptr || !pc->prequest().has_privacy_attributes_setter()) return "none";
  return pc->prequest().privacy_attributes_setter().DebugString();
}

std::string idText(const PrivacyContext* pc) {
  if (pc == nullptr || !pc->has_id()) return "<nil>";
  return pc->id().ShortDebugString();
}

// The in-process metadata never leaves the process; a part left empty by
// its removal goes too.
void removeInProcessMetadata(PrivacyContext& pc) {
  // Returns early because mutable_pc_internal would create the part. Metadata [1, 2] alone takes
  // the whole part with it; beside a dark_launch_evaluation it goes and the part stays.
  if (!pc.has_pc_internal()) return;
  pc.mutable_pc_internal()->clear_in_process_metadata();
  if (pc.pc_internal().ByteSizeLong() == 0) pc.clear_pc_internal();
}

}  // namespace

void InitPrivacyContext() {
  PRENDIX_COMPONENT_INIT("privacy/context/privacycontext") {
    maybeapplydefaults::InitMaybeApplyDefaults();
    traceprivacycontextdelta::InitTraceprivacycontextdelta();
    configurationregistry::InitConfigurationRegistry();
    semanticpurposemap::InitSemanticPurposeMap();
    logger::InitLogger();
    numora::InitNumora();  // the stats tags of the incoming debug record
    // Registered, not called: the hook reads the flag when it runs, and until then the
    // default-constructed limiters are in use.
    velmor::RegisterInit(internal::resetDebugLogRates);
  };
}

Lookup Get(const core::Context& ctx, PrivacyContext::Reason reason) {
  const wrapper::Holder holder = wrapper::FromContext(ctx);
  if (holder == nullptr) return {nullptr, status::New(kFailedPrecondition, kNoHolder)};
  auto copy = wrapper::Get(holder.get(), reason);
  if (!copy) return {nullptr, status::New(kNotFound, kNoContext)};
  return {std::make_unique<PrivacyContext>(std::move(*copy)), status::Status()};
}

Lookup GetWithDefault(const core::Context& ctx, PrivacyContext::Reason reason) {
  Lookup found = Get(ctx, reason);
  // Runs after a failed lookup too. With product 5 configured and no holder, the null context and
  // code 9 become a context with product 5 and OK.
  MaybeApplyDefaults(ctx, found.pc, found.st);
  return found;
}

Outgoing GetForRequest(const core::Context& ctx, std::source_location where) {
  Lookup found = GetWithDefault(ctx, PrivacyContext::FORWARD_PROPAGATION_REASON);
  // Comes before the status check, so a lookup that failed and left no context is reported as
  // "Missing" as well. The limiter runs the lambda only when it lets the call through, which
  // spares the other calls the stack trace.
  if (logsMissingProductID(found.pc.get())) {
    const PrivacyContext* pc = found.pc.get();
    getDebugLogRate()->Do([&] {
      logging::InfoContextDepthf(ctx, logging::Depth(where),
                                 "Sending RPC with %s product id: PCID: %v PrivacyAttributeSetter: (%s)\nStack trace: %s",
                                 productIDLabel(pc), idText(pc), setterText(pc), logging::CallerText(0));
    });
  }
  if (!found.st.ok() || found.pc == nullptr) return {std::move(found.pc), std::move(found.st)};
  // Has to happen while the context is still mutable and before logging, as the trace record
  // shares the object that is sent.
  removeInProcessMetadata(*found.pc);
  std::shared_ptr<const PrivacyContext> pc = std::move(found.pc);
  logger::Log(ctx, "Sending", pc);
  return {std::move(pc), std::move(found.st)};
}

void MergeFromRequest(const core::Context& ctx, PrivacyContext* pc, std::source_location where) {
  const wrapper::Holder holder = wrapper::FromContext(ctx);
  if (holder == nullptr) return;
  // Noted before an identifier is made below; read later it would be true for each context and the
  // record would say "Propagated" throughout.
  const bool propagated = pc != nullptr && pc->has_id();
  // genIDAndMerge: an absent context stands for a new empty one.
  PrivacyContext empty;
  if (pc == nullptr) pc = &empty;
  if (!pc->has_id()) *pc->mutable_id() = privacycontextid::New();
  wrapper::Put(holder.get(), pc);
  logger::LogCopy(ctx, "Received", pc);
  if (!logsMissingProductID(pc)) return;
  mergeDebugLogRate()->Do([&] {
    const auto [stats, found] = numora::FromContext(ctx);
    std::string peerJob;
    for (const numora::Tag& tag : stats.Tags()) {
      // The first PeerJob tag wins: with job-a followed by job-b the record names job-a.
      if (tag.Key == "PeerJob") {
        peerJob = tag.Value;
        break;
      }
    }
    logging::InfoContextDepthf(
        ctx, logging::Depth(where),
        "%s upstream product id: RPC method: %s; Peer user: %s; Peer job: %s; Originator: %s; %s PCID: %v; "
        "PrivacyAttributeSetter: (%s)",
        productIDLabel(pc), stats.Method(), stats.Caller(), peerJob, stats.Originator(),
        propagated ? "Propagated" : "New", idText(pc), setterText(pc));
  });
}

Outgoing GetForResponse(const core::Context& ctx) {
  const wrapper::Holder holder = wrapper::FromContext(ctx);
  if (holder == nullptr) return {nullptr, status::New(kFailedPrecondition, kNoHolder)};
  // This reason leaves the identifier out, so a holder with nothing but an identifier ends in code
  // 5.
  auto copy = wrapper::Get(holder.get(), PrivacyContext::BACKWARD_PROPAGATION_REASON);
  if (!copy) return {nullptr, status::New(kNotFound, kNoContext)};
  auto pc = std::make_shared<const PrivacyContext>(std::move(*copy));
  logger::Log(ctx, "Returning", pc);
  return {std::move(pc), status::Status()};
}

void MergeFromResponse(const core::Context& ctx, const PrivacyContext* pc) {
  const wrapper::Holder holder = wrapper::FromContext(ctx);
  if (holder == nullptr) return;
  // The identifier and the request part of a response are ignored. The DDT part is merged whatever
  // the switches say, the two others only with theirs on.
  if (pc != nullptr && pc->has_ddt()) wrapper::MergeDDT(holder.get(), &pc->ddt());
  if (pc != nullptr && wrapper::IsEvaluationMultihopEnabled() && pc->has_policy_evaluation_results()) {
    wrapper::MergePolicyEvaluationResults(holder.get(), &pc->policy_evaluation_results());
  }
  if (pc != nullptr && wrapper::IsCPCBackwardPropagationEnabled() && pc->has_compliance_policy_context()) {
    wrapper::MergeCompliancePolicyContext(holder.get(), &pc->compliance_policy_context());
  }
  // Reached also with a null context or with parts held back by their switches. The caller keeps
  // the object, hence the copying form of the log call.
  logger::LogCopy(ctx, "Response_Received", pc);
}

namespace internal {

void resetDebugLogRates() {
  const int64_t first = wrapper::DebugLogMissingProductIds();
  auto get = std::make_shared<rate::Sometimes>(rate::Sometimes::Rules{.First = first});
  auto merge = std::make_shared<rate::Sometimes>(rate::Sometimes::Rules{.First = first});
  std::lock_guard lock(debugLogRates().mu);
  debugLogRates().get = std::move(get);
  debugLogRates().merge = std::move(merge);
}

}  // namespace internal

}  // namespace privacycontext
