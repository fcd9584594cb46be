// The request-statistics schema and the legacy histogram it imports.
#include "stats/request/statsrequest_schema.h"

#include <gtest/gtest.h>

#include "stats/histogram/proto/legacy_histogram.h"
#include "stats/request/statsrequest.pb.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace statsrequest {
namespace {

// Checks the request-statistics schema and the legacy histogram it imports: registration, query
// defaults, the group encoding of trace entries and the histogram's required fields. Each test
// builds its own messages, and only the registration test calls the initializer.
TEST(StatsRequestSchemaTest, RegisteredInImportOrder) {
  InitStatsRequestSchema();
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* path : {"stats/histogram/proto/legacy_histogram.proto", "stats/request/statsrequest.proto"}) {
    EXPECT_NE(pool->FindFileByName(path), nullptr) << path;
  }
  const auto* trace_id = RequestTrace::descriptor()->FindFieldByName("trace_id");
  EXPECT_EQ(trace_id->options().GetExtension(datapol::semantic_type), datapol::ST_SESSION_ID);
}

TEST(StatsRequestSchemaTest, QueryDefaults) {
  GetRequestzRequest request;
  ASSERT_TRUE(request.ParseFromString(""));
  EXPECT_EQ(request.max_requests(), 32);
  EXPECT_EQ(request.family_regexp(), ".*");
  EXPECT_FALSE(request.errors() || request.active() || request.traced_only());
  std::vector<const google::protobuf::FieldDescriptor*> present;
  // ListFields reports only fields that are present, so this shows that reading the defaults above
  // did not set them.
  request.GetReflection()->ListFields(request, &present);
  EXPECT_TRUE(present.empty());
}

TEST(StatsRequestSchemaTest, EntriesAreGroups) {
  RequestTrace trace;
  trace.set_name("n");
  trace.set_start_time(0);
  trace.set_elapsed_secs(0);
  for (const char* text : {"a", "b"}) {
    auto* entry = trace.add_requestentry();
    entry->set_time(1);
    entry->set_entry(text);
  }
  const std::string wire = trace.SerializeAsString();
  // 0x53 opens group 10 and 0x54 closes it; between them are 0x59 (field 11, a double of 1.0) and
  // 0x62 (field 12, a string of length 1). The literal is split before the letter because a hex
  // escape would otherwise absorb it as another digit.
  const std::string entry_a = std::string("\x53\x59\0\0\0\0\0\0\xf0\x3f\x62\x01" "a\x54", 14);
  const std::string entry_b = std::string("\x53\x59\0\0\0\0\0\0\xf0\x3f\x62\x01" "b\x54", 14);
  // Searching for both groups joined together checks that they are adjacent and in the order
  // added.
  EXPECT_NE(wire.find(entry_a + entry_b), std::string::npos);
}

TEST(StatsRequestSchemaTest, LegacyHistogram) {
  stats::LegacyHistogramState_builder builder;
  builder.Boundaries = {0, 2};
  builder.Buckets = {5, 6};
  builder.Total = 11;
  builder.Sum = 20;
  // An explicit zero still counts as present, which has_min confirms below.
  builder.Min = 0;
  stats::LegacyHistogramState state = builder.Build();
  EXPECT_FALSE(state.IsInitialized()) << "max missing";
  EXPECT_TRUE(state.has_min());
  EXPECT_FALSE(state.has_sum_of_squares());
  EXPECT_FALSE(state.has_max());
  state.set_max(3);
  EXPECT_TRUE(state.IsInitialized()) << "sum_of_squares is not required";
  // Boundaries (tag 0x08) and buckets (tag 0x10) are both unpacked, giving 0, 2 and then 5, 6.
  EXPECT_EQ(state.SerializeAsString().substr(0, 8), std::string("\x08\x00\x08\x02\x10\x05\x10\x06", 8));
  struct Case {
    const char* missing;
    void (*clear)(stats::LegacyHistogramState&);
  };
  const Case cases[] = {{"total", [](stats::LegacyHistogramState& s) { s.clear_total(); }},
                        {"sum", [](stats::LegacyHistogramState& s) { s.clear_sum(); }},
                        {"min", [](stats::LegacyHistogramState& s) { s.clear_min(); }},
                        {"max", [](stats::LegacyHistogramState& s) { s.clear_max(); }}};
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the complete state, so exactly one required field is
    // missing at a time.
    stats::LegacyHistogramState copy = state;
    c.clear(copy);
    EXPECT_FALSE(copy.IsInitialized()) << c.missing;
  }
}

}  // namespace
}  // namespace statsrequest
