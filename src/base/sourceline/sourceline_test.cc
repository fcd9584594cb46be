// Lookups of this file's own code and of addresses without debugging
// information.
#include "base/sourceline/sourceline.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Looks up an address taken from this file and addresses that hold no code. The helper must stay
// out of line, because its return address has to point into the test that calls it.
[[gnu::noinline]] uintptr_t hereAddress() { return reinterpret_cast<uintptr_t>(__builtin_return_address(0)); }

TEST(SourcelineTest, NamesThisFileAndTheCallLine) {
  // The call must stay on the very next line, or the expected number is wrong.
  const int call_line = __LINE__ + 1;
  const uintptr_t pc = hereAddress();
  const sourceline::Line at = sourceline::Lookup(pc - 1);
  EXPECT_TRUE(std::string(at.file).ends_with("base/sourceline/sourceline_test.cc")) << at.file;
  EXPECT_EQ(at.line, call_line);
}

TEST(SourcelineTest, UnknownAddressesGiveAnEmptyFileAndLineZero) {
  for (uintptr_t pc : {uintptr_t{0}, uintptr_t{1}, ~uintptr_t{0}}) {
    const sourceline::Line at = sourceline::Lookup(pc);
    EXPECT_EQ(at.file, "") << pc;
    EXPECT_EQ(at.line, 0) << pc;
  }
}

}  // namespace
