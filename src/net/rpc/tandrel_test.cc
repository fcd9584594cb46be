// Tandrel enablement: the target flag, the built-in rollout configuration, the
// satellite detection and its computed-once value.
#include "net/rpc/computed_once.h"
#include "net/rpc/tandrel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <latch>
#include <thread>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/captured_messages.h"
#include "base/log/verbosity.h"
#include "core/format.h"
#include "core/scoped_env.h"
#include "net/proto2/schema_lookup.h"
#include "net/rpc/rpc_init.h"
#include "production/machine_locality/proto/locality_data.pb.h"
#include "production/machine_locality/proto/machine_locality_public.pb.h"
#include "util/hash/fingerprint2011.h"

namespace rpc {
namespace {

using production::machine_locality::LocalityKind;
using production::machine_locality::Value;

// Compares lists, errors and log records as plain text, so a table row states its whole
// expectation as strings such as "[blade:a !blade:b]". Configuration rows go through Parsed, which
// sets the task and cell variables around one parse of text that Target builds. Detection rows go
// through SatelliteTest::Detect, which swaps the three host operations for lambdas over a FakeHost
// and drains the log captures around the run. The start-up tests need InitRpc to have run, since
// they look the flag up by name.
std::string Joined(const std::vector<std::string>& list) { return core::Sprintf("%v", list); }

TEST(TandrelTargetsTest, FlagValues) {
  // %q prints the offending piece in quotes. For a duplicate that is the later piece as written,
  // "!" included, so "blade:a,!blade:a" names "!blade:a".
  const std::string kInvalid =
      "invalid target %q: must be 'blade:service', optionally prefixed with '!', or a special token (*, !*, "
      "NON_PROD_ZARVIK_ZUZ_PILOT); wildcards are only allowed at the end of the service name";
  const std::string kDuplicate = "all targets must be unique; found duplicate target %q";
  const struct {
    const char* text;
    std::string error;  // empty: accepted
    const char* list;   // the list afterwards
  } kRows[] = {
      {" blade:a , !blade:b* , ", "", "[blade:a !blade:b*]"},
      {"blade:a,!blade:a", core::Sprintf(kDuplicate, "!blade:a"), "[blade:old]"},
      {"*,!*", core::Sprintf(kDuplicate, "!*"), "[blade:old]"},
      {"blade:a,blade:a", core::Sprintf(kDuplicate, "blade:a"), "[blade:old]"},
      {"other:a", core::Sprintf(kInvalid, "other:a"), "[blade:old]"},
      {"blade:a*b", core::Sprintf(kInvalid, "blade:a*b"), "[blade:old]"},
      {"blade:a**", core::Sprintf(kInvalid, "blade:a**"), "[blade:old]"},
      {"blade:", core::Sprintf(kInvalid, "blade:"), "[blade:old]"},
      {"blade:a:b", core::Sprintf(kInvalid, "blade:a:b"), "[blade:old]"},
      {"!", core::Sprintf(kInvalid, "!"), "[blade:old]"},
      {"blade:*", "", "[blade:*]"},
      {"NON_PROD_ZARVIK_ZUZ_PILOT,!blade:x", "", "[NON_PROD_ZARVIK_ZUZ_PILOT !blade:x]"},
      {"*", "", "[*]"},
      {" , ", "", "[]"},
  };
  // Each row starts from a value already holding "blade:old". A refused text must leave that list
  // in place, and an accepted one must replace it rather than add to it, even when it yields no
  // target, as " , " does.
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.text);
    tandrelTargetListValue value;
    ASSERT_FALSE(value.Set("blade:old"));
    const core::Error err = value.Set(row.text);
    // An error converts to true when set, so an accepted text is compared as "".
    EXPECT_EQ(err ? err.Message() : "", row.error);
    EXPECT_EQ(Joined(value.targets()), row.list);
    // The cast must name the exact type stored in the std::any; any other type throws
    // std::bad_any_cast.
    EXPECT_EQ(Joined(std::any_cast<std::vector<std::string>>(value.Get())), row.list);
  }
  tandrelTargetListValue value;
  ASSERT_FALSE(value.Set("blade:a,!blade:b*"));
  // The joined text has no blanks and keeps "!" and "*", so it can be given to Set again.
  EXPECT_EQ(value.String(), "blade:a,!blade:b*");
}

