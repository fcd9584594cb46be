// The flag-change policy, the error page and the /flagz page.
#include <gtest/gtest.h>

#include <array>

#include "base/help/handler_table.h"
#include "base/help/help.h"
#include "base/log/log_init.h"
#include "core/format.h"
#include "monitoring/quorz/quorz.h"
#include "net/rpc/aclreg/label_acl.h"

namespace quorz {
namespace {

// Brings the component up once, with a string flag of the test's own.
void StartFlagz() {
  // The static initialiser runs once per process, however many tests call this function, so the
  // handlers and the test flag are registered a single time.
  static const bool started = [] {
    logging::InitLog();
    InitQuorz();
    flag::String("quorz_test_text", "initial", "a flag of the test");
    return true;
  }();
  (void)started;
}

// Sets the policy flags; each case starts from the defaults.
void Policy(bool quorz_can_set, bool flagz_can_set, const std::string& enabled, const std::string& disabled) {
  // A set core::Error converts to true, so ASSERT_FALSE means the flag was accepted. A failed
  // assertion leaves only this helper, not the calling test. The ServerStatus switch is not
  // touched here; tests that turn it on must turn it off again.
  ASSERT_FALSE(flag::Set("quorz_can_set_cmdline_flags", quorz_can_set ? "true" : "false"));
  ASSERT_FALSE(flag::Set("flagz_can_set_cmdline_flags", flagz_can_set ? "true" : "false"));
  ASSERT_FALSE(flag::Set("flagz_enabled_flags", enabled));
  ASSERT_FALSE(flag::Set("flagz_disabled_flags", disabled));
}

help::Response Serve(std::string_view path, std::string query) {
  help::Response response;
  // Calls the registered handler directly, without a server. The query is passed still
  // percent-encoded, so decoding is part of what the tests exercise.
  help::HTTPHandlerOf(path)(response, help::Request{.query = std::move(query), .form = ""});
  return response;
}

std::string ErrorPage(std::string_view escaped) {
  // Takes text that is already escaped and repeats the template byte for byte, so a change to the
  // page's markup has to be made here as well.
  return "<!DOCTYPE html>\n<html>\n<head>\n  <title>Error</title>\n</head>\n<body>\n  <pre>" + std::string(escaped) +
         "</pre>\n</body>\n</html>";
}

// Refuses every request, keeping the labels it was asked about.
class Refusing final : public aclreg::LabelACLInterface {
 public:
  std::vector<std::string> labels;
  core::Error CheckAccess(std::string_view, std::string_view label) override {
    // Records the label before refusing, which lets a test count the checks and see what was asked
    // for.
    labels.emplace_back(label);
    return core::New("no");
  }
  // Goes through CheckAccess so that both entry points add to the same list.
  core::Error CheckAccessHTTP(const help::Request&, std::string_view label) override { return CheckAccess("", label); }
};

TEST(FlagPolicyTest, StartUpRegistration) {
  StartFlagz();
  EXPECT_TRUE(help::HTTPHandlerOf("/flagz"));
  EXPECT_TRUE(help::HTTPHandlerOf("/quorz"));
  // Only the entries of the two pages are compared, as other components may register their own.
  std::vector<std::pair<std::string, std::string>> entries;
  for (const help::Entry& e : help::Entries()) {
    if (e.URL.starts_with("/flagz") || e.URL.starts_with("/quorz")) entries.emplace_back(e.URL, e.Doc.Text());
  }
  // In URL order, not registration order: InitFlagPolicy adds the logtostderr entry before the foo
  // one, yet foo is expected first.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"/flagz", "prints this server's commandline flags."},
      {"/flagz?flag=foo&value=bar", "sets the value of the \"foo\" flag to \"bar\"."},
      {"/flagz?flag=logtostderr", "prints the value of the \"logtostderr\" flag."},
      {"/quorz", "prints exported variables in HTML format."},
      {"/quorz?flag=foo&value=bar", "sets the value of the \"foo\" flag to \"bar\"."},
      {"/quorz?flag=logtostderr", "prints the value of the \"logtostderr\" flag."},
      {"/quorz?output=html", "prints exported variables in HTML format."},
      {"/quorz?output=htmldoc", "prints exported variables in HTML format with docstrings."},
      {"/quorz?output=text", "prints exported variables in pellarmon-readable format."},
      {"/quorz?var=uptime-in-ms", "prints the value of the \"uptime-in-ms\" variable."},
      {"/quorz?varregexp=rpc-.*", "prints the value of all variables that match \"rpc-.*\"."},
  };
  EXPECT_EQ(entries, want);
}

TEST(FlagPolicyTest, CanChangeFlag) {
  StartFlagz();
  struct Case {
    const char* name;
    bool flagz_can_set;
    std::string enabled, disabled;
    std::vector<std::pair<std::string, bool>> want;  // flag name, may change from /flagz
  };
  // Each row sets the /flagz switch and both lists, then names flags with the expected answer. "v,
  // vmodule" holds the names "v" and " vmodule", so the name without the blank is refused; "v,,x"
  // also holds the empty name, so "" is disabled.
  const Case cases[] = {
      {"defaults", false, "", "", {{"v", false}, {"quorz_test_text", false}}},
      {"switch on, lists empty", true, "", "", {{"v", true}, {"vmodule", true}, {"flagfile", false}}},
      {"disabled all beats enabled", true, "v", "all", {{"v", false}, {"all", false}}},
      {"enabled all is a name", true, "all", "", {{"all", true}, {"v", false}}},
      {"pieces keep their blanks", true, "v, vmodule", "", {{"v", true}, {"vmodule", false}, {" vmodule", true}}},
      {"disabled name", true, "", "v,,x", {{"v", false}, {"", false}, {"vmodule", true}}},
  };
  for (const Case& c : cases) {
    Policy(false, c.flagz_can_set, c.enabled, c.disabled);
    for (const auto& [name, allowed] : c.want) {
      EXPECT_EQ(CanChangeFlag(name, kFlagzPage), allowed) << c.name << ": " << name;
      // The /quorz switch is off in every row, so this source must be refused whatever the lists
      // allow to /flagz.
      EXPECT_FALSE(CanChangeFlag(name, kQuorzPage)) << c.name << ": " << name;
    }
  }
  Policy(false, false, "", "");
  EXPECT_EQ(flag::Lookup("flagz_disabled_flags")->value->String(), "");
  // Cutting gives b, a, an empty piece and a again; the set drops the second a and sorts the empty
  // name first, hence ",a,b".
  ASSERT_FALSE(flag::Set("flagz_disabled_flags", "b,a,,a"));
  EXPECT_EQ(flag::Lookup("flagz_disabled_flags")->value->String(), ",a,b");
}

// Each caller is held by its own switch only; a caller the policy does not
// know is held by none.
TEST(FlagPolicyTest, EachCallerHasItsOwnSwitch) {
  StartFlagz();
  struct Case {
    bool quorz, flagz, serverStatus;
    std::array<bool, 4> want;  // by source: /quorz, /flagz, set-flag call, unknown
  };
  // One switch at a time is on after a row with all off. The last column stays true, since source
  // 3 is not tied to a switch.
  const Case cases[] = {
      {false, false, false, {false, false, false, true}},
      {true, false, false, {true, false, false, true}},
      {false, true, false, {false, true, false, true}},
      {false, false, true, {false, false, true, true}},
  };
  for (const Case& c : cases) {
    // With both lists empty and "v" not protected, the switch alone decides the answer.
    Policy(c.quorz, c.flagz, "", "");
    ASSERT_FALSE(flag::Set("serverstatus_setflag_can_set_cmdline_flags", c.serverStatus ? "true" : "false"));
    for (int source = 0; source < 4; ++source) {
      EXPECT_EQ(CanChangeFlag("v", source), c.want[static_cast<size_t>(source)])
          << "switches " << c.quorz << c.flagz << c.serverStatus << ", source " << source;
    }
  }
  // Flags are global to the process, so the defaults are put back for the tests that follow.
  ASSERT_FALSE(flag::Set("serverstatus_setflag_can_set_cmdline_flags", "false"));
  Policy(false, false, "", "");

  struct Declared {
    const char* name;
    const char* def;
    const char* usage;
  };
  const Declared declared[] = {
      {"quorz_can_set_cmdline_flags", "false", "Enable the '/quorz' handler to change flags at runtime."},
      {"flagz_can_set_cmdline_flags", "false", "Enable the '/flagz' handler to change flags at runtime."},
      {"serverstatus_setflag_can_set_cmdline_flags", "false",
       "Enable the ServerStatus.SetFlag handler to change flags at runtime."},
      {"flagz_enabled_flags", "",
       "Comma separated list of command line flags that can be changed through /flagz, /quorz, or "
       "ServerStatus.SetFlag. If this flag is empty, all flags not blocked by --flagz_disabled_flags may be changed."},
      {"flagz_disabled_flags", "",
       "Comma separated list of command line flags that may not be changed through /flagz and /quorz, or "
       "ServerStatus.SetFlag. \"all\" means no flags may be changed."},
  };
  for (const Declared& d : declared) {
    const flag::Flag* f = flag::Lookup(d.name);
    // ASSERT rather than EXPECT, because the next lines dereference the pointer. They compare the
    // declared default, which earlier calls to Set do not alter.
    ASSERT_NE(f, nullptr) << d.name;
    EXPECT_EQ(f->def_value, d.def) << d.name;
    EXPECT_EQ(f->usage, d.usage) << d.name;
  }
}

// The protected flags, each by its own name: no caller may change one, not
// even with every switch on and the name in the enabled list, and neither
// page sets it. A name that only resembles a protected one is not protected.
TEST(FlagPolicyTest, ProtectedFlagsAreNeverChanged) {
  StartFlagz();
  const char* const kProtected[] = {
      "debugger_command",
      "flagfile",
      "narv2_policy_file",
      "narv2_policy_file_binary",
      "narv2_policy_file_binary_also",
      "narv2_prod_credentials_path",
      "fennet_verification_key_dir",
      "allow_form_submission",
      "http_labelacl_enforced",
      "rpc_labelacl_enforced",
      "rpc_proxy_allowlist",
      "rpc_proxy_whitelist",
      "rpc_proxy_denylist",
      "rpc_proxy_blacklist",
  };
  // A protected name the process does not declare is declared here, so that
  // a change that got through would show in its value.
  std::string all;
  for (const char* name : kProtected) {
    if (flag::Lookup(name) == nullptr) flag::String(name, "kept", "a protected flag of the test");
    // Builds the comma-separated form that the enabled list takes, with no blanks, since a blank
    // would become part of the name.
    all += std::string(all.empty() ? "" : ",") + name;
  }
  ASSERT_FALSE(flag::Set("serverstatus_setflag_can_set_cmdline_flags", "true"));
  // First an empty enabled list, which normally allows every flag, then one naming each protected
  // flag outright; neither may open them.
  for (const std::string& enabled : {std::string(), all}) {
    Policy(true, true, enabled, "");
    for (const char* name : kProtected) {
      // Source 3 matters most here: no switch holds it back, so only the protected list can refuse
      // it.
      for (int source : {int{kQuorzPage}, int{kFlagzPage}, int{kServerStatusSetFlag}, 3}) {
        EXPECT_FALSE(CanChangeFlag(name, source)) << name << " from source " << source;
      }
      // Read afresh instead of assuming "kept", because a flag declared elsewhere has a value of
      // its own.
      const std::string before = flag::Lookup(name)->value->String();
      const std::string query = core::Sprintf("flag=%s&value=changed", name);
      const help::Response flagz = Serve("/flagz", query);
      EXPECT_EQ(flagz.status, 500) << name;
      EXPECT_EQ(flagz.body, ErrorPage("Setting flag value is disallowed. See "
                                      "https://prendix.example/docs/operations/flag-hardening."))
          << name;
      const help::Response quorz = Serve("/quorz", query);
      EXPECT_EQ(quorz.status, 500) << name;
      // Only the message is looked for in this reply, whereas the /flagz reply above is compared
      // as a whole page.
      EXPECT_NE(quorz.body.find("<pre>Setting flag value is disallowed.</pre>"), std::string::npos) << name;
      EXPECT_EQ(flag::Lookup(name)->value->String(), before) << name;
    }
  }
  Policy(false, true, "", "");
  // The names differ by an underscore, a plural, a capital and a trailing blank. They need not be
  // declared, as CanChangeFlag does not look the flag up.
  for (const char* resembling : {"rpc_proxy_allow_list", "flagfiles", "Flagfile", "rpc_proxy_allowlist "}) {
    EXPECT_TRUE(CanChangeFlag(resembling, kFlagzPage)) << resembling;
  }
  ASSERT_FALSE(flag::Set("serverstatus_setflag_can_set_cmdline_flags", "false"));
  Policy(false, false, "", "");
}

TEST(FlagzTest, ListShowAndSet) {
  StartFlagz();
  Policy(false, true, "", "");
  // An empty flag name asks for the listing even with a value beside it, so this request must not
  // change anything.
  const help::Response listing = Serve("/flagz", "flag=&value=1");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.headers.at("Content-Type"), "text/plain; charset=utf-8");
  // Expecting these two lines next to each other also checks that the listing is in name order and
  // that an empty value prints as nothing after "=".
  EXPECT_NE(listing.body.find("--flagz_can_set_cmdline_flags=true\n--flagz_disabled_flags=\n"), std::string::npos);
  EXPECT_NE(listing.body.find("\n--quorz_test_text=initial\n"), std::string::npos) << "nothing changed";

