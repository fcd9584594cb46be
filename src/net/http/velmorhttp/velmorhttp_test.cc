// Debug pages behind the label check.
#include "net/http/velmorhttp/velmorhttp.h"

#include <gtest/gtest.h>

#include "base/log/log_init.h"
#include "net/rpc/aclreg/label_acl.h"

namespace velmorhttp {
namespace {

// Refuses every request, naming the label.
class Refusing final : public aclreg::LabelACLInterface {
 public:
  core::Error CheckAccess(std::string_view, std::string_view label) override {
    return core::New("refused for " + std::string(label));
  }
  core::Error CheckAccessHTTP(const help::Request&, std::string_view label) override {
    return CheckAccess("", label);
  }
};

TEST(VelmorhttpTest, DebuggingPagesBehindTheLabelCheck) {
  logging::InitLog();
  DefaultHandler().HandleDebugging("/debugtest", [](help::Response& response, const help::Request&) {
    response.body += "page";
  });
  Refusing refusing;
  aclreg::LabelACLInterface& previous = aclreg::SetLabelACL(refusing);
  struct Case {
    bool enforce;
    int status;
    std::string body;
  };
  for (const Case& c : {Case{false, 200, "page"}, Case{true, 403, "refused for debugging\n"}}) {
    EnforceLabelACLs() = c.enforce;
    help::Response response;
    help::HTTPHandlerOf("/debugtest")(response, help::Request{});
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
  EnforceLabelACLs() = false;
  aclreg::SetLabelACL(previous);
}

void RegisterTwice() {
  logging::InitLog();
  DefaultHandler().HandleDebugging("/twice", [](help::Response&, const help::Request&) {});
  DefaultHandler().HandleDebugging("/twice", [](help::Response&, const help::Request&) {});
}

TEST(VelmorhttpDeathTest, PatternRegisteredTwiceStopsTheProcess) {
  EXPECT_EXIT(RegisterTwice(), testing::ExitedWithCode(2), "http: multiple registrations for /twice");
}

}  // namespace
}  // namespace velmorhttp