// The process's task, cell and the configuration text of one row.
struct ConfigRow {
  const char* name;
  const char* handle;  // null: outside a cluster task
  const char* cell;    // null: unset
  std::string config;
  std::string want;  // the list, or the error text
};

// Returns the list or the error message as one string, so a row needs a single comparison for both
// outcomes.
std::string Parsed(const ConfigRow& row) {
  // Both guards are named locals, so they last until the function returns and the variables are in
  // place while the configuration is parsed.
  core::ScopedEnv handle("PELLAR_TASK_HANDLE", row.handle);
  core::ScopedEnv cell("PELLAR_CELL", row.cell);
  core::Result<std::vector<std::string>> got = parseHardcodedTandrelConfig(row.config);
  return got.ok() ? Joined(*got) : got.error().Message();
}

// "target: T cell_configs { cells: C percentage: P }" for each entry.
std::string Target(const std::string& target, const std::vector<std::pair<std::string, int>>& entries) {
  // Target("blade:a", {{"c1", 0}}) gives: target_configs { target: "blade:a" cell_configs { cells:
  // "c1" percentage: 0 } }. With no entries the target stands alone, which is enough for rows that
  // fail on the target itself.
  std::string out = core::Sprintf("target_configs { target: %q", target);
  for (const auto& [cell, percentage] : entries) {
    out += core::Sprintf(" cell_configs { cells: %q percentage: %d }", cell, percentage);
  }
  // The closing newline lets several results be joined into one configuration with +.
  return out + " }\n";
}

TEST(TandrelConfigTest, TargetsOfTheProcess) {
  // The job name is the second dot-separated part of the handle. It must stay the same "myjob"
  // that is hashed below, or the two bucket rows test the wrong threshold.
  const char* kTask = "3.myjob.alice.1234";
  // The job's bucket: the low 32 bits of its name's fingerprint as a signed
  // number, modulo 100, made non-negative.
  int bucket = static_cast<int32_t>(static_cast<uint32_t>(fingerprint2011::Hash("myjob"))) % 100;
  // In C++ the remainder takes the sign of the dividend: a hash ending in -30 gives -30 here and
  // becomes 70. The bucket thus lies in 0 to 99, and bucket + 1 is still a valid percentage.
  if (bucket < 0) bucket += 100;
  // Inside a task in cell c1 neither target would be enabled: one is at 0 everywhere, the other
  // names only c9. Getting both back shows that cells and percentages are not applied outside a
  // task.
  const std::string everywhere_off = Target("blade:a", {{"*", 0}}) + Target("!blade:b", {{"c9", 0}});
  // The "bucket + 1" and "bucket" rows pin the strict comparison: for a bucket of 42, a percentage
  // of 43 enables the target and 42 does not. The configuration-order row lists blade:z before
  // blade:a, so a sorted result would fail.
  const ConfigRow kRows[] = {
      {"outside a task, every valid target", nullptr, "c1", everywhere_off, "[blade:a !blade:b]"},
      {"a task without a cell counts as outside", kTask, nullptr, everywhere_off, "[blade:a !blade:b]"},
      {"every cell at 100", kTask, "c1", Target("blade:a", {{"*", 100}}), "[blade:a]"},
      {"every cell at 0", kTask, "c1", Target("blade:a", {{"*", 0}}), "[]"},
      {"another cell", kTask, "c1", Target("blade:a", {{"c2", 100}}), "[]"},
      {"too low first, a later entry includes", kTask, "c1", Target("blade:a", {{"c1", 0}, {"*", 100}}),
       "[blade:a]"},
      {"bucket + 1", kTask, "c1", Target("blade:a", {{"c1", bucket + 1}}), "[blade:a]"},
      {"bucket", kTask, "c1", Target("blade:a", {{"c1", bucket}}), "[]"},
      {"in configuration order", kTask, "c1",
       Target("blade:z", {{"*", 100}}) + Target("blade:n", {{"*", 0}}) + Target("blade:a", {{"c1", 100}}),
       "[blade:z blade:a]"},
      {"invalid target", nullptr, nullptr, Target("blade:a", {}) + Target("other:x", {}),
       "invalid target \"other:x\": each target must be a valid NORQUIL target following the format "
       "'blade:service' or '!blade:service'; wildcards are only allowed at the end of the service name"},
      {"unparsable", nullptr, nullptr, "bogus: 1",
       "failed to parse hardcoded Tandrel config: 1:6: Message type \"rpc2.contrib.TandrelRolloutConfig\" has no "
       "field named \"bogus\"."},
      {"empty", kTask, "c1", "", "[]"},
  };
  for (const ConfigRow& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Parsed(row), row.want);
  }
}

