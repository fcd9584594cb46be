// The machine-owner hook's work on the lookup's result.
#include "net/rpc/rpc_init.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/captured_messages.h"
#include "base/log/log_init.h"

namespace rpc {
namespace {

// Calls StoreMachineOwner directly with made-up lookup results, so the outcome doesn't depend on
// the identity of the machine that runs the test.
TEST(MachineOwnerTest, StoresTheUserNameOrLogsTheError) {
  logging::InitLog();
  // Never freed, because the sink stays registered after the test ends.
  auto* records = new logging::CapturedMessages(
      [](const logging::Meta& meta, std::string_view) { return meta.severity == logging::Severity::kInfo; });
  logging::RegisterTextSink(*records);
  const struct {
    core::Result<std::string> owner;
    std::string want;
    std::vector<std::string> logged;
  } cases[] = {
      {std::string("wendriluser/alice"), "alice", {}},
      {std::string("bob"), "bob", {}},
      {std::string("wendriluser/"), "", {}},
      {std::string("x/wendriluser/y"), "x/wendriluser/y", {}},
      {core::New("failed to get proto for DRELK path: boom"),
       "",
       {"Got error when getting machine owner: failed to get proto for DRELK path: boom"}},
  };
  for (const auto& c : cases) {
    // Seeds a different owner, so that a case which wrote nothing would show "before" and fail,
    // even where the wanted text is empty.
    StoreMachineOwner(std::string("before"));
    // Throws away whatever was logged up to here, leaving only this case's records to compare.
    records->Take();
    StoreMachineOwner(c.owner);
    EXPECT_EQ(MachineOwner(), c.want);
    EXPECT_EQ(records->Take(), c.logged);
  }
}

}  // namespace
}  // namespace rpc
