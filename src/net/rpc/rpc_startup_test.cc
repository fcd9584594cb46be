// The RPC core's start-up: its steps in order, its flags, fixed statuses,
// patterns, server ID, pre-serialised headers and the privacy-boost default.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/velmor/init.h"
#include "core/component.h"
#include "core/fake_clock.h"
#include "core/temp_dir.h"
#include "net/rpc/core_flags.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/preallocated_headers.h"
#include "net/rpc/privacy_boost.h"
#include "net/rpc/registry/registry.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcdefaults/rpcdefaults.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/server_identity.h"
#include "net/rpc/startup_patterns.h"
#include "net/util/localip/localip.h"
#include "net/util/velmorip.pb.h"
#include "net/util/velmorip/velmorip.h"
#include "util/status/classify.h"
#include "util/status/code.h"

namespace rpc {
namespace {

// The suite brings up the core once, before its first test. Flags, hooks and statuses belong to
// the whole process, so a test that changes one of them must put it back for the tests that
// follow.
class RpcStartUpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitRpc(); }
};

// Later work inserts its steps at their places; the order never changes.
TEST_F(RpcStartUpTest, StepsInTheirOrder) {
  // Compares the complete list, so a step that is added, renamed or moved in kStaticSteps has to
  // be changed here as well. The names are compared, not the functions they stand for.
  EXPECT_EQ(StaticInitSteps(), (std::vector<std::string_view>{
                                   "declare rillet_disable_proxy_flags_sanity_check",
                                   "allowlisted users",
                                   "proxy lists and their flags",
                                   "declare consistent_hashing_channel_pick_attempts",
                                   "binary log: environment defaults, counters, queue and writer task",
                                   "declare the client flags",
                                   "channel and call statuses",
                                   "patterns and link template (compiled on first use)",
                                   "declare the congestion flags",
                                   "host congestion monitor (its ticker starts after the start-up hooks)",
                                   "declare the compression flags",
                                   "wire statuses",
                                   "zstd settings (contexts made on first use)",
                                   "Tandrel values (computed on first use) and tandrel_targets",
                                   "start time",
                                   "security statuses",
                                   "security registries",
                                   "server ID",
                                   "declare the server flags",
                                   "error logger and server tables",
                                   "declare the stream flags",
                                   "flow template (parsed on first use)",
                                   "declare rpc_subsetting_algorithm",
                                   "the context keys' two maps",
                                   "ErrUnimplemented",
                                   "declare rpc_enable_client_stream_lbfeedback",
                               }));
  // The same check for kFurtherSteps. Its order matters beyond this list, since these steps append
  // call hooks and register start-up hooks, which keep the order in which they were added.
  EXPECT_EQ(FurtherInitSteps(), (std::vector<std::string_view>{
                                    "register the proxy-flag check; the access proxy's list",
                                    "declare the binary-log flags",
                                    "register the binary-log flush hook",
                                    "append logSize to the size hooks and binaryLogHook to the call hooks; register "
                                    "the binary-log flush starter",
                                    "append numoraRPCHook to the call hooks",
                                    "server start time; the /rpcz pages and help entries; the statistics manager; "
                                    "the monitors, tracing and statistics hooks",
                                    "append requestzHook to the call hooks and requestzSizeHook to the size hooks",
                                    "compression switches and their flags",
                                    "pre-serialised control-frame headers",
                                    "register the machine-owner hook",
                                    "register the default-subsetter hook",
                                }));
}

// The companions come up first, then what the core uses, then the core.
TEST_F(RpcStartUpTest, ComponentsComeUpInOrder) {
  const std::vector<std::string>& done = core::InitializedComponents();
  // The last entry of a name: the core's schema init shares the core's name
  // and comes up before it.
  auto at = [&](const std::string& name) {
    // Searches from the back, which finds the last entry of a name.
    auto it = std::find(done.rbegin(), done.rend(), name);
    EXPECT_NE(it, done.rend()) << name;
    // Turns the reverse iterator into a position counted from one at the front: in {a, b, a} the
    // search for a stops at the last entry and gives 3. A missing name gives 0, after the
    // expectation above has already failed.
    return done.rend() - it;
  };
  const auto core_at = at("net/rpc");
  // Each comparison covers one neighbouring pair, and together they fix the whole chain from
  // rpcdefaults to the core.
  EXPECT_LT(at("net/rpc/rpcdefaults"), at("net/rpc/rpcnet"));
  EXPECT_LT(at("net/rpc/rpcnet"), at("net/rpc2/contrib/util"));
  EXPECT_LT(at("net/rpc2/contrib/util"), core_at);
  // These components are only required to precede the core; their order among themselves is left
  // open.
  for (const char* used : {"base/flag", "base/log", "util/status", "net/rpc/rpcstatus", "net/rpc/registry"}) {
    EXPECT_LT(at(used), core_at) << used;
  }
}