// Text nested deeper than the schema's three levels fails on its first
// unknown field name, long before the parser's nesting limit.
TEST(TandrelConfigTest, DeepText) {
  std::string deep;
  // The braces are never closed, which does not matter because parsing stops at the second field
  // name.
  for (int i = 0; i < 20000; ++i) deep += "target_configs { ";
  const std::string got = Parsed({"deep", nullptr, nullptr, deep, ""});
  // One repeat is 17 characters, so the second name fills columns 18 to 31 and the brace after it
  // stands at column 33. The reported position is that of the token after the unknown name, as 1:6
  // is for "bogus: 1".
  EXPECT_EQ(got, "failed to parse hardcoded Tandrel config: 1:33: Message type \"rpc2.contrib.TargetConfig\" has no "
                 "field named \"target_configs\".");
}

// The built-in configuration is empty: no target, no error.
TEST(TandrelConfigTest, BuiltInConfiguration) { EXPECT_TRUE(hardcodedTandrelTargets().empty()); }

// The three operations, replaced for one row.
struct FakeHost {
  // When set, listing the interfaces fails and the entries below are not used.
  core::Error interfacesError;
  // A vector rather than a map, because the detection must see the interfaces in the row's order
  // for the expected lookups to match.
  std::vector<std::pair<NetInterface, core::Result<std::vector<InterfaceAddr>>>> interfaces;
  std::map<std::string, core::Result<Value>> lookups;  // by IP text; absent: a value without text
  std::vector<std::string> asked;                     // the IP texts looked up
};

ipaddress::IP IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return ipaddress::IP(std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                                   static_cast<char>(d)});
}

// A lookup answer that makes its address count as satellite. The content of the text does not
// matter to the rows, only that there is some.
Value Text(const std::string& text) {
  Value v;
  v.set_stringval(text);
  return v;
}

// Runs the detection against a made-up host. The captures are shared by the whole suite, so Detect
// empties them before each run.
class SatelliteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Function-local statics make each capture once per process, even when the suite is set up
    // again in a repeated run.
    static auto& warnings = logging::CaptureRecordsOf(logging::Severity::kWarning);
    static auto& infos = logging::CaptureRecordsOf(logging::Severity::kInfo);
    warnings_ = &warnings;
    infos_ = &infos;
  }

  // Runs the detection on `host`; `records` gets the WARNING and INFO
  // messages, "W " and "I " first.
  bool Detect(FakeHost& host, std::vector<std::string>& records) {
    // The three replacements are locals that hold references to `host`, so they must stay in scope
    // until detectIsSatellite has returned.
    auto interfaces = netInterfaces().ScopedReplace([&]() -> core::Result<std::vector<NetInterface>> {
      if (host.interfacesError) return host.interfacesError;
      std::vector<NetInterface> out;
      for (const auto& [i, addrs] : host.interfaces) out.push_back(i);
      return out;
    });
    auto addrs = interfaceAddrs().ScopedReplace([&](const NetInterface& i) {
      for (const auto& [known, list] : host.interfaces) {
        if (known.Name == i.Name) return list;
      }
      // The lambda's return type is deduced and both returns must agree, so the error is wrapped
      // in the same Result type as the list. It is reached only for an interface name the row does
      // not have.
      return core::Result<std::vector<InterfaceAddr>>(core::New("no such interface"));
    });
    auto lookup = machineLookupIP().ScopedReplace([&](std::string_view ip, LocalityKind kind) {
      EXPECT_EQ(kind, production::machine_locality::IP_SATELLITE);
      // Noted before the answer is chosen, so failed lookups are listed too.
      host.asked.emplace_back(ip);
      auto it = host.lookups.find(std::string(ip));
      // An address without an entry gives a successful but empty Value, which keeps "no text"
      // apart from a lookup error.
      return it != host.lookups.end() ? it->second : core::Result<Value>(Value());
    });
    // Drops whatever earlier rows or tests have logged, so the records below belong to this run
    // alone.
    warnings_->Take();
    infos_->Take();
    const bool got = detectIsSatellite();
    // Warnings come first and then infos, whatever order they were written in; a row expecting
    // both must list them that way.
    for (const std::string& m : warnings_->Take()) records.push_back("W " + m);
    for (const std::string& m : infos_->Take()) records.push_back("I " + m);
    return got;
  }

  static logging::CapturedMessages* warnings_;
  static logging::CapturedMessages* infos_;
};
logging::CapturedMessages* SatelliteTest::warnings_ = nullptr;
logging::CapturedMessages* SatelliteTest::infos_ = nullptr;