  struct Case {
    const char* query;
    int status;
    std::string body;
  };
  // The rows run in order on the same flag: it is shown as "initial", set to empty, then set to
  // "a<b", which the checks after the loop rely on. A successful reply is plain text, so its "<"
  // is not escaped. A value that logtostderr cannot parse gets the same message as a failed lookup
  // in setFlag.
  const Case cases[] = {
      {"flag=quorz_test_text", 200, "initial\n"},
      {"flag=nosuch", 500, ErrorPage("Flag nosuch not found")},
      {"flag=quorz_test_text&value=", 200, "quorz_test_text set to \n"},
      {"flag=v&value=", 500, ErrorPage("(Command-line flag does not exist.)")},
      {"flag=logtostderr&value=maybe", 500, ErrorPage("(Command-line flag does not exist.)")},
      {"flag=quorz_test_text&value=a%3Cb", 200, "quorz_test_text set to a<b\n"},
      {"flag=flagfile&value=x", 500,
       ErrorPage("Setting flag value is disallowed. See https://prendix.example/docs/operations/flag-hardening.")},
  };
  for (const Case& c : cases) {
    const help::Response r = Serve("/flagz", c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    if (c.status == 500) {
      // The handler sets text/plain before it knows the outcome; errorReply has to replace that
      // header.
      EXPECT_EQ(r.headers.at("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.headers.at("X-Content-Type-Options"), "nosniff");
    }
  }
  EXPECT_EQ(flag::Lookup("quorz_test_text")->value->String(), "a<b");

  Refusing refusing;
  // The checker is installed by reference and lives on this stack, so the previous one must be
  // restored before the test ends. The checks in between are EXPECT, which lets the test reach
  // that step even when one fails.
  aclreg::LabelACLInterface& previous = aclreg::SetLabelACL(refusing);
  EXPECT_EQ(Serve("/flagz", "flag=quorz_test_text&value=1").body,
            ErrorPage("Setting flag value is disallowed due to LabelACL."));
  EXPECT_EQ(Serve("/flagz", "flag=quorz_test_text").body, "a<b\n") << "a refusal matters only for changes";
  // The reply is ignored; the request is made only so that the listing's access check is recorded
  // too.
  Serve("/flagz", "");
  aclreg::SetLabelACL(previous);
  // One label for each of the three requests: the change, the display and the listing.
  EXPECT_EQ(refusing.labels, (std::vector<std::string>{"admin", "admin", "admin"})) << "asked on every request";
  EXPECT_EQ(flag::Lookup("quorz_test_text")->value->String(), "a<b");

  help::Response escaped;
  // Called directly with markup characters to show that the template escapes the message, which
  // can contain a flag name taken from the request.
  errorReply(escaped, "<a & b>");
  EXPECT_EQ(escaped.body, ErrorPage("&lt;a &amp; b&gt;"));
}

}  // namespace
}  // namespace quorz