// The core's start-up hooks, the proxy-flag check, the binary-log flush
// starter, the machine owner then the default subsetter, come before the
// logging hook of a registration made after the core is up.
TEST_F(RpcStartUpTest, HooksComeBeforeRegistrationLogging) {
  // Static, so that the descriptor outlives the test however long the registry holds on to the
  // pointer passed below.
  static ServiceDesc desc;
  desc.Filename = "startup_order_test.proto";
  desc.ServiceName = "startup_order_test";
  // Has to follow InitRpc, which the fixture ensures: the point is that a registration made now
  // lands behind the core's own hooks.
  RegisterServiceDesc("startup_order_test", &desc);
  std::vector<std::string> callers;
  std::string first_of_core;
  // Walks the hooks in the order in which they were registered and keeps every caller, along with
  // the first one that belongs to the core's component.
  for (const velmor::RegisteredHook& hook : velmor::RegisteredInitHooks()) {
    callers.push_back(hook.caller);
    if (hook.component == "net/rpc" && first_of_core.empty()) first_of_core = hook.caller;
  }
  // Looks for a part of the text, because the caller string may hold more than the bare function
  // name.
  EXPECT_NE(first_of_core.find("registerProxyCheckAndOmbroxList"), std::string::npos) << first_of_core;
  auto position = [&](std::string_view part) {
    // Takes the first caller that contains the given part. When there is none, the result is the
    // size of the list, and the expectation below reports the part that is missing.
    auto it = std::find_if(callers.begin(), callers.end(),
                           [&](const std::string& c) { return c.find(part) != std::string::npos; });
    EXPECT_NE(it, callers.end()) << part;
    return it - callers.begin();
  };
  // The three comparisons chain four hooks of the core. Other hooks may stand between them, since
  // only the relative order is checked.
  EXPECT_LT(position("registerProxyCheckAndOmbroxList"), position("registerBinaryLogFlushStarter"));
  EXPECT_LT(position("registerBinaryLogFlushStarter"), position("registerMachineOwnerHook"));
  EXPECT_LT(position("registerMachineOwnerHook"), position("registerDefaultSubsetterHook"));
  // A registration's logging hook is registered on behalf of its caller.
  EXPECT_LT(position("registerDefaultSubsetterHook"), position("HooksComeBeforeRegistrationLogging"));
}

