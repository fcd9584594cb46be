// Proxy lists: the list text, the families and their flags, the access
// proxy's built-in list and the start-up check of the old and new flag names.
#include "net/rpc/proxy_acl.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/velmor/init.h"
#include "core/scoped_env.h"
#include "corp/access/ombrox/ombroxgroups/ombroxgroups.h"
#include "net/rpc/rpc_init.h"

namespace rpc {
namespace {

// One role set as "{...}": "*" for any role, the exact roles, the prefixes
// with their "*".
std::string Describe(const roleSet& set) {
  std::string out;
  auto put = [&out](const std::string& item) { out += (out.empty() ? "" : " ") + item; };
  if (set.anyRole) put("*");
  for (const std::string& role : set.roles) put(role);
  for (const std::string& prefix : set.rolePrefixes) put(prefix + "*");
  return "{" + out + "}";
}

// The whole list: "*{...}" for any proxy, then each named proxy.
std::string Describe(const proxyInfo& list) {
  std::string out;
  if (list.anyProxy) out += "*" + Describe(*list.anyProxy);
  if (list.proxies) {
    for (const auto& [proxy, roles] : *list.proxies) out += (out.empty() ? "" : " ") + proxy + Describe(roles);
  }
  return out;
}

TEST(ProxyInfoTest, ListTexts) {
  const struct {
    const char* text;
    const char* error;  // empty: accepted
    const char* value;
    const char* sets;
  } kRows[] = {
      {"a:x;;b:y,z*", "", "a:x;b:y,z*", "a{x} b{y z*}"},
      {"a:x:y", "bad mapping a:x:y", "", ""},
      {"p:r;bad;q:s", "bad mapping bad", "", "p{r}"},
      {"*:*", "", "*:*", "*{*}"},
      {"*:a*,*;p:*", "", "*:a*,*;p:*", "*{* a*} p{*}"},
      {"", "", "", ""},
      {"p:", "", "p:", "p{}"},
      {";;", "", "", ""},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.text);
    proxyInfo list;
    ASSERT_FALSE(list.set("old:x,y*"));
    const core::Error err = list.set(row.text);
    EXPECT_EQ(err ? err.Message() : "", row.error);
    EXPECT_EQ(list.value, row.value);
    EXPECT_EQ(list.String(), row.value);
    EXPECT_EQ(Describe(list), row.sets);
    EXPECT_FALSE(list.setByFlag);
    EXPECT_FALSE(list.Get().has_value());
  }
}

// The flag library's set marks the list; the plain set leaves the mark as it
// was, whether the text is accepted or not.
TEST(ProxyInfoTest, SetByFlag) {
  proxyInfo list;
  EXPECT_TRUE(list.Set("a:x:y"));
  EXPECT_TRUE(list.setByFlag);
  ASSERT_FALSE(list.set("p:r"));
  EXPECT_TRUE(list.setByFlag);
  proxyInfo other;
  ASSERT_FALSE(other.Set(""));
  EXPECT_TRUE(other.setByFlag);
}

// Every flag of a family is declared before its default is stored: the help
// shows an empty default, the list holds the default.
TEST(ProxyInfoTest, FamilyFlagsRecordAnEmptyDefault) {
  ProxyACL p;
  flag::FlagSet set("test", flag::ErrorHandling::ContinueOnError);
  registerProxyFlag(set, p, "test_proxy", "Test proxy", "*:untrusted", "bad:x");
  const struct {
    const char* name;
    const proxyInfo& list;
    const char* value;
  } kFlags[] = {
      {"test_proxy_whitelist", p.whitelist, "*:untrusted"},
      {"test_proxy_blacklist", p.blacklist, "bad:x"},
      {"test_proxy_allowlist", p.allowlist, "*:untrusted"},
      {"test_proxy_denylist", p.denylist, "bad:x"},
  };
  for (const auto& want : kFlags) {
    const flag::Flag* f = set.Lookup(want.name);
    ASSERT_NE(f, nullptr) << want.name;
    EXPECT_EQ(f->def_value, "") << want.name;
    EXPECT_EQ(f->value, &want.list) << want.name;
    EXPECT_EQ(want.list.value, want.value) << want.name;
    EXPECT_FALSE(want.list.setByFlag) << want.name;
  }
  ASSERT_FALSE(set.Set("test_proxy_allowlist", "p:r;"));
  EXPECT_TRUE(p.allowlist.setByFlag);
  EXPECT_EQ(p.allowlist.value, "p:r");
  EXPECT_EQ(set.Set("test_proxy_denylist", "a:x:y").Message(), "bad mapping a:x:y");
}

class ProxyFamiliesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitRpc(); }
};

