// Debug pages behind the debugging checks, and the registration monitors.
#include "net/http/velmorhttp/velmorhttp.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/log/log_init.h"
#include "core/scoped_env.h"
#include "net/rpc/aclreg/label_acl.h"

namespace velmorhttp {
namespace {

// Refuses every request, naming the label.
class Refusing final : public aclreg::LabelACLInterface {
 public:
  core::Error CheckAccess(std::string_view, std::string_view label) override {
    return core::New("refused for " + std::string(label));
  }
  // Passes on to CheckAccess, so both ways of asking give the same refusal text. The wrappers
  // under test ask through this one.
  core::Error CheckAccessHTTP(const help::Request&, std::string_view label) override {
    return CheckAccess("", label);
  }
};

// Records the labels it is asked about; refuses or allows as told.
class Recording final : public aclreg::LabelACLInterface {
 public:
  explicit Recording(bool refuse) : refuse_(refuse) {}
  core::Error CheckAccess(std::string_view, std::string_view label) override {
    // Recorded before the answer is chosen, so allowed requests are counted as well as refused
    // ones.
    asked.emplace_back(label);
    return refuse_ ? core::New("no access to " + std::string(label)) : core::Error();
  }
  core::Error CheckAccessHTTP(const help::Request&, std::string_view label) override {
    return CheckAccess("", label);
  }
  std::vector<std::string> asked;

 private:
  bool refuse_;
};

// Installs a label list and the enforcement switch for one scope.
class ScopedLabelChecks {
 public:
  // SetLabelACL hands back the list it replaces, which is kept for the destructor to put back. The
  // new list is installed before enforcement is switched on.
  ScopedLabelChecks(aclreg::LabelACLInterface& acl, bool enforce) : previous_(aclreg::SetLabelACL(acl)) {
    EnforceLabelACLs() = enforce;
  }
  ~ScopedLabelChecks() {
    // Goes back to false, the switch's initial value, and not to whatever it was before, so these
    // scopes must not be nested. Enforcement ends before the old list returns.
    EnforceLabelACLs() = false;
    aclreg::SetLabelACL(previous_);
  }