// Holds the flags' public face: name, default, kind, start of the help text and declaring package.
// A changed default in any of the declaring components shows up here.
TEST_F(RpcStartUpTest, FlagTable) {
  const std::string core = "velmor3/net/rpc";
  const std::string defaults = "velmor3/net/rpc/rpcdefaults";
  const std::string net = "velmor3/net/rpc/rpcnet";
  const struct {
    const char* name;
    // Defaults are compared as text, in the form the flag prints them: one minute is "1m0s", and
    // the congestion threshold is a string flag that holds "0.025".
    const char* def;
    const char* kind;
    const char* usage_start;
    // A reference to one of the three strings above, so the rows copy nothing but must not outlive
    // them.
    const std::string& package;
  } kFlags[] = {
      {"rillet_disable_proxy_flags_sanity_check", "false", "bool", "If set to true, rpc_proxy_flags sanity", core},
      {"consistent_hashing_channel_pick_attempts", "10", "int", "The family of ConsistentHashing", core},
      {"rpc_client_enable_narv1", "false", "bool", "Enables the first generation of the NARV", core},
      {"rpc_opt_in_client_connection_failure_status", "true", "bool", "When true, RPC clients advertise", core},
      {"rpc_client_enable_interceptor_retry_fix", "true", "bool", "When true, the fixed retry behaviour", core},
      {"rpc_client_enable_cloud_aldune_custom_routing", "false", "bool", "When true, custom routing logic", core},
      {"rpc_compress_congestion_threshold", "0.025", "string", "Loss rate threshold at which", core},
      {"rpc_compress_only_when_congested", "true", "bool", "Enable congestion aware compression.", core},
      {"rpc_compress_congestion_monitoring_interval", "1m0s", "duration", "Monitoring interval duration", core},
      {"rpc_compress_congestion_monitoring_window_length", "10", "uint", "Monitoring averaging window", core},
      {"rpc_experimental_zstd_compression_level", "1", "int", "Level (compression strength)", core},
      {"rpc_experimental_zstd_compression_window", "18", "int", "Log_2 length of the zstd", core},
      {"rpc_use_compression_format_from_description", "true", "bool", "Use the compression format for", core},
      {"rpc_opt_in_server_connection_failure_status", "true", "bool", "When true, Server supports", core},
      {"rpc_total_server_connection_limit", "-1", "int", "The maximum number of total connections", core},
      {"rpc_disable_pelvane_for_rillet_udp_sockets", "true", "bool", "Explicitly opt-out of Pelvane", core},
      {"rpc_stream_disable_override_first_msg_token", "true", "bool", "When true, bidi-streaming rpc will not", core},
      {"rpc_enable_grace_mode", "true", "bool", "When true, bidi-streaming will be able", core},
      {"rpc_server_allows_safe_client_flow_control_token_config", "true", "bool", "Whether the server trusts", core},
      {"rpc_stream_retry", "false", "bool", "When true, bidi-streaming rpc will be retried", core},
      {"rpc_zorvel_client_enable_server_streaming", "true", "bool", "If true, the client can send", core},
      {"rpc_server_response_marshal_error_as_server_error", "true", "bool", "If true, server response", core},
      {"rpc_subsetting_algorithm", "quietmark", "string", "Subsetting algorithm for selecting", core},
      {"rpc_enable_client_stream_lbfeedback", "true", "bool", "Include streamQPS when calculating", core},
      {"rpc_zstd_compression_enabled", "true", "bool", "When true, zstd compression format", core},
      {"rpc_brotli_compression_enabled", "false", "bool", "When true, brotli compression format", core},
      {"rpc_kruffle_compression_enabled", "false", "bool", "When true, kruffle compression format", core},
      {"rpc_peer_use_requested_security_level", "true", "bool", "If true then the server will use", defaults},
      {"rpc_send_requested_security_level", "false", "bool", "If true then clients will send", defaults},
      {"rpc_proxy_dest_override", "", "string", "If set (not the empty string), overrides", defaults},
      {"rpc_proxy_header_as_request_extension", "false", "bool", "If true, the proxy header information", defaults},
      {"rpcnet_experimental_prefer_v6", "false", "bool", "If true, rpcnet will prefer IPv6", net},
  };
  // Catches a row lost or added by accident at compile time; a new flag needs both its row and a
  // new count.
  static_assert(std::size(kFlags) == 32);
  for (const auto& want : kFlags) {
    const flag::Flag* f = flag::Lookup(want.name);
    // Stops the test for an unknown flag, because the pointer is used in the lines that follow.
    ASSERT_NE(f, nullptr) << want.name;
    EXPECT_EQ(f->def_value, want.def) << want.name;
    EXPECT_EQ(f->value->TypeDescription(), want.kind) << want.name;
    // Only the beginning of the help text is compared, so its later wording can change freely.
    EXPECT_TRUE(f->usage.starts_with(want.usage_start)) << want.name << ": " << f->usage;
    EXPECT_EQ(f->import_path, want.package) << want.name;
  }
  // Reads the value through the Flags() struct, which shows that the declared flag and the field
  // the code reads are connected.
  EXPECT_EQ(Flags().rpc_subsetting_algorithm, "quietmark");
  // A command-line value replaces the environment default of the proxy
  // destination, in the holder the call path reads.
  ASSERT_FALSE(flag::Set("rpc_proxy_dest_override", "h:1"));
  EXPECT_EQ(*rpcdefaults::ProxyDestOverride().load(), "h:1");
  // Puts the empty value back, so that no later test sees "h:1" as the destination.
  ASSERT_FALSE(flag::Set("rpc_proxy_dest_override", ""));
  // The compression switches are read as numbers, 1 for on and 0 for off, and must agree with the
  // defaults "true" and "false" in the table above.
  EXPECT_EQ(zstdCompressionEnabled().load(), 1u);
  EXPECT_EQ(brotliCompressionEnabled().load(), 0u);
}