TEST_F(ProxyFamiliesTest, FlagsOfTheTwoFamilies) {
  const std::string allow =
      "Please be extra careful in using the old -whitelist flag and new -allowlist flag together, or in migrating "
      "from the old one to the new one. The mixed usage of these flags has led to production outages. See "
      "docs/ARCHITECTURE.md, \"Proxy lists\".";
  const std::string deny =
      "Please be extra careful in using the old -blacklist flag and new -denylist flag together, or in migrating "
      "from the old one to the new one. The mixed usage of these flags has led to production outages. See "
      "docs/ARCHITECTURE.md, \"Proxy lists\".";
  const std::string http =
      "HTTP-over-RPC proxy. Allowlist indicating which combinations of proxy role / proxied roles are allowed for "
      "HTTP over RPC. Format: semicolon-separated list of colon-separated pairs of a proxy role and a "
      "comma-separated list of proxied roles. On both sides of the colon, the wildcard '*' is also accepted. "
      "Example: 'trusted-proxy:*;semi-trusted-proxy:a,b,c'. Roles of company-wide HTTP over Rillet proxies (e.g. "
      "Ombrox) are always allowed, no matter the flag value, though they can be blocked via the "
      "--http_over_rpc_proxy_blacklist flag if necessary. See docs/ARCHITECTURE.md, \"Proxy lists\".";
  const struct {
    const char* name;
    std::string usage;
    const char* value;
  } kFlags[] = {
      {"rpc_proxy_whitelist", "RPC proxy whitelist. " + allow, ""},
      {"rpc_proxy_blacklist", "RPC proxy blacklist. " + deny, ""},
      {"rpc_proxy_allowlist", "RPC proxy allowlist. " + allow, ""},
      {"rpc_proxy_denylist", "RPC proxy denylist. " + deny, ""},
      {"http_over_rpc_proxy_whitelist", http + " whitelist. " + allow, "*:untrusted-http-proxy"},
      {"http_over_rpc_proxy_blacklist", http + " blacklist. " + deny, ""},
      {"http_over_rpc_proxy_allowlist", http + " allowlist. " + allow, "*:untrusted-http-proxy"},
      {"http_over_rpc_proxy_denylist", http + " denylist. " + deny, ""},
  };
  for (const auto& want : kFlags) {
    const flag::Flag* f = flag::Lookup(want.name);
    ASSERT_NE(f, nullptr) << want.name;
    EXPECT_EQ(f->usage, want.usage) << want.name;
    EXPECT_EQ(f->def_value, "") << want.name;
    EXPECT_EQ(f->value->String(), want.value) << want.name;
    EXPECT_EQ(f->import_path, "velmor3/net/rpc") << want.name;
  }
  ASSERT_NE(defaultProxyACL(), nullptr);
  EXPECT_EQ(flag::Lookup("rpc_proxy_allowlist")->value, &defaultProxyACL()->allowlist);
  EXPECT_EQ(flag::Lookup("http_over_rpc_proxy_blacklist")->value, &HTTPProxyACL()->blacklist);
  EXPECT_EQ(defaultProxyACL()->mergedWith, nullptr);
  EXPECT_EQ(defaultPlusOmbroxProxyACL()->mergedWith, defaultProxyACL());
  EXPECT_EQ(HTTPProxyACL()->mergedWith, defaultPlusOmbroxProxyACL());
}

