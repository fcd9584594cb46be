// The pass-through label access list.
#include "net/rpc/aclreg/label_acl.h"

#include <gtest/gtest.h>

#include "base/help/handler_table.h"
#include "base/log/captured_messages.h"
#include "base/log/log_init.h"

namespace aclreg {
namespace {

// Drives the built-in list through the process-wide accessor; an error that converts to false
// means access is allowed. The sink is registered before the first check because the list warns
// only once.
TEST(LabelACLTest, PassThroughAllowsAndWarnsOnce) {
  logging::InitLog();
  auto* warnings = new logging::CapturedMessages(
      [](const logging::Meta& meta, std::string_view) { return meta.severity == logging::Severity::kWarning; });
  logging::RegisterTextSink(*warnings);
  EXPECT_FALSE(LabelACL().CheckAccessHTTP(help::Request{}, "debugging"));
  EXPECT_EQ(warnings->Take(), std::vector<std::string>{"warning: program does not import src/security/util/labelacl; "
                                                       "LabelACL checks failing open"});
  // Another label and then the other method: both share one once_flag, so nothing more is logged.
  EXPECT_FALSE(LabelACL().CheckAccessHTTP(help::Request{}, "admin"));
  EXPECT_FALSE(LabelACL().CheckAccess("someone", "debugging"));
  EXPECT_TRUE(warnings->Take().empty());
}

}  // namespace
}  // namespace aclreg