// Checks each status for its identity, space, code and text. The two that stand for a deadline and
// a cancellation carry no text at all, and the three security ones share a single message under
// different codes.
TEST_F(RpcStartUpTest, FixedStatuses) {
  const std::string kNoSecurity =
      "Security is required: make a channel with rpcprod.Dial, which links the security component, not rpc.Dial.";
  const struct {
    const char* name;
    // Holds the accessor instead of its result, so that the loop can call it twice and compare
    // what comes back.
    const core::Error& (*get)();
    status::Code code;
    std::string message;
  } kStatuses[] = {
      {"statusClosing", statusClosing, rpcstatus::Unreachable, "RPC Client is closing"},
      {"statusRetired", statusRetired, rpcstatus::Unreachable, "backend connection retired"},
      {"statusLameduck", statusLameduck, rpcstatus::Unreachable, "server is in lame-duck mode"},
      {"statusNoConnections", statusNoConnections, rpcstatus::Unreachable, "no connections available"},
      {"deadlineExceeded", deadlineExceeded, rpcstatus::DeadlineExceeded, ""},
      {"canceled", canceled, rpcstatus::Canceled, ""},
      {"errChecksum", errChecksum, rpcstatus::Unreachable, "header/payload checksum mismatch"},
      {"errMissingAuth", errMissingAuth, rpcstatus::Unreachable, "missing expected auth message"},
      {"errMissingChecksum", errMissingChecksum, rpcstatus::Unreachable, "packet missing checksum"},
      {"errUnexpectedAuth", errUnexpectedAuth, rpcstatus::Unreachable, "unexpected auth message"},
      {"errLengthChecksum", errLengthChecksum, rpcstatus::Unreachable, "header lengths corrupted"},
      {"errAuthTooLong", errAuthTooLong, rpcstatus::Unreachable, "auth message too long"},
      {"errMessageTooLong", errMessageTooLong, rpcstatus::Unreachable, "message too long"},
      {"errUnexpectedHTTP", errUnexpectedHTTP, rpcstatus::Unreachable, "received HTTP response instead of auth packet"},
      {"errTotalConnectionFailureStatus", errTotalConnectionFailureStatus, rpcstatus::Unreachable,
       "received ConnectionFailureStatus instead of auth packet"},
      {"errNoClientSecurity", errNoClientSecurity, rpcstatus::ClientError, kNoSecurity},
      {"errNoServerSecurity", errNoServerSecurity, rpcstatus::ServerError, kNoSecurity},
      {"errNoSecurity", errNoSecurity, rpcstatus::UnknownError, kNoSecurity},
  };
  // Pins the length apart from the text, so a change to the sentence has to be made in both
  // places.
  EXPECT_EQ(kNoSecurity.size(), 105u);
  for (const auto& want : kStatuses) {
    const core::Error& err = want.get();
    // Compares addresses, not contents: an accessor that built an equal status on each call would
    // fail.
    EXPECT_EQ(&err, &want.get()) << want.name << ": one object, every time";
    auto [st, found] = status::FromError(err);
    // Both the flag and the pointer must hold before the status is read below.
    ASSERT_TRUE(found && st) << want.name;
    // The space is compared by address as well, so a different space object would not pass even if
    // it had the same name.
    EXPECT_EQ(st->space(), &rpcstatus::RPCSpace()) << want.name;
    EXPECT_EQ(st->code(), want.code) << want.name;
    EXPECT_EQ(st->msg(), want.message) << want.name;
  }
  // Checked apart from the table because it belongs to the canonical space, whereas every row
  // above is in the RPC space.
  auto [unimplemented, found] = status::FromError(ErrUnimplemented());
  ASSERT_TRUE(found && unimplemented);
  EXPECT_TRUE(unimplemented->IsCanonicalSpace());
  EXPECT_EQ(unimplemented->code(), status::kUnimplemented);
  EXPECT_EQ(unimplemented->msg(), "unimplemented");
  EXPECT_EQ(&ErrUnimplemented(), &ErrUnimplemented());
}