TEST_F(SatelliteTest, Detection) {
  const ipaddress::IP ip1 = IPv4(10, 0, 0, 1);
  const ipaddress::IP ip2 = IPv4(10, 0, 0, 2);
  const ipaddress::IP mask = IPv4(255, 255, 255, 0);
  // The hardware address row gives its length of 6 explicitly, because the bytes contain a zero
  // that would end a plain literal after two.
  const struct {
    const char* name;
    FakeHost host;
    // The satellite INFO record is expected at 2 and absent at 1.
    int verbosity;
    bool want;
    // The addresses that must reach the lookup, in order. An empty address or one of another kind
    // must not appear here.
    std::vector<std::string> asked;
    std::vector<std::string> records;
  } kRows[] = {
      {"interfaces fail", {core::New("boom"), {}, {}, {}}, 0, false, {},
       {"W rpc: Error getting network interfaces: boom"}},
      {"addresses of one interface fail, the next is tried",
       {{}, {{{"eth0"}, core::New("gone")}, {{"eth1"}, std::vector<InterfaceAddr>{IPNet{ip1, mask}}}},
        {{"10.0.0.1", Text("sat")}}, {}},
       0, true, {"10.0.0.1"},
       {"W rpc: Error getting addresses for interface eth0: gone"}},
      {"an address of another kind",
       {{},
        {{{"eth0"}, std::vector<InterfaceAddr>{HardwareAddr{std::string("\x02\xab\x00\x01\x02\x03", 6)}, IPAddr{ip2}}}},
        {},
        {}},
       0, false, {"10.0.0.2"},
       {"W rpc: Unexpected address type net.HardwareAddr for address 02:ab:00:01:02:03"}},
      {"an empty address is skipped",
       {{}, {{{"eth0"}, std::vector<InterfaceAddr>{IPAddr{}, IPNet{ip1, mask}}}}, {}, {}}, 0, false, {"10.0.0.1"}, {}},
      {"a satellite address, quiet",
       {{}, {{{"eth0"}, std::vector<InterfaceAddr>{IPNet{ip1, mask}, IPNet{ip2, mask}}}}, {{"10.0.0.2", Text("s")}},
        {}},
       1, true, {"10.0.0.1", "10.0.0.2"}, {}},
      {"a satellite address at -v=2",
       {{}, {{{"lo"}, std::vector<InterfaceAddr>{}}, {{"eth0"}, std::vector<InterfaceAddr>{IPAddr{ip1}}}},
        {{"10.0.0.1", Text("s")}}, {}},
       2, true, {"10.0.0.1"},
       {"I rpc: Detected satellite environment: IP 10.0.0.1 on interface eth0 is a satellite IP"}},
      {"a lookup error",
       {{}, {{{"eth0"}, std::vector<InterfaceAddr>{IPAddr{ip1}}}}, {{"10.0.0.1", core::New("x")}}, {}},
       2, false, {"10.0.0.1"}, {}},
      {"a value without text", {{}, {{{"eth0"}, std::vector<InterfaceAddr>{IPAddr{ip1}}}}, {}, {}}, 2, false,
       {"10.0.0.1"}, {}},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    // A copy, because the table is const and Detect appends to `asked`.
    FakeHost host = row.host;
    ASSERT_TRUE(logging::SetVerbosity(std::to_string(row.verbosity)).ok());
    std::vector<std::string> records;
    EXPECT_EQ(Detect(host, records), row.want);
    EXPECT_EQ(host.asked, row.asked);
    EXPECT_EQ(records, row.records);
  }
  // The verbosity is process-wide, so it is put back for the tests that follow.
  ASSERT_TRUE(logging::SetVerbosity("0").ok());
}

