// Linked into every test executable (prendix_test, unless LAZY_SCHEMAS): the
// program registers a schema file when first needed, through its generated
// code or net/proto2/schema_lookup.h; tests also read the generated pool
// directly, so here every linked file is registered before the first test,
// as all were before the program registered them lazily. Executables that
// check the lazy registration itself leave this out.
#include <gtest/gtest.h>

namespace proto2::internal {
// Defined by the schema library; absent from tests that link no schema.
void RegisterAllLinked() __attribute__((weak));
}  // namespace proto2::internal

namespace {

class RegisterLinkedSchemas : public testing::Environment {
 public:
  void SetUp() override {
    if (proto2::internal::RegisterAllLinked != nullptr) proto2::internal::RegisterAllLinked();
  }
};

[[maybe_unused]] testing::Environment* const registered =
    testing::AddGlobalTestEnvironment(new RegisterLinkedSchemas);

}  // namespace