TEST_F(RpcStartUpTest, Patterns) {
  std::string first, index, job, user, cell;
  // A name with all its parts, including the optional first label and the final dot. The job
  // itself may contain dots: of "my.job.alice.c2", the last two labels go to the cell and the
  // user, and "my.job" is left for the job.
  EXPECT_TRUE(re2::RE2::FullMatch("http.7.my.job.alice.c2.pellar.prod.velmor.com.", dnsAddrRE(), &first, &index,
                                  &job, &user, &cell));
  EXPECT_EQ(first, "http");
  EXPECT_EQ(index, "7");
  EXPECT_EQ(job, "my.job");
  EXPECT_EQ(user, "alice");
  EXPECT_EQ(cell, "c2");
  // The first label and everything after "pellar" can be left out. Called without output
  // arguments, FullMatch only reports whether the whole text matches.
  EXPECT_TRUE(re2::RE2::FullMatch("7.myjob.alice.c2.pellar", dnsAddrRE()));
  // Refused because no label stands as a number where the task index belongs.
  EXPECT_FALSE(re2::RE2::FullMatch("x.myjob.alice.c2.pellar.prod.velmor.com", dnsAddrRE()));
  // Refused because of the domain after "pellar": the tail may be missing, but it can't be a
  // different one.
  EXPECT_FALSE(re2::RE2::FullMatch("7.myjob.alice.c2.pellar.example.com", dnsAddrRE()));
  EXPECT_TRUE(re2::RE2::FullMatch("h:80", hostPortPattern()));
  // The port must be numeric, so a host with "x" after the colon is not taken for a host and port.
  EXPECT_FALSE(re2::RE2::FullMatch("h:x", hostPortPattern()));
  EXPECT_NE(linkTmpl(), nullptr);
  EXPECT_NE(flowTmpl(), nullptr);
  // The same pointer twice shows that the template is kept after its first use and not parsed
  // again.
  EXPECT_EQ(linkTmpl(), linkTmpl());
  EXPECT_TRUE(allowlistedUsers().empty());
  EXPECT_TRUE(knownPrefixesWithModule().empty());
}

// Compares two entries with bytes written out by hand, then all entries with what protobuf
// produces. The first part would notice a change that altered the table and the generated classes
// alike.
TEST_F(RpcStartUpTest, PreSerialisedHeaders) {
  // The id is a fixed eight-byte field, so a zero id still takes up all eight bytes.
  const std::string zeros(8, '\0');
  // The entry's index is its message type, so the second byte is 1 here and 9 in the response
  // below. The length is given explicitly, so the literal's size does not depend on a terminator.
  EXPECT_EQ(preAllocatedRequestHeaders()[1].Bytes(), std::string("\x08\x01\x11", 3) + zeros);
  std::string id;
  // Appends the lowest byte first, the order protobuf uses for fixed 64-bit fields: an ID of
  // 0x0102030405060708 would give the bytes 08 07 06 05 04 03 02 01.
  for (int i = 0; i < 8; ++i) id += static_cast<char>(serverID() >> (8 * i));
  EXPECT_EQ(preAllocatedResponseHeaders()[9].Bytes(), std::string("\x08\x09\x19", 3) + zeros + "\x39" + id);
  // Every entry is what the generated messages serialise to.
  static_assert(RPC_Request::TYPE_ARRAYSIZE == kRequestTypes);
  // The same range serves requests and responses, which is why both are checked in one loop.
  for (int t = 0; t < kRequestTypes; ++t) {
    RPC_Request request;
    request.set_type(t);
    // Setting the zero id matters: proto2 writes a field that was set even when it holds zero, and
    // without this call the id's bytes would be absent.
    request.set_id(0);
    EXPECT_EQ(preAllocatedRequestHeaders()[t].Bytes(), request.SerializeAsString()) << t;
    RPC_Response response;
    response.set_type(t);
    // The ID is drawn during start-up, so the wanted bytes are worked out from the current value
    // and can't be constants.
    response.set_server_id(serverID());
    response.set_id(0);
    EXPECT_EQ(preAllocatedResponseHeaders()[t].Bytes(), response.SerializeAsString()) << t;
  }
}