// The first of eight callers runs the detection; the others wait for it and
// see its answer. A value of the test's own: the process's is computed once
// per process, so a repeated run would find it kept.
TEST(SatelliteValueTest, DetectionRunsOnceConcurrent) {
  // Counts interface listings, of which one detection makes one.
  std::atomic<int> runs = 0;
  // Holds every caller back until all eight threads exist, so that they reach Get together and
  // contend for the first computation.
  std::latch asked(1);
  auto interfaces = netInterfaces().ScopedReplace([&]() -> core::Result<std::vector<NetInterface>> {
    ++runs;
    return std::vector<NetInterface>{{"eth0"}};
  });
  auto addrs = interfaceAddrs().ScopedReplace([](const NetInterface&) {
    return core::Result<std::vector<InterfaceAddr>>(std::vector<InterfaceAddr>{IPAddr{IPv4(10, 0, 0, 1)}});
  });
  auto lookup = machineLookupIP().ScopedReplace(
      [](std::string_view, LocalityKind) { return core::Result<Value>(Text("s")); });
  // Created after the replacements, which must outlast it in use: the first Get calls through
  // them.
  computedOnce<bool> satellite(detectIsSatellite);
  std::vector<std::jthread> callers;
  std::atomic<int> satellites = 0;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      asked.wait();
      if (satellite.Get()) ++satellites;
    });
  }
  asked.count_down();
  // Destroying a std::jthread joins it, so the counters are final below. The explicit clear also
  // matters because `satellites` is declared after `callers` and would otherwise be destroyed
  // while threads may still add to it.
  callers.clear();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(satellites.load(), 8);
  // A later call, after all threads have ended, must still return the kept answer without another
  // run.
  EXPECT_TRUE(satellite.Get());
  EXPECT_EQ(runs.load(), 1);
}

class TandrelStartUpTest : public ::testing::Test {
 protected:
  // Runs before the suite's first test, so that the flag exists when it is looked up.
  static void SetUpTestSuite() { InitRpc(); }
};

// The schema is linked and found by name; the flag is declared with its
// usage and an empty default.
TEST_F(TandrelStartUpTest, SchemaAndFlag) {
  EXPECT_NE(proto2::FindMessage("rpc2.contrib.TandrelRolloutConfig"), nullptr);
  const flag::Flag* f = flag::Lookup("tandrel_targets");
  // Fatal on failure, because the lines below dereference the pointer.
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->def_value, "");
  EXPECT_EQ(f->import_path, "velmor3/net/rpc");
  EXPECT_TRUE(f->usage.starts_with("List of comma separated NORQUIL targets to opt-in or opt-out of using Tandrel."));
  EXPECT_TRUE(f->usage.ends_with("is a special token that opts in all targets, but only task 0."));
  // A position of 0 means the message starts with this text; the rest of it is covered by the flag
  // value test.
  EXPECT_EQ(flag::Set("tandrel_targets", "other:a").Message().find("invalid target \"other:a\""), 0u);
  ASSERT_FALSE(flag::Set("tandrel_targets", "blade:a, *"));
  // Reads back without the blank after the comma, which shows that the registered flag uses the
  // trimming list value.
  EXPECT_EQ(f->value->String(), "blade:a,*");
  // The flag is shared by the process, so its default is put back.
  ASSERT_FALSE(flag::Set("tandrel_targets", ""));
}

}  // namespace
}  // namespace rpc
