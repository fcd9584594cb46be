// The exemption test over the values a context may hold, and the enumerations
// of the outbound dependency records.
#include "production/dependency/rpc/outboundacl/proxied/proxied.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <any>
#include <string>

#include "production/dependency/rpc/outboundacl/proto/protocols_schema.h"

namespace proxied {
namespace {

// Covers each way to get false: nothing stored, a stored false, a value of another type and
// another key. Only a stored boolean true under the exemption key exempts.
TEST(ProxiedTest, IsExemptOnlyForABooleanUnderTheKey) {
  const core::Context background = core::Context::Background();
  // A separate key object of the base type with equal text. It shows that a value cannot be
  // reached through the text alone.
  const core::ContextKey<bool> same_text("exempt_from_dependency_control_checks");
  const struct {
    const char* name;
    core::Context ctx;
    bool exempt;
  } cases[] = {
      {"no key", background, false},
      {"true", core::WithValue(background, ExemptionKey(), std::any(true)), true},
      {"false", core::WithValue(background, ExemptionKey(), std::any(false)), false},
      {"the text true", core::WithValue(background, ExemptionKey(), std::any(std::string("true"))), false},
      {"another key with the same text", core::WithValue(background, same_text, std::any(true)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsExempt(c.ctx), c.exempt) << c.name;
  EXPECT_EQ(ExemptionKey().comment(), "exempt_from_dependency_control_checks");
}

TEST(ProtocolsSchemaTest, FourProtocolsAndFourLanguages) {
  // Registration comes before the lookup, which finds the file in the pool by its path.
  production::dependency::rpc::outboundacl::InitProtocolsSchema();
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
      "production/dependency/rpc/outboundacl/proto/protocols.proto");
  // Must stop the test, since the pointer is dereferenced next.
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "production.dependency.rpc.outboundacl");
  const struct {
    const char* type;
    const char* values[4];
  } enums[] = {
      {"Protocol", {"PROTOCOL_UNKNOWN", "PROTOCOL_RILLET", "PROTOCOL_GRPC", "PROTOCOL_BRAMBLET_TCP_NET"}},
      {"Language", {"LANGUAGE_UNKNOWN", "LANGUAGE_CPP", "LANGUAGE_GO", "LANGUAGE_JAVA"}},
  };
  for (const auto& e : enums) {
    const auto* type = file->FindEnumTypeByName(e.type);
    ASSERT_NE(type, nullptr) << e.type;
    // Asserted rather than expected, because value(i) below is valid only for indexes under the
    // count.
    ASSERT_EQ(type->value_count(), 4);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(type->value(i)->name(), e.values[i]);
      // Number equals position, so a gap, a reordering or a start other than 0 fails here.
      EXPECT_EQ(type->value(i)->number(), i);
    }
  }
}

}  // namespace
}  // namespace proxied
