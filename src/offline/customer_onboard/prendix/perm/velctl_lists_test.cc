// The location lists through the real child-process hook: a failed velctl's
// error carries what it said on standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "offline/customer_onboard/prendix/perm/prompt.h"
#include "offline/external/base/exec/exec.h"

namespace perm {
namespace {

TEST(VelctlListsTest, FailureCarriesWhatVelctlSaidAndSuccessOnlyItsAnswer) {
  struct Case {
    const char* name;
    // Filled in the order standard output, status, standard error; a default core::Error as status
    // means success.
    exec::Output out;
    std::string kms;      // the error, or the items joined by ","
    std::string regions;  // the same for the bucket locations
  };
  const core::Error status = core::New("exit status 1");
  const Case cases[] = {
      {"failure with a reason",
       {"", status, "ERROR: (velctl.kms.locations.list) PERMISSION_DENIED: API not used in project 42\n"},
       "exec kms locations list: exit status 1: ERROR: (velctl.kms.locations.list) PERMISSION_DENIED: API not used "
       "in project 42",
       "exec compute regions list: exit status 1: ERROR: (velctl.kms.locations.list) PERMISSION_DENIED: API not "
       "used in project 42"},
      {"failure without a word", {"", status, ""}, "exec kms locations list: exit status 1",
       "exec compute regions list: exit status 1"},
      {"success with a notice", {"us-east1\n", core::Error(), "Updates are available.\n"}, "us-east1",
       "us-east1,asia,eu,us,asia1,eur4,nam4"},
  };
  // Folds either outcome into one string so that errors and lists share a column: an error gives
  // its message, a list such as us-east1 and asia gives "us-east1,asia".
  auto text = [](const core::Result<std::vector<std::string>>& got) {
    if (!got.ok()) return got.error().Message();
    std::string joined;
    for (const std::string& item : *got) joined += (joined.empty() ? "" : ",") + item;
    return joined;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake ignores its arguments, so both lists receive the same output. That is why the
    // regions error quotes the kms message too. The trailing line feed of that message is absent
    // from the expected errors, and the notice printed on success shows up in neither list.
    auto guard = exec::ExecCommand().ScopedReplace(
        [&](const std::string&, const std::vector<std::string>&) { return c.out; });
    EXPECT_EQ(text(listKMSLocations()), c.kms);
    EXPECT_EQ(text(listBucketLocations()), c.regions);
  }
}

}  // namespace
}  // namespace perm