// Covers the three outcomes of the random source: a full read, an error, and a read that comes
// back short.
TEST_F(RpcStartUpTest, Random64BitsReadsBigEndianOrFallsBackToTheClock) {
  {
    // The replacement lasts as long as this variable, so the surrounding braces end it before the
    // next source is put in.
    auto source = CryptoRandomOp().ScopedReplace([](std::span<uint8_t> out) -> core::Result<size_t> {
      // Fills the buffer with 1, 2, up to 8. Read with the first byte as the highest, that is
      // 0x0102030405060708; the opposite order would give 0x0807060504030201.
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i + 1);
      return out.size();
    });
    EXPECT_EQ(random64bits(), 0x0102030405060708u);
  }
  // The fallback is compared for exact equality with a time taken beforehand, which only works
  // while the clock stands still between the two.
  core::FakeClock clock;
  const auto nanos = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(core::Now().time_since_epoch()).count());
  {
    auto failing = CryptoRandomOp().ScopedReplace(
        [](std::span<uint8_t>) -> core::Result<size_t> { return core::New("no entropy"); });
    EXPECT_EQ(random64bits(), nanos);
  }
  // Reports seven bytes without an error. Seven is one too few for a 64-bit value, so the result
  // must again come from the clock and not from a partly filled buffer.
  auto short_read = CryptoRandomOp().ScopedReplace([](std::span<uint8_t>) -> core::Result<size_t> { return 7; });
  EXPECT_EQ(random64bits(), nanos);
}

// Builds a private range table and replaces the host name, hosts file and interface list, so the
// answer depends only on the addresses each case supplies.
TEST_F(RpcStartUpTest, PrivacyBoostFromTheFirstLocalAddress) {
  namespace v = net::util::velmorip;
  core::TempDir dir("privacy_boost_test");
  v::Ranges ranges;
  for (const auto& [cidr, region] : {std::pair{"10.0.0.0/8", v::REGION_PRODUCTION}, {"172.16.0.0/12", v::REGION_CORP}}) {
    v::Range* r = ranges.add_ranges();
    r->set_cidr(cidr);
    r->set_region(region);
  }
  const std::string table_path = dir.File("ranges.pb");
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before the table is loaded from it.
  std::ofstream(table_path, std::ios::binary) << ranges.SerializeAsString();
  std::ofstream(dir.File("hosts")) << "";  // names no address: the interfaces count
  auto table = velmorip::NewQueryable(core::Context::Background(), table_path);
  // The replacements below refer to the table, the directory and the interface list. Those are
  // declared earlier and so outlive them, because locals are destroyed in reverse order.
  auto use_table = velmorip::TableOp().ScopedReplace([&]() -> velmorip::Queryable& { return *table; });
  auto host = localip::HostnameOp().ScopedReplace([]() -> core::Result<std::string> { return std::string("h"); });
  auto hosts = localip::HostsPathOp().ScopedReplace([&] { return dir.File("hosts"); });
  std::vector<ipaddress::IP> interfaces;
  // Returns the list as it stands at the time of the call, so each case can change the addresses
  // without replacing the operation again.
  auto ifaces = localip::InterfaceAddrsOp().ScopedReplace(
      [&]() -> core::Result<std::vector<ipaddress::IP>> { return interfaces; });
  const struct {
    const char* name;
    std::vector<const char*> addresses;
    bool want;
  } kCases[] = {
      {"corporate first", {"172.16.1.1", "10.1.1.1"}, true},
      {"production first", {"10.1.1.1", "172.16.1.1"}, false},
      {"no address", {}, false},
  };
  for (const auto& c : kCases) {
    interfaces.clear();
    for (const char* a : c.addresses) interfaces.push_back(*ipaddress::IP::Parse(a));
    // The local address is cached, so without this reset a case would be answered with the address
    // of the one before.
    localip::ResetCacheForTest();
    // The argument is an empty address in every case, so the differing results can only come from
    // the local addresses.
    EXPECT_EQ(usePrivacyBoost()(ipaddress::IP()), c.want) << c.name;
  }
  // Drops the last case's cached address, so that later tests in this process look up the real
  // one.
  localip::ResetCacheForTest();
  EXPECT_TRUE(table->Close().ok());
}

}  // namespace
}  // namespace rpc
