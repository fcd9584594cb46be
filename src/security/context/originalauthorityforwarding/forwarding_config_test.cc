// The forwarding configuration: the flags and the mode's value, the built-in
// ignored-services record, the excluded-method expressions, the forwarder's
// failure path, the cluster task identity and the once-only values.
#include "security/context/originalauthorityforwarding/forwarding_config.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/log/captured_messages.h"
#include "core/scoped_env.h"
#include "security/context/ignoredservices/ignoredservices.h"
#include "security/context/originalauthorityforwarding/originalauthorityforwarding.h"

namespace originalauthorityforwarding {
namespace {

// The component up, with ERROR records captured.
logging::CapturedMessages& Start() {
  // The lambda runs once per process, so initialization and capture are set up a single time. The
  // Take below drops records left by earlier tests, so a caller sees just its own.
  static auto* errors = [] {
    InitOriginalAuthorityForwarding();
    return &logging::CaptureRecordsOf(logging::Severity::kError);
  }();
  errors->Take();
  return *errors;
}

TEST(ForwardingConfigTest, FlagsInOrderWithTheirDefaults) {
  Start();
  const struct {
    const char* name;
    const char* def;
    const char* usage;
  } kFlags[] = {
      {"populate_original_authority_security_context_state", "true",
       "Populate SecurityContextState in OriginalAuthority."},
      {"rpc_forward_original_authority_mode", "DISABLED",
       "Choose a default OriginalAuthority forward mode. See docs/ARCHITECTURE.md, \"Original-authority "
       "forwarding\". This flag can be set to one of the following values: DISABLED, DARKLAUNCH, ENABLED_KELDO, "
       "ENABLED, ENABLED_V2."},
      {"rpc_forward_original_authority_excluded_methods", "",
       "A list of RPC methods that are excluded from OriginalAuthority forwarding. Wildcards are supported, e.g., "
       "\"ServiceName.*\", \"*Method\""},
      {"rpc_forward_original_authority_keldo_skip_nil_encrypted_ext", "true",
       "If true, skip OA forwarding in ENABLED_KELDO mode when encrypted extensions are nil. It has no effect in "
       "other modes. This flag preserves legacy behavior but new users should set this flag to false."},
  };
  // Compares the declared default text and usage of each flag, so rewording a usage string in
  // declareFlags means changing this table too.
  for (const auto& f : kFlags) {
    SCOPED_TRACE(f.name);
    const flag::Flag* declared = flag::Lookup(f.name);
    // Stops the test here when the flag is missing, since the next lines read through the pointer.
    ASSERT_NE(declared, nullptr);
    EXPECT_EQ(declared->def_value, f.def);
    EXPECT_EQ(declared->usage, f.usage);
  }
  EXPECT_TRUE(populateOriginalAuthoritySecurityContextState());
  EXPECT_EQ(forwardOriginalAuthorityMode(), forwardingMode::DISABLED);
  EXPECT_TRUE(forwardingExcludedMethods().empty()) << "no entry, not one empty entry";
  EXPECT_TRUE(forwardOriginalAuthorityKeldoSkipNilEncryptedExt());
}

// Covers both directions of the mode's text: Set from text to number, without regard to case and
// with surrounding white space refused, and String from number to name, including numbers that
// have no name.
TEST(ForwardingConfigTest, ModeValue) {
  const struct {
    const char* text;
    int32_t want;  // -1: refused
    const char* error;
  } kSets[] = {
      {"enabled_v2", forwardingMode::ENABLED_V2, ""},
      {"Darklaunch", forwardingMode::DARKLAUNCH, ""},
      {"DISABLED", forwardingMode::DISABLED, ""},
      {"enabled_keldo", forwardingMode::ENABLED_KELDO, ""},
      {"on", -1, "invalid forwardingMode value: \"on\""},
      {"", -1, "invalid forwardingMode value: \"\""},
      {"ENABLED\n", -1, "invalid forwardingMode value: \"ENABLED\\n\""},
      {" ENABLED", -1, "invalid forwardingMode value: \" ENABLED\""},
  };
  for (const auto& c : kSets) {
    SCOPED_TRACE(c.text);
    // Starts from ENABLED because no row expects it: an accepted text must move the value away,
    // and a refused one must leave it there.
    forwardingMode mode(forwardingMode::ENABLED);
    const core::Error err = mode.Set(c.text);
    if (c.want < 0) {
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_EQ(mode.value(), forwardingMode::ENABLED) << "unchanged";
    } else {
      EXPECT_TRUE(err.ok()) << err.Message();
      EXPECT_EQ(std::any_cast<int32_t>(mode.Get()), c.want);
    }
  }
  const struct {
    int32_t value;
    const char* text;
  } kNames[] = {
      {0, "DISABLED"}, {1, "DARKLAUNCH"},           {2, "ENABLED_KELDO"},          {3, "ENABLED"},
      {4, "ENABLED_V2"}, {7, "UNRECOGNIZED_MODE:7"}, {-1, "UNRECOGNIZED_MODE:-1"}, {5, "UNRECOGNIZED_MODE:5"},
  };
  for (const auto& c : kNames) EXPECT_EQ(forwardingMode(c.value).String(), c.text);
}

TEST(ForwardingConfigTest, BuiltInIgnoredServices) {
  const std::string_view bytes = ignoredServicesSerialized();
  // The byte size and the count of 94 pin the built-in list. Adding or removing a service means
  // updating them here and wherever else 94 appears in this file.
  EXPECT_EQ(bytes.size(), 1749u);
  const core::Result<std::set<std::string>> names = unmarshalIgnoredServices(bytes);
  ASSERT_TRUE(names.ok()) << names.error().Message();
  EXPECT_EQ(names->size(), 94u);
  // Compared as sets, so this checks that the serialized record and the readable list hold the
  // same names, not that their order agrees.
  EXPECT_EQ(*names, std::set<std::string>(ignoredServiceNames().begin(), ignoredServiceNames().end()));
  // The default list of the ignoredservices package must be contained in the built-in one; the
  // built-in one may hold more.
  for (const std::string& name : ignoredservices::defaultIgnoredServices()) EXPECT_EQ(names->count(name), 1u) << name;

  // Duplicates collapse.
  const core::Result<std::set<std::string>> twice = unmarshalIgnoredServices(std::string("\x0a\x01" "a\x0a\x01" "a"));
  // The literals above are split before "a" because a hex escape takes as many hex digits as
  // follow it, and "a" is one.
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(*twice, std::set<std::string>{"a"});

  // The length says five bytes but one follows, so the record is cut short and parsing fails.
  const core::Result<std::set<std::string>> broken = unmarshalIgnoredServices(std::string("\x0a\x05" "a"));
  ASSERT_FALSE(broken.ok());
  // rfind with position 0 can match at the start only, so a result of 0 means the message begins
  // with this prefix.
  EXPECT_EQ(broken.error().Message().rfind("failed to parse Auto-Forwarding Ignored Services: ", 0), 0u)
      << broken.error().Message();
  // The wrapped cause must be the shared error, so a caller can recognize a parse failure without
  // reading the message.
  EXPECT_EQ(broken.error().Unwrap(), errIgnoredServicesParse());
}

// Pins both the text of the expression and what it matches. Since it is searched for anywhere in
// the name, "ServiceName.*" also excludes "/MyServiceName.Get", but not "/ServiceNameX.Get", where
// the escaped dot finds an "X".
TEST(ForwardingConfigTest, ExcludedMethodExpressions) {
  const struct {
    const char* entry;
    const char* expression;
    const char* method;
    bool match;
  } kCases[] = {
      {"ServiceName.*", R"(ServiceName\..*)", "/ServiceName.Get", true},
      {"ServiceName.*", R"(ServiceName\..*)", "/MyServiceName.Get", true},
      {"ServiceName.*", R"(ServiceName\..*)", "/ServiceNameX.Get", false},
      {"*Method", ".*Method", "/S.GetMethod", true},
      {"*Method", ".*Method", "/S.MethodX", true},
      {"Method", "Method", "/S.GetMethodX", true},
      {"a.b", R"(a\.b)", "/axb", false},
      {"", "", "/S.M", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.entry) + " " + c.method);
    // A braced list of one string, so the "" row passes one empty entry. Its expression is empty
    // and matches every method, unlike the list without entries tested below.
    core::Result<std::shared_ptr<const Forwarder>> made = newForwarder(ignoredServicesSerialized(), {c.entry});
    ASSERT_TRUE(made.ok()) << made.error().Message();
    ASSERT_EQ((*made)->excludedMethodREs.size(), 1u);
    const RE2& re = *(*made)->excludedMethodREs[0];
    EXPECT_EQ(re.pattern(), c.expression);
    // PartialMatch is the unanchored search: "*Method" matches "/S.MethodX" although text follows
    // the match.
    EXPECT_EQ(RE2::PartialMatch(c.method, re), c.match);
  }

