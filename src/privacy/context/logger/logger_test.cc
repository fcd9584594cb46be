// The snapshot written to a span: only with both switches on and a span, and
// holding the label, language 3 and the redacted context.
#include "privacy/context/logger/logger.h"

#include <gtest/gtest.h>

#include "privacy/context/logger/trace_testing.h"
#include "privacy/context/wrapper/wrapper_testing.h"

namespace logger {
namespace {

using privacy::context::PrivacyContext;
using privacy::context::PrivacyContextTraceInfo;
using wrapper_testing::ExpectText;
using wrapper_testing::FromText;
using wrapper_testing::ScopedFlag;

// Runs each row through both Log and LogCopy. The first row is the only one that logs; each of the
// others takes away one condition, so a failure points at the check concerned.
TEST(LoggerTest, SnapshotOnChannelZeroOnlyWithBothSwitches) {
  trace_testing::StartProcess(InitLogger);
  const auto pc = std::make_shared<const PrivacyContext>(FromText<PrivacyContext>(
      "ddt { source: 1 } sot { aldune_keyed_mappings { aldune_id: 4 is_primary: true } }"));
  const struct {
    const char* name;
    const char* propagation;
    const char* trace;
    bool with_span;
    bool with_context;
    bool logged;
  } kRows[] = {
      {"both on", "true", "true", true, true, true},
      {"ddt_trace off", "true", "false", true, true, false},
      {"propagation off", "false", "true", true, true, false},
      {"no span", "true", "true", false, true, false},
      {"no context", "true", "true", true, false, false},
  };
  for (const auto& row : kRows) {
    // The flags, the span and the context are made anew in each pass, so annotations cannot carry
    // over from one case to the next.
    for (const bool copy : {false, true}) {
      SCOPED_TRACE(testing::Message() << row.name << (copy ? ", a copy" : ""));
      ScopedFlag propagation("ddt_rpc_propagation", row.propagation);
      ScopedFlag trace("ddt_trace", row.trace);
      trace::Span span;
      span.Mask = trace::MaskRPCTracingOn;
      core::Context ctx = core::Context::Background();
      // In the "no span" row the span exists but is not in the context, so reading it back below
      // must find nothing.
      if (row.with_span) ctx = core::WithValue(ctx, tracekey::Key(), &span);
      if (copy) {
        // The filler runs only in Filled, after the source has been cleared. Had LogCopy kept the
        // pointer, the snapshot would lack `source: 1`, which the expected text requires.
        PrivacyContext changing = *pc;
        LogCopy(ctx, "Sending", row.with_context ? &changing : nullptr);
        changing.mutable_ddt()->clear_source();  // the snapshot was taken before
      } else {
        Log(ctx, "Sending", row.with_context ? pc : nullptr);
      }
      const auto sets = trace_testing::Filled(span, 0);
      // Fatal on a mismatch, because sets[0] is read below.
      ASSERT_EQ(sets.size(), row.logged ? 1u : 0u);
      if (!row.logged) continue;
      ASSERT_TRUE(sets[0].HasExtension(PrivacyContextTraceInfo::message_set_extension));
      // The context went in with aldune_id 4 and comes out without it, while is_primary stays:
      // this is the redacted reading. Log and LogCopy must give the same text.
      ExpectText(sets[0].GetExtension(PrivacyContextTraceInfo::message_set_extension),
                 "label: \"Sending\" language: GOLANG privacy_context { ddt { source: 1 } sot { "
                 "aldune_keyed_mappings { is_primary: true } } }");
    }
  }
}

}  // namespace
}  // namespace logger
