// The monitoring record of a context, a request and a response.
#include "privacy/context/monitoringdata/monitoringdata.h"

#include "core/component.h"
#include "core/schema/schema_names.h"
#include "privacy/context/go/monitoring_data_schema.h"
#include "privacy/context/wrapper/switches.h"
#include "privacy/context/wrapper/wrapper.h"

namespace monitoringdata {
namespace {

using Protocol = privacy::context::PrivacyContextTraceInfo;

// Condenses the privacy context on a call header into a monitoring record. The header operations
// share one path: test the switch, return null for an absent header, pick the context with
// carriedContext and copy its facts with fromContext. The request and client-response operations
// then set these against the holder found in the call's context. An origin_product_id of -1 means
// that no product is known, which differs from the field being unset. The shared empty record is
// built on first use and never destroyed, so it stays valid during shutdown.
const std::shared_ptr<const MonitoringData>& empty() {
  static const auto* const record = new std::shared_ptr<const MonitoringData>(std::make_shared<MonitoringData>());
  return *record;
}

// The record of `c`: presence of its parts, its product identifier (-1 for
// none) and copies of its results, purposes and return policies.
MonitoringData fromContext(const PrivacyContext* c) {
  MonitoringData r;
  r.set_origin_product_id(-1);
  if (c == nullptr) return r;
  if (c->has_ddt()) r.set_has_ddt(true);
  if (c->has_prequest()) r.set_has_prc(true);
  if (c->has_sot()) r.set_has_sot(true);
  if (c->has_id()) r.set_has_privacy_context_id(true);
  if (c->has_compliance_policy_context()) r.set_has_cpc(true);
  // With no request part this reads protobuf's default instance, so the presence tests below fail
  // and the copied lists are empty.
  const ptoken::PRequestContext& prequest = c->prequest();
  if (prequest.has_origin_associated_product_id()) r.set_origin_product_id(prequest.origin_associated_product_id());
  if (c->has_policy_evaluation_results()) *r.mutable_policy_evaluation_results() = c->policy_evaluation_results();
  if (prequest.has_semantic_purpose()) r.set_semantic_purpose(prequest.semantic_purpose());
  *r.mutable_processing_purpose() = prequest.processing_purpose();
  *r.mutable_poe_enforced_return_policies() = prequest.poe_enforced_return_policies();
  return r;
}

// The context a header carries: the stream header's for stream calls.
const PrivacyContext* carriedContext(const HeaderView& h) {
  return h.has_stream_header ? h.stream_privacy_context : h.privacy_context;
}

}  // namespace

void InitMonitoringData() {
  PRENDIX_COMPONENT_INIT("privacy/context/monitoringdata") {
    wrapper::InitWrapper();
    privacy::context::go::InitMonitoringDataSchema();
  };
}

std::shared_ptr<const MonitoringData> FromPrivacyContext(const PrivacyContext* c) {
  if (!wrapper::IsEnabled()) return empty();
  return std::make_shared<const MonitoringData>(fromContext(c));
}

std::shared_ptr<const MonitoringData> FromRequest(const core::Context& ctx, const HeaderView* q) {
  // The switch is tested before the header, so while it is off a null header also gives the shared
  // record and not null.
  if (!wrapper::IsEnabled()) return empty();
  if (q == nullptr) return nullptr;
  MonitoringData r = fromContext(carriedContext(*q));
  const Protocol::Protocol protocol = q->has_stream_header ? Protocol::BIDI_RILLET : Protocol::UNARY_RILLET;
  const wrapper::Holder holder = wrapper::FromContext(ctx);
  if (holder == nullptr) {
    r.set_no_pc_wrapper(true);
    r.set_protocol_type(core::schema::EnumValueName(protocol));
  }
  // Without a product in the header, -1 stays only if a holder exists; with no holder the field is
  // unset altogether.
  if (r.origin_product_id() == -1) {
    if (holder == nullptr) r.clear_origin_product_id();
    return std::make_shared<const MonitoringData>(std::move(r));
  }
  // The header has a product that the holder does not account for. Product 7 with no holder, or
  // with a holder lacking a product, sets the mark; a holder with 9 does not.
  if (!wrapper::OriginAssociatedProductID(holder.get()).second) r.set_default_origin_product_id_sent(true);
  return std::make_shared<const MonitoringData>(std::move(r));
}

std::shared_ptr<const MonitoringData> FromResponseServer(const HeaderView* s) {
  if (!wrapper::IsEnabled()) return empty();
  if (s == nullptr) return nullptr;
  return std::make_shared<const MonitoringData>(fromContext(carriedContext(*s)));
}

std::shared_ptr<const MonitoringData> FromResponseClient(const core::Context& ctx, const HeaderView* s) {
  if (!wrapper::IsEnabled()) return empty();
  if (s == nullptr) return nullptr;
  MonitoringData r = fromContext(carriedContext(*s));
  // The product in the response is dropped and the holder's reported: a response with 7 gives 9
  // for a holder with 9, -1 for a holder without one, and an unset field for no holder.
  r.clear_origin_product_id();
  const wrapper::Holder holder = wrapper::FromContext(ctx);
  if (holder != nullptr) {
    const auto [id, present] = wrapper::OriginAssociatedProductID(holder.get());
    r.set_origin_product_id(present ? id : -1);
  }
  return std::make_shared<const MonitoringData>(std::move(r));
}

}  // namespace monitoringdata