  core::Result<std::shared_ptr<const Forwarder>> none = newForwarder(ignoredServicesSerialized(), {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE((*none)->excludedMethodREs.empty());
  EXPECT_EQ((*none)->ignoredServices.size(), 94u);
}

// The text "a,,b" must give three entries with an empty one in the middle. The child's exit code
// tells which step failed: 3 the flag was refused, 4 no forwarder was made, 5 the patterns differ.
TEST(ForwardingConfigTest, ExcludedMethodsFlagKeepsEmptyEntries) {
  // In a child, so this process's flag keeps its default.
  EXPECT_EXIT(
      {
        Start();
        if (!flag::Set("rpc_forward_original_authority_excluded_methods", "a,,b").ok()) std::_Exit(3);
        core::Result<std::shared_ptr<const Forwarder>> made =
            newForwarder(ignoredServicesSerialized(), forwardingExcludedMethods());
        if (!made.ok()) std::_Exit(4);
        std::vector<std::string> patterns;
        for (const auto& re : (*made)->excludedMethodREs) patterns.push_back(re->pattern());
        std::_Exit(patterns == std::vector<std::string>{"a", "", "b"} ? 0 : 5);
      },
      testing::ExitedWithCode(0), "");
}

// Drives forwarderOrNone through a once-only value with two causes of failure, a bad expression
// and a bad record, and checks that the error is logged at the first request and not repeated.
TEST(ForwardingConfigTest, AFailedForwarderIsReportedOnceAndStaysAbsent) {
  logging::CapturedMessages& errors = Start();
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> entries;
    const char* cause;
  } kCases[] = {
      {"unbalanced parenthesis", std::string(ignoredServicesSerialized()), {"S.*", "a(b"}, "\"a(b\""},
      {"broken list", std::string("\x0a\x05" "a"), {}, "failed to parse Auto-Forwarding Ignored Services: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A local once-only value rather than the process's own, so both cases get a first computation
    // of their own.
    onceValue<std::shared_ptr<const Forwarder>> value([&] { return forwarderOrNone(c.bytes, c.entries); });
    // Standard error is captured around the first Get alone, because that is when the expressions
    // are compiled and RE2 would write its message if its error logging were on.
    testing::internal::CaptureStderr();
    const bool absent = value.Get() == nullptr;
    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(absent);
    EXPECT_EQ(stderrText.find("Error parsing"), std::string::npos) << "RE2 writes nothing itself: " << stderrText;
    const std::vector<std::string> records = errors.Take();
    // Asserted before records[0] is read below.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rfind("Failed to create Forwarder: ", 0), 0u) << records[0];
    EXPECT_TRUE(records[0].ends_with("; Original Authority forwarding will be disabled.")) << records[0];
    EXPECT_NE(records[0].find(c.cause), std::string::npos) << records[0];

    EXPECT_EQ(value.Get(), nullptr);
    EXPECT_TRUE(errors.Take().empty()) << "a second request writes nothing more";
  }
}

// Calls computePellarletInfo directly, which reads the environment each time, so one process can
// try several handles.
TEST(ForwardingConfigTest, ClusterTaskIdentity) {
  const struct {
    const char* handle;  // null: unset
    pellarletInfo want;
  } kCases[] = {
      {nullptr, {"", "", false}},
      {"", {"", "", false}},
      {"3.myjob.alice.12345", {"alice", "myjob", true}},
      {"garbage", {"", "", true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.handle ? c.handle : "(unset)");
    core::ScopedEnv env("PELLAR_TASK_HANDLE", c.handle);
    const pellarletInfo got = computePellarletInfo();
    EXPECT_EQ(got.user, c.want.user);
    // For "3.myjob.alice.12345" the job is the second part and the user the third; "garbage" names
    // neither, yet still counts as a cluster task.
    EXPECT_EQ(got.job, c.want.job);
    EXPECT_EQ(got.isPellarlet, c.want.isPellarlet);
  }
}

TEST(ForwardingConfigTest, OnceValueComputesOnceForConcurrentCallers) {
  std::atomic<int> computations{0};
  onceValue<std::shared_ptr<int>> value([&] {
    ++computations;
    return std::make_shared<int>(42);
  });
  std::vector<const std::shared_ptr<int>*> seen(16);
  std::vector<std::thread> threads;
  // Each thread writes its own element, and the vector has its full size beforehand, so no lock is
  // needed.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &value.Get(); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(computations.load(), 1);
  // Equal addresses show that all callers received the one stored object and not copies of it.
  for (const auto* got : seen) EXPECT_EQ(got, seen[0]);

  core::ScopedEnv env("PELLAR_TASK_HANDLE", "3.myjob.alice.12345");
  onceValue<pellarletInfo> identity(&computePellarletInfo);
  EXPECT_EQ(identity.Get().user, "alice");
  // Set while the first value is still in scope. Locals are destroyed in reverse order, so this
  // one is undone before the outer one.
  core::ScopedEnv later("PELLAR_TASK_HANDLE", "4.otherjob.bob.1");
  EXPECT_EQ(identity.Get().user, "alice") << "a later change has no effect";
  EXPECT_EQ(identity.Get().job, "myjob");
}

// The process's own values, in children, since each is made once per process.
TEST(ForwardingConfigTest, ProcessValuesAreMadeAtFirstUse) {
  // The flag and the handle are set before the first request and changed after it; the second
  // requests must give the first answers. Exit code 4 means a wrong forwarder, 5 a wrong user, 6 a
  // forwarder that changed, 7 an identity that changed.
  EXPECT_EXIT(
      {
        Start();
        core::ScopedEnv env("PELLAR_TASK_HANDLE", "3.myjob.alice.12345");
        if (!flag::Set("rpc_forward_original_authority_excluded_methods", "S.*").ok()) std::_Exit(3);
        const Forwarder* first = forwarder();
        if (first == nullptr || first->excludedMethodREs.size() != 1 || first->ignoredServices.size() != 94) {
          std::_Exit(4);
        }
        if (getCachedPellarletInfo().user != "alice") std::_Exit(5);
        (void)flag::Set("rpc_forward_original_authority_excluded_methods", "a(b");
        core::ScopedEnv later("PELLAR_TASK_HANDLE", nullptr);
        if (forwarder() != first || forwarder()->excludedMethodREs[0]->pattern() != R"(S\..*)") std::_Exit(6);
        std::_Exit(getCachedPellarletInfo().isPellarlet ? 0 : 7);
      },
      testing::ExitedWithCode(0), "");
  // A failure is kept as well: with "a(b" the first request gives null, and correcting the flag to
  // "S.*" does not bring a forwarder back. Exit code 5 means that the number of error records was
  // not one.
  EXPECT_EXIT(
      {
        logging::CapturedMessages& errors = Start();
        (void)flag::Set("rpc_forward_original_authority_excluded_methods", "a(b");
        if (forwarder() != nullptr) std::_Exit(3);
        (void)flag::Set("rpc_forward_original_authority_excluded_methods", "S.*");
        if (forwarder() != nullptr) std::_Exit(4);
        std::_Exit(errors.Take().size() == 1 ? 0 : 5);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace originalauthorityforwarding
