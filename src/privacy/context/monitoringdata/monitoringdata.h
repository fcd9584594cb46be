// Condenses the privacy context of one RPC request or response into the
// MonitoringData record that the RPC core hands to its monitors. The RPC core
// fills a HeaderView from its request or response header; a null view stands
// for an absent header.
#pragma once

#include <memory>

#include "core/context.h"
#include "privacy/context/go/monitoring_data.pb.h"
#include "privacy/context/proto/privacy_context.pb.h"

namespace monitoringdata {

using privacy::context::PrivacyContext;
using privacy::context::go::MonitoringData;

// The four facts of a call header the operations read.
struct HeaderView {
  bool has_stream_header = false;
  // The stream header's privacy_context; null when absent.
  const PrivacyContext* stream_privacy_context = nullptr;
  // The header's own privacy_context (unary calls); null when absent.
  const PrivacyContext* privacy_context = nullptr;
};

// Registers the record's schema; the switches come from the holder's
// component.
void InitMonitoringData();

// While ddt_rpc_propagation is off every operation returns one shared empty
// record, which callers must not change. Otherwise a new record, or null for
// an absent header.
std::shared_ptr<const MonitoringData> FromPrivacyContext(const PrivacyContext* c);
std::shared_ptr<const MonitoringData> FromRequest(const core::Context& ctx, const HeaderView* q);
std::shared_ptr<const MonitoringData> FromResponseServer(const HeaderView* s);
std::shared_ptr<const MonitoringData> FromResponseClient(const core::Context& ctx, const HeaderView* s);

}  // namespace monitoringdata