 private:
  aclreg::LabelACLInterface& previous_;
};

TEST(VelmorhttpTest, DebuggingPagesBehindTheLabelCheck) {
  logging::InitLog();
  // Registered once for both cases below: the wrapper reads the enforcement switch on each
  // request, not at registration.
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
  // The refusing list is installed in both cases, so the 200 in the first shows that it is not
  // consulted while enforcement is off. In the second, the wrapper adds the line break to the
  // refusal's text.
  for (const Case& c : {Case{false, 200, "page"}, Case{true, 403, "refused for debugging\n"}}) {
    EnforceLabelACLs() = c.enforce;
    help::Response response;
    help::HTTPHandlerOf("/debugtest")(response, help::Request{});
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
  EnforceLabelACLs() = false;
  // The list installed above is a local object, so the previous one has to be back before this
  // function returns.
  aclreg::SetLabelACL(previous);
}

TEST(VelmorhttpTest, WrappersServeRefuseOrLetTheLocalNodeThrough) {
  logging::InitLog();
  // Gives "[fd5c:7e1a:44d0::1]:1234". The splitter drops the brackets, and the host left over
  // equals localNodeULA.
  const std::string local = "[" + std::string(localNodeULA) + "]:1234";
  const std::string refused = "no access to debugging\n";
  struct Case {
    const char* name;
    bool enforce;
    bool refuse;          // the label list refuses
    bool local_wrapper;   // HandleDebuggingOrLocalNode, else HandleDebugging
    const char* task;     // PELLAR_TASK_HANDLE, or null outside a cluster task
    std::string remote;
    int status;
    std::string body;
    size_t asked;         // how often the list was asked
  };
  // The local wrapper skips the list only if the process is in a task and the address splits into
  // the local node's host and a port. The bare address in the last row has no port and colons in
  // an unbracketed host, so it does not split and the list is asked, which gives 403 and a count
  // of 1.
  const Case cases[] = {
      {"off: label wrapper serves", false, true, false, nullptr, "10.1.2.3:80", 200, "page", 0},
      {"off: local wrapper serves", false, true, true, nullptr, "10.1.2.3:80", 200, "page", 0},
      {"on: label wrapper refused", true, true, false, nullptr, "10.1.2.3:80", 403, refused, 1},
      {"on: local wrapper refused", true, true, true, nullptr, "10.1.2.3:80", 403, refused, 1},
      {"on: label wrapper allowed", true, false, false, nullptr, "10.1.2.3:80", 200, "page", 1},
      {"on: local wrapper allowed", true, false, true, nullptr, "10.1.2.3:80", 200, "page", 1},
      {"local node inside a task", true, true, true, "7.job.user.1", local, 200, "page", 0},
      {"local node outside a task", true, true, true, nullptr, local, 403, refused, 1},
      {"local node, label wrapper", true, true, false, "7.job.user.1", local, 403, refused, 1},
      {"another host inside a task", true, true, true, "7.job.user.1", "[fd00::1]:1234", 403, refused, 1},
      {"no port inside a task", true, true, true, "7.job.user.1", std::string(localNodeULA), 403, refused, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new table for each case, since registering "/label" or "/local" a second time on the same
    // one would stop the process.
    help::HandlerTable table;
    std::unique_ptr<Handler> registry = NewHandler(table);
    const help::HTTPHandler page = [](help::Response& response, const help::Request&) { response.body += "page"; };
    registry->HandleDebugging("/label", page);
    registry->HandleDebuggingOrLocalNode("/local", page);
    Recording acl(c.refuse);
    // Declared after the list it installs, so it is destroyed first and the previous list is back
    // before `acl` goes away.
    ScopedLabelChecks checks(acl, c.enforce);
    // The local wrapper reads this variable when the request arrives, so it has to be set by the
    // call below; setting it after registration is early enough.
    core::ScopedEnv task("PELLAR_TASK_HANDLE", c.task);
    help::Request request;
    request.remote_addr = c.remote;
    help::Response response;
    table.HTTPHandlerOf(c.local_wrapper ? "/local" : "/label")(response, request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    // Tells a request served without asking from one the list allowed: both give 200 and "page",
    // but the count is 0 for the first and 1 for the second.
    EXPECT_EQ(acl.asked.size(), c.asked);
    for (const std::string& label : acl.asked) EXPECT_EQ(label, "debugging");
  }
}

TEST(VelmorhttpTest, MonitorsHearEveryRegistrationInOrder) {
  logging::InitLog();
  // A monitor cannot be removed and stays for the rest of the process, so what it uses must
  // outlive this test. For the same reason it keeps only patterns that start with "/monitored", as
  // other tests register pages too.
  static std::mutex mu;
  static auto* heard = new std::vector<HandleMonitorInfo>;
  AddHandleMonitor([](const HandleMonitorInfo& info) {
    std::lock_guard lock(mu);
    if (info.Pattern.starts_with("/monitored")) heard->push_back(info);
  });
  const help::HTTPHandler page = [](help::Response&, const help::Request&) {};
  help::HandlerTable table;
  std::unique_ptr<Handler> registry = NewHandler(table);
  registry->HandleDebugging("/monitored/a", page);
  registry->HandleDebuggingOrLocalNode("/monitored/b", page);
  DefaultHandler().HandleDebugging("/monitored/default", page);
  struct Want {
    const char* api;
    const char* pattern;
    bool default_handler;
  };
  const Want want[] = {{"HandleDebugging", "/monitored/a", false},
                       {"HandleDebuggingOrLocalNode", "/monitored/b", false},
                       {"HandleDebugging", "/monitored/default", true}};
  // Held to the end of the test. Registering a page below this point would deadlock, because the
  // monitor takes the same mutex on the registering thread.
  std::lock_guard lock(mu);
  // Fatal, because the loop indexes `heard` by the positions of `want`.
  ASSERT_EQ(heard->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].pattern);
    EXPECT_EQ((*heard)[i].API, want[i].api);
    EXPECT_EQ((*heard)[i].Pattern, want[i].pattern);
    EXPECT_EQ((*heard)[i].DefaultHandler, want[i].default_handler);
    EXPECT_FALSE((*heard)[i].CallerText.empty());
  }
  EXPECT_TRUE(table.HTTPHandlerOf("/monitored/a"));
  EXPECT_TRUE(table.HTTPHandlerOf("/monitored/b"));
  EXPECT_FALSE(table.HTTPHandlerOf("/monitored/default")) << "the default registry's table is the default one";
  EXPECT_TRUE(help::HTTPHandlerOf("/monitored/default"));
}

// Run only as the statement of the death test, in a child process, so neither "/twice" nor the
// exit touches the other tests. The first registration must succeed for the second to be the one
// that stops the process.
void RegisterTwice() {
  logging::InitLog();
  DefaultHandler().HandleDebugging("/twice", [](help::Response&, const help::Request&) {});
  DefaultHandler().HandleDebugging("/twice", [](help::Response&, const help::Request&) {});
}

TEST(VelmorhttpDeathTest, PatternRegisteredTwiceStopsTheProcess) {
  // Both must hold: exit status 2, and this message in what the child writes to standard error.
  EXPECT_EXIT(RegisterTwice(), testing::ExitedWithCode(2), "http: multiple registrations for /twice");
}

}  // namespace
}  // namespace velmorhttp
