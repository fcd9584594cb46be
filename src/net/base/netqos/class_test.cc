// The class table, parsing, text forms, priority order and the schemas that
// travel with calls.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>

#include "net/base/netqos/netqos.h"
#include "net/base/qos.pb.h"
#include "net/base/service_class.pb.h"
#include "net/loadshedding/proto/request_qos.pb.h"
#include "qostest/mapped_criticality.pb.h"

namespace netqos {
namespace {

using google::protobuf::DescriptorPool;
using net::loadshedding::RequestQoS;

TEST(ClassTest, Table) {
  const struct {
    std::string name;
    uint8_t byte;
    net_base::qos::TrafficClass traffic;
    // The negative rank marks a byte outside the table. Its name column is the text String() makes
    // up, in lower-case hex without padding: 0x05 ends in "5" and 0xAB in "ab".
    int rank;  // -1: unnamed
  } kCases[] = {
      {"BE1", 0x00, net_base::qos::BE1, 2},    {"BE0", 0x10, net_base::qos::BE0, 1},
      {"LLQ", 0x14, net_base::qos::LLQ, 0},    {"AF1", 0x20, net_base::qos::AF1, 4},
      {"LLQ1", 0x34, net_base::qos::LLQ1, 3},  {"AF2", 0x40, net_base::qos::AF2, 6},
      {"LLQ2", 0x54, net_base::qos::LLQ2, 5},  {"AF3", 0x60, net_base::qos::AF3, 8},
      {"LLQ3", 0x74, net_base::qos::LLQ3, 7},  {"AF4", 0x80, net_base::qos::AF4, 9},
      {"NC0", 0xD0, net_base::qos::NC0, 10},   {"NC1", 0xE0, net_base::qos::NC1, 11},
      {"UNKNOWN QOS 5", 0x05, net_base::qos::BE0, -1},
      {"UNKNOWN QOS ab", 0xAB, net_base::qos::BE0, -1},
  };
  for (const auto& c : kCases) {
    const Class cls(c.byte);
    EXPECT_EQ(cls.String(), c.name);
    // Unnamed bytes must fall back to BE0 here, whereas asking for their priority ends the
    // process.
    EXPECT_EQ(cls.TrafficClass(), c.traffic) << c.name;
    // Parsing the printed name closes the circle for the named classes. The made-up text of an
    // unnamed byte is no class name, so it must be refused.
    core::Result<Class> parsed = ParseClass(c.name);
    if (c.rank < 0) {
      EXPECT_FALSE(parsed.ok()) << c.name;
      // Skips the rank check, since convertToPriority on an unnamed byte would end the test
      // program.
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed->byte(), c.byte);
    EXPECT_EQ(cls.convertToPriority(), c.rank) << c.name;
  }
}

// The names are compared whole, so a change of case, a trailing space and the empty string all
// miss the table.
TEST(ClassTest, ParseRefusesAnythingButTheExactNames) {
  const struct {
    std::string text, want;
  } kCases[] = {
      {"be1", "netqos: unknown class \"be1\""},
      {"Be1", "netqos: unknown class \"Be1\""},
      {"BE1 ", "netqos: unknown class \"BE1 \""},
      {"", "netqos: unknown class \"\""},
      {"a\"b\t", "netqos: unknown class \"a\\\"b\\t\""},
  };
  for (const auto& c : kCases) {
    core::Result<Class> parsed = ParseClass(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    // The message quotes the text with escapes: the inner quote comes out as \" and the tab as \t,
    // so stray characters stay visible.
    EXPECT_EQ(parsed.error().Message(), c.want);
  }
  // A successful parse to set against the refusals. BE1 has byte 0x00, so a zero byte is a proper
  // result and ok() is what tells success from failure.
  core::Result<Class> be1 = ParseClass("BE1");
  ASSERT_TRUE(be1.ok());
  EXPECT_EQ(be1->byte(), 0x00);
}

TEST(ClassTest, PriorityOrder) {
  // Dereferences the result unchecked, so it may be given table names only.
  auto cls = [](std::string_view name) { return *ParseClass(name); };
  EXPECT_TRUE(cls("NC1").IsHigherPriorityThan(cls("NC0")));
  EXPECT_TRUE(cls("AF4").IsHigherPriorityThan(cls("AF3")));
  EXPECT_TRUE(cls("AF4").IsHigherPriorityThan(cls("LLQ3")));
  // Order follows rank, not byte: BE1 is 0x00 with rank 2 and BE0 is 0x10 with rank 1, so
  // comparing bytes would give the opposite answer.
  EXPECT_TRUE(cls("BE1").IsHigherPriorityThan(cls("BE0")));
  EXPECT_TRUE(cls("LLQ1").IsHigherPriorityThan(cls("BE1")));
  for (std::string_view name : {"BE1", "BE0", "LLQ", "AF1", "LLQ1", "AF2", "LLQ2", "AF3", "LLQ3", "AF4", "NC0", "NC1"}) {
    // LLQ has rank 0 and NC1 rank 11, the two ends of the order. Nothing is below the first or
    // above the second, and the comparison is strict, so a class does not outrank itself.
    EXPECT_FALSE(cls("LLQ").IsHigherPriorityThan(cls(name))) << name;
    EXPECT_FALSE(cls(name).IsHigherPriorityThan(cls("NC1"))) << name;
    EXPECT_FALSE(cls(name).IsHigherPriorityThan(cls(name))) << name;
  }
}

TEST(ClassDeathTest, PriorityOfAnUnnamedClassEndsTheProcess) {
  // The statement runs in a child process, so the fatal exit leaves the other tests alone. The
  // pattern is matched against the child's stderr and also shows that %v prints the class through
  // its text form.
  EXPECT_DEATH(
      {
        InitNetqos();
        Class(0x05).convertToPriority();
      },
      "Invalid QoS: UNKNOWN QOS 5");
}

TEST(ClassTest, FlagValue) {
  Class value;
  // Calls go through the base interface, the way flag code would hold the value.
  flag::Value& as_flag = value;
  // Set returns an error, which tests false when there is none; a false result here is success.
  EXPECT_FALSE(as_flag.Set("AF2"));
  // Get wraps a copy of the Class in std::any, so the cast must name exactly Class.
  EXPECT_EQ(std::any_cast<Class>(as_flag.Get()).byte(), 0x40);
  core::Error err = as_flag.Set("af2");
  EXPECT_EQ(err.Message(), "netqos: unknown class \"af2\"");
  // Set returns on a parse error before it assigns, so the refused "af2" leaves the 0x40 of "AF2"
  // in place.
  EXPECT_EQ(std::any_cast<Class>(as_flag.Get()).byte(), 0x40);
  EXPECT_EQ(as_flag.String(), "AF2");
}

TEST(QosSchemaTest, BothFilesAreRegisteredAtStartUp) {
  InitNetqos();
  for (const char* file : {"net/base/qos.proto", "net/base/service_class.proto",
                           "net/loadshedding/proto/request_qos.proto"}) {
    // The generated pool knows a file by the path it was compiled under and returns null for one
    // whose generated code is not linked in.
    EXPECT_NE(DescriptorPool::generated_pool()->FindFileByName(file), nullptr) << file;
  }
}

TEST(QosSchemaTest, ServiceClassValuesAndReservations) {
  const google::protobuf::EnumDescriptor* e = net_base::nsc::ServiceClass_descriptor();
  const struct {
    std::string name;
    int number;
    bool deprecated;
  } kWant[] = {{"UNSPECIFIED", 0, false},         {"NONE", 1, false},
               {"TRANSFER_PROTECTED", 2, false},  {"TRANSFER_UNPROTECTED", 3, false},
               {"STREAMING_PROTECTED", 4, false}, {"USER_FACING_HIGH", 6, false},
               {"USER_FACING_NORMAL", 8, false},  {"NETWORK_CONTROL_NORMAL", 9, false},
               {"MAXIMUM_VALID", 15, false},      {"STREAMING_UNPROTECTED", 5, true}};
  // An assertion rather than an expectation, because the loop indexes kWant by the enum's own
  // count and would run past the array if the enum had grown.
  ASSERT_EQ(e->value_count(), static_cast<int>(std::size(kWant)));
  for (int i = 0; i < e->value_count(); ++i) {
    // value(i) follows the order of declaration, not the numbers, which is why
    // STREAMING_UNPROTECTED with number 5 stands last in the table, after 15.
    EXPECT_EQ(e->value(i)->name(), kWant[i].name);
    EXPECT_EQ(e->value(i)->number(), kWant[i].number);
    EXPECT_EQ(e->value(i)->options().deprecated(), kWant[i].deprecated) << kWant[i].name;
  }
  // The gap between 6 and 8 is reserved, so protoc rejects a new value that takes this number; the
  // name below is held back in the same way.
  EXPECT_TRUE(e->IsReservedNumber(7));
  EXPECT_TRUE(e->IsReservedName("USER_FACING"));
  EXPECT_EQ(e->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
}

TEST(QosSchemaTest, RequestCriticality) {
  RequestQoS unset;
  EXPECT_FALSE(unset.has_criticality());
  // An unset field reads as its declared default, CRITICAL, which is number 2 and not the zero
  // value. Code that must tell unset from an explicit CRITICAL has to ask has_criticality().
  EXPECT_EQ(unset.criticality(), RequestQoS::CRITICAL);
  EXPECT_EQ(unset.criticality(), 2);
  // The default is supplied on reading and is not written out, so an untouched message takes no
  // bytes.
  EXPECT_EQ(unset.SerializeAsString(), "");

  const google::protobuf::EnumDescriptor* e = RequestQoS::Criticality_descriptor();
  // Listed as declared, from 3 down to 0, since the descriptor is walked by position.
  const std::pair<std::string, int> kDeclared[] = {
      {"CRITICAL_PLUS", 3}, {"CRITICAL", 2}, {"SHEDDABLE_PLUS", 1}, {"SHEDDABLE", 0}};
  ASSERT_EQ(e->value_count(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(e->value(i)->name(), kDeclared[i].first);
    EXPECT_EQ(e->value(i)->number(), kDeclared[i].second);
    EXPECT_EQ(net::loadshedding::RequestQoS_Criticality_Name(
                  static_cast<RequestQoS::Criticality>(kDeclared[i].second)),
              kDeclared[i].first);
  }
  EXPECT_FALSE(RequestQoS::Criticality_IsValid(4));
  // 4 is one past the highest declared number; the name lookup answers it with an empty string
  // instead of failing.
  EXPECT_EQ(net::loadshedding::RequestQoS_Criticality_Name(static_cast<RequestQoS::Criticality>(4)), "");
}

TEST(QosSchemaTest, MappedCriticalityReadsBackThroughTheDescriptor) {
  const google::protobuf::EnumDescriptor* e = qostest::Priority_descriptor();
  // The mapping is a custom option attached to the enum value in the schema, so it is read at run
  // time from the value's options, and a caller needs no table of its own.
  EXPECT_EQ(e->FindValueByName("PRIORITY_BATCH")->options().GetExtension(net::loadshedding::mapped_criticality),
            RequestQoS::SHEDDABLE);
  EXPECT_EQ(e->FindValueByName("PRIORITY_DEFAULT")->options().GetExtension(net::loadshedding::mapped_criticality),
            RequestQoS::CRITICAL);
}

}  // namespace
}  // namespace netqos
