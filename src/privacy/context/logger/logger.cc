#include "privacy/context/logger/logger.h"

#include <string>

#include "core/component.h"
#include "perftools/tracing/trace/trace.h"
#include "privacy/context/builders/builders.h"
#include "privacy/context/wrapper/switches.h"
#include "privacy/context/wrapper/wrapper.h"

namespace logger {
namespace {

using privacy::context::PrivacyContext;
using privacy::context::PrivacyContextTraceInfo;

constexpr trace::Chan kSnapshotChannel = 0;

}  // namespace

void InitLogger() {
  PRENDIX_COMPONENT_INIT("privacy/context/logger") {
    trace::InitTrace();
    wrapper::InitWrapper();
  };
}

void Log(const core::Context& ctx, std::string_view label, std::shared_ptr<const PrivacyContext> pc) {
  if (pc == nullptr || !wrapper::IsEnabled() || !wrapper::IsTracingEnabled()) return;
  const auto [span, found] = trace::FromContext(ctx);
  if (!found || span == nullptr) return;
  trace::Log(span, kSnapshotChannel, "",
             trace::Filler([label = std::string(label), pc](proto2::bridge::MessageSet& set) {
               privacy::context::PrivacyContextTraceInfoBuilder snapshot{.label = label,
                                                                        .language = PrivacyContextTraceInfo::GOLANG};
               if (auto redacted = wrapper::Convert(pc.get(), PrivacyContext::GET_REDACTED_REASON)) {
                 snapshot.privacy_context = std::move(*redacted);
               }
               *set.MutableExtension(PrivacyContextTraceInfo::message_set_extension) = snapshot.Build();
             }));
}

}  // namespace logger
