// Static initialisation of the debug-log span: the two flags as the help lists
// them and as the command line sets them, the error values, and the
// processor-behaviour schema in the pool.
#include "frameworks/debug/marblot/marblotspan/marblotspan.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "base/flag/flag.h"
#include "core/schema/schema_names.h"
#include "frameworks/debug/marblot/core/proto/processor_behavior.pb.h"

namespace marblotspan {
namespace {

class MarblotspanInit : public testing::Test {
 protected:
  void SetUp() override { InitMarblotspan(); }
};

TEST_F(MarblotspanInit, FlagsAreDeclaredWithTheirDefaults) {
  std::string listing;
  flag::CommandLine().SetOutput([&listing](std::string_view text) { listing += text; });
  flag::CommandLine().PrintDefaults();
  flag::CommandLine().SetOutput(nullptr);
  EXPECT_NE(listing.find("  -trace_span_processor_behaviour=PROCESSOR_NOT_LINKED: Behavior of how "
                         "marblot::Processor library interacts with Marblot tracer library when a binary has "
                         "linked both\n"),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find("  -trace_span_allow_marblot_tracing=false: If true, trace spans are also traced by Marblot"),
            std::string::npos)
      << listing;
  for (const char* name : {"trace_span_allow_marblot_tracing", "trace_span_processor_behaviour"}) {
    EXPECT_EQ(flag::Lookup(name)->import_path, "velmor3/frameworks/debug/marblot/marblotspan") << name;
  }
}

TEST_F(MarblotspanInit, ErrorValuesAreFixed) {
  const std::pair<const core::Error& (*)(), const char*> cases[] = {
      {ErrorClientAdapterNotInitialized, "client adapter is not set or not initialized"},
      {ErrorMarblotSpanNotEnabled, "Marblot span is not enabled"},
      {ErrorMarblotEntryIsNil, "MarblotEntry is nil"},
      {ErrorLogRPCMetadataParamsIsNil, "LogRPCMetadataParams is nil"},
  };
  for (const auto& [get, text] : cases) {
    const core::Error first = get();
    EXPECT_EQ(first.Message(), text);
    EXPECT_TRUE(first == get()) << text;
    EXPECT_FALSE(first == core::New(text)) << text;
  }
}

TEST_F(MarblotspanInit, ProcessorBehaviourSchemaIsRegistered) {
  const google::protobuf::FileDescriptor* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
      "frameworks/debug/marblot/core/proto/processor_behavior.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "marblot");
  const google::protobuf::EnumDescriptor* type =
      google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName("marblot.ProcessorBehavior.Type");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->value_count(), 4);
  EXPECT_EQ(core::schema::EnumValueName(type, 3), "PROCESSOR_AS_OPERATION_SPAN");
  EXPECT_EQ(core::schema::EnumValueName(type, 9), "9");
}

TEST_F(MarblotspanInit, CommandLineSetsTheProcessorBehaviour) {
  EXPECT_TRUE(flag::Set("trace_span_processor_behaviour", "processor_as_operation_span").ok());
  EXPECT_EQ(flag::Lookup("trace_span_processor_behaviour")->value->String(), "PROCESSOR_AS_OPERATION_SPAN");
  EXPECT_TRUE(flag::Set("trace_span_processor_behaviour", "processor_not_linked").ok());
}

TEST(MarblotspanInitDeathTest, UnknownBehaviourEndsTheParse) {
  InitMarblotspan();
  EXPECT_EXIT(flag::CommandLine().Parse({"--trace_span_processor_behaviour=bogus"}), testing::ExitedWithCode(2),
              "invalid value \"bogus\" for flag -trace_span_processor_behaviour: valid values are: "
              "\"processor_not_linked, processor_disables_tracer, processor_disabled_by_tracer, "
              "processor_as_operation_span\"");
}

}  // namespace
}  // namespace marblotspan