// The access proxy's groups, each for any role, in both lists and not as by
// flag.
TEST_F(ProxyFamiliesTest, AccessProxyList) {
  ProxyACL p;
  ASSERT_FALSE(p.whitelist.Set("old:x"));
  setOmbroxProxyList(p, {"g1", "g2"});
  for (const proxyInfo* list : {&p.whitelist, &p.allowlist}) {
    EXPECT_EQ(list->value, "g1:*;g2:*");
    EXPECT_EQ(Describe(*list), "g1{*} g2{*}");
  }
  EXPECT_TRUE(p.whitelist.setByFlag) << "the mark stays as it was";
  EXPECT_FALSE(p.allowlist.setByFlag);
  EXPECT_EQ(p.denylist.value, "");

  // The process's list holds the groups chosen at start-up.
  const ProxyACL& ombrox = *defaultPlusOmbroxProxyACL();
  ASSERT_FALSE(ombroxgroups::Ombrox().empty());
  EXPECT_EQ(ombrox.allowlist.value, ombrox.whitelist.value);
  EXPECT_EQ(ombrox.allowlist.value.substr(0, ombroxgroups::Ombrox()[0].size() + 3),
            ombroxgroups::Ombrox()[0] + ":*;");
  EXPECT_FALSE(ombrox.allowlist.setByFlag);
  EXPECT_FALSE(ombrox.whitelist.setByFlag);
}

// The decision without the process: exempt users and where the task's user
// is asked for.
TEST(ProxyFlagConflictTest, Decisions) {
  const std::string_view kAllow =
      "If both flags rpc_proxy_allowlist and rpc_proxy_whitelist are set, they cannot be set to different values.";
  const std::string_view kDeny =
      "If both flags rpc_proxy_denylist and rpc_proxy_blacklist are set, they cannot be set to different values.";
  const struct {
    const char* name;
    const char* allow;  // null: not set by flag
    const char* white;
    const char* deny;
    const char* black;
    bool disabled;
    const char* handle;
    const char* user;       // the task's user, as the handle names it
    std::string_view want;  // empty: no conflict
    bool userAsked;
  } kRows[] = {
      {"exempt user", "p:r", "p:s", nullptr, nullptr, false, "1.j.alice.5", "alice", "", true},
      {"user not exempt", "p:r", "p:s", nullptr, nullptr, false, "1.j.bob.5", "bob", kAllow, true},
      {"outside a task", "p:r", "p:s", nullptr, nullptr, false, "", "", "", false},
      {"any proxy any role", "*:*", "p:s", nullptr, nullptr, false, "1.j.bob.5", "bob", "", false},
      {"equal lists", "p:r", "p:r", nullptr, nullptr, false, "1.j.bob.5", "bob", "", false},
      {"one name only", "p:r", nullptr, nullptr, nullptr, false, "1.j.bob.5", "bob", "", false},
      {"check disabled", "p:r", "p:s", "p:r", "p:s", true, "1.j.bob.5", "bob", "", false},
      {"denylists, exempt user", nullptr, nullptr, "p:r", "p:s", false, "1.j.alice.5", "alice", kDeny, false},
      {"exempt allowlists, conflicting denylists", "p:r", "p:s", "p:r", "p:s", false, "", "", kDeny, false},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    ProxyACL p;
    const std::pair<proxyInfo*, const char*> lists[] = {
        {&p.allowlist, row.allow}, {&p.whitelist, row.white}, {&p.denylist, row.deny}, {&p.blacklist, row.black}};
    for (const auto& [list, text] : lists) {
      if (text != nullptr) {
        ASSERT_FALSE(list->Set(text));
      }
    }
    bool asked = false;
    const std::optional<std::string_view> got = proxyFlagConflict(
        p, row.disabled, row.handle,
        [&] {
          asked = true;
          return std::string(row.user);
        },
        {"alice"});
    EXPECT_EQ(got.value_or(""), row.want);
    EXPECT_EQ(asked, row.userAsked);
  }
}

