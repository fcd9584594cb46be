// The product-identifier hook: a no-op by default, replaceable for a scope.
#include "privacy/context/defaults/internal/privacycontextdefaultsinternal.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "privacy/context/proto/privacy_context_config.pb.h"

namespace privacycontextdefaultsinternal {
namespace {

using privacy::context::PrivacyContextDefaultConfig;
using Call = std::pair<int32_t, PrivacyContextDefaultConfig::Source>;

// Follows the hook through its three states: the no-op default, a recording replacement, and the
// default again. Calls go through OnProductIDChange() every time, as a setter's would, and the
// recorder appends each identifier and source to a local list. Only the two calls made while the
// scoped object lives may appear there.
TEST(OnProductIDChange, ReplacedForAScopeThenBackToTheNoOp) {
  InitPrivacyContextDefaultsInternal();
  std::vector<Call> calls;
  // Captures `calls` by reference, so the list is declared outside the inner block and outlives
  // the replacement.
  const auto record = [&](int32_t id, PrivacyContextDefaultConfig::Source src) { calls.emplace_back(id, src); };
  OnProductIDChange()(5, PrivacyContextDefaultConfig::INTRINSIC);  // the default does nothing
  {
    // The returned object must be kept in a named variable: a discarded temporary would end the
    // replacement at the end of this statement.
    auto scoped = OnProductIDChange().ScopedReplace(record);
    OnProductIDChange()(101794855, PrivacyContextDefaultConfig::INTRINSIC);
    OnProductIDChange()(-1, PrivacyContextDefaultConfig::FLAG_OVERRIDE);
  }
  // The scoped object is gone by now, so 9 must not be recorded. Were the replacement still in
  // force, `calls` would hold a third entry.
  OnProductIDChange()(9, PrivacyContextDefaultConfig::DYNAMIC);
  const std::vector<Call> want = {{101794855, PrivacyContextDefaultConfig::INTRINSIC},
                                  {-1, PrivacyContextDefaultConfig::FLAG_OVERRIDE}};
  EXPECT_EQ(calls, want) << "only the calls inside the scope reach the replacement";
}

}  // namespace
}  // namespace privacycontextdefaultsinternal