// The check as the start-up hook: each row brings the core up in a child
// process and runs Init with the row's flags and task handle. A FATAL row
// ends on the FATAL path; the others return from Init.
TEST(ProxyFlagCheckDeathTest, StartUpHook) {
  // A fresh process per row: the test process's own tasks stay out of it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* kInTask = "3.myjob.alice.1234";
  const std::string kAllow = "If both flags rpc_proxy_allowlist and rpc_proxy_whitelist are set, they cannot be set "
                             "to different values\\.";
  const std::string kDeny = "If both flags rpc_proxy_denylist and rpc_proxy_blacklist are set, they cannot be set "
                            "to different values\\.";
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* handle;  // null: no task handle
    std::string fatal;   // empty: Init returns
  } kRows[] = {
      {"allowlists outside a task", {"--rpc_proxy_allowlist=p:r", "--rpc_proxy_whitelist=p:s"}, nullptr, ""},
      {"allowlists in a task", {"--rpc_proxy_allowlist=p:r", "--rpc_proxy_whitelist=p:s"}, kInTask, kAllow},
      {"allowlists, check off",
       {"--rpc_proxy_allowlist=p:r", "--rpc_proxy_whitelist=p:s", "--rillet_disable_proxy_flags_sanity_check"},
       kInTask,
       ""},
      {"allowlist for any proxy and role", {"--rpc_proxy_allowlist=*:*", "--rpc_proxy_whitelist=p:s"}, kInTask, ""},
      {"denylists outside a task", {"--rpc_proxy_denylist=p:r", "--rpc_proxy_blacklist=p:s"}, nullptr, kDeny},
      {"denylists in a task", {"--rpc_proxy_denylist=p:r", "--rpc_proxy_blacklist=p:s"}, kInTask, kDeny},
      {"denylists, check off",
       {"--rpc_proxy_denylist=p:r", "--rpc_proxy_blacklist=p:s", "--rillet_disable_proxy_flags_sanity_check"},
       nullptr,
       ""},
      {"normalised values equal", {"--rpc_proxy_allowlist=p:r;", "--rpc_proxy_whitelist=p:r"}, kInTask, ""},
      {"one name, the other at its default", {"--rpc_proxy_allowlist=p:r", "--rpc_proxy_denylist=q:s"}, kInTask, ""},
      {"HTTP-over-RPC lists are not checked",
       {"--http_over_rpc_proxy_allowlist=p:r", "--http_over_rpc_proxy_whitelist=p:s",
        "--http_over_rpc_proxy_denylist=p:r", "--http_over_rpc_proxy_blacklist=p:s"},
       kInTask,
       ""},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    // The child's log goes to standard error alone: it ends without the
    // destructors that would remove a directory made for it.
    auto startUp = [&] {
      core::ScopedEnv handle("PELLAR_TASK_HANDLE", row.handle);
      InitRpc();
      std::vector<std::string> text = {"proxy_check_test", "--disable_log_to_disk"};
      text.insert(text.end(), row.args.begin(), row.args.end());
      std::vector<char*> argv;
      for (std::string& arg : text) argv.push_back(arg.data());
      argv.push_back(nullptr);
      velmor::Init(static_cast<int>(text.size()), argv.data());
      std::exit(0);
    };
    if (row.fatal.empty()) {
      EXPECT_EXIT(startUp(), testing::ExitedWithCode(0), "");
    } else {
      EXPECT_EXIT(startUp(), testing::KilledBySignal(SIGABRT), row.fatal);
    }
  }
}

}  // namespace
}  // namespace rpc
