// The binary RPC log's settings: environment defaults, the full-message set,
// logging sizes and the size hooks' agreement.
#include "net/rpc/binary_log_settings.h"

#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "net/rpc/call_hooks.h"
#include "net/rpc/registry/service_desc.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/test_scoped_flag.h"

namespace rpc {
namespace {

// The tests look flags up by name and read process-wide settings, so the RPC initialisation must
// have run before the first of them. As a suite-level step it runs once, not before each test.
class BinaryLogSettingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitRpc(); }
};

using rpctest::ScopedFlag;

// Calls the parse step directly, because boolFromEnv and intFromEnv end the process on a bad
// value, while the parse functions hand back the same text as an error that can be compared.
TEST_F(BinaryLogSettingsTest, EnvironmentValues) {
  const struct {
    const char* value;
    bool want_bool;
    // nullptr means the value must parse and want_bool is compared. Otherwise the parse must fail
    // with exactly this text, and want_bool is ignored.
    const char* bool_error;
  } kBools[] = {
      {"", true, nullptr},
      {"false", false, nullptr},
      {"0", false, nullptr},
      {"True", true, nullptr},
      {"maybe", false,
       R"(error parsing env variable "DEFAULT_BINARYINFO_GENERATION"="maybe" as bool: strconv.ParseBool: )"
       R"(parsing "maybe": invalid syntax)"},
  };
  for (const auto& c : kBools) {
    // The default passed is true, so "" yields true while "false" and "0" show that a parsed value
    // overrides it.
    core::Result<bool> got = parseBoolEnv(kBinaryLogGenerationEnv, c.value, true);
    if (c.bool_error == nullptr) {
      ASSERT_TRUE(got.ok()) << c.value;
      EXPECT_EQ(*got, c.want_bool) << c.value;
    } else {
      ASSERT_FALSE(got.ok()) << c.value;
      EXPECT_EQ(got.error().Message(), c.bool_error);
    }
  }
  const struct {
    const char* value;
    int64_t want_int;
    const char* int_error;
  } kInts[] = {
      {"", 256, nullptr},
      {"0", 0, nullptr},
      {"-3", -3, nullptr},
      {"4096", 4096, nullptr},
      {"12x", 0,
       R"(error parsing env variable "DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE"="12x" as integer: strconv.Atoi: )"
       R"(parsing "12x": invalid syntax)"},
  };
  for (const auto& c : kInts) {
    // The default 256 may surface only for "": "0" has to stay 0 and not be taken as unset. A
    // negative such as -3 also passes through unchanged here; logSize is where sizes below 0
    // become 0.
    core::Result<int64_t> got = parseIntEnv(kClientLoggingSizeEnv, c.value, 256);
    if (c.int_error == nullptr) {
      ASSERT_TRUE(got.ok()) << c.value;
      EXPECT_EQ(*got, c.want_int) << c.value;
    } else {
      ASSERT_FALSE(got.ok()) << c.value;
      EXPECT_EQ(got.error().Message(), c.int_error);
    }
  }
}

// Group names expand to their kinds: "client" is 0x01|0x02|0x10|0x20 = 0x33, and adding
// server_response (0x08) gives 0x3B. "server" is 0x04|0x08|0x40|0x80 = 0xCC. "all" gives 0xFF
// whether it comes first or last. Pieces are matched exactly, so a capital letter or a space after
// the comma is refused.
TEST_F(BinaryLogSettingsTest, FullMessageSet) {
  const struct {
    const char* text;
    int64_t bits;            // -1: refused
    const char* string_form;  // or the refusal's text
  } kCases[] = {
      {"client,server_response", 0x3B, "client_request,client_response,server_response,client_stream_request,"
                                       "client_stream_response"},
      {"all,client", 0xFF, "client_request,client_response,server_request,server_response,client_stream_request,"
                           "client_stream_response,server_stream_request,server_stream_response"},
      {"server_stream_response,all", 0xFF, nullptr},
      {"server", 0xCC, "server_request,server_response,server_stream_request,server_stream_response"},
      {"client_stream_request", 0x10, "client_stream_request"},
      {"", 0, ""},
      {"client,", -1, R"(unknown rpc_log_full_messages value: "")"},
      {",client", -1, R"(unknown rpc_log_full_messages value: "")"},
      {"Client", -1, R"(unknown rpc_log_full_messages value: "Client")"},
      {"client, server", -1, R"(unknown rpc_log_full_messages value: " server")"},
  };
  for (const auto& c : kCases) {
    binaryLogType kinds;
    // Each row starts from 0x04, not from an empty set, so that replacing can be told from adding:
    // "client_stream_request" must end as 0x10, not 0x14, and "" must clear the bit.
    ASSERT_FALSE(kinds.Set("server_request"));
    core::Error err = kinds.Set(c.text);
    if (c.bits < 0) {
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err.Message(), c.string_form);
      // For "client," the first piece is valid, yet none of its bits may stick: the set is still
      // 0x04, not 0x33 or 0x37.
      EXPECT_EQ(kinds.load(), kLogServerRequest) << c.text << ": the old set stays";
      continue;
    }
    ASSERT_FALSE(err) << c.text << ": " << err.Message();
    EXPECT_EQ(kinds.load(), static_cast<uint32_t>(c.bits)) << c.text;
    // any_cast needs the exact stored type and throws on a uint32_t, so this also pins Get to
    // int64_t.
    EXPECT_EQ(std::any_cast<int64_t>(kinds.Get()), c.bits) << c.text;
    if (c.string_form != nullptr) {
      EXPECT_EQ(kinds.String(), c.string_form) << c.text;
    }
  }
}

TEST_F(BinaryLogSettingsTest, LogSize) {
  MethodDesc plain;
  // An explicit 0 with its bit set is a real size, distinct from unset: it wins over a flag value
  // of 4096.
  MethodDesc client_zero;
  client_zero.ClientLogging = 0;
  client_zero.OptionalFields = MDClientLogging;
  // Serves two rows: the client size of -5 becomes 0, and the server size of 1000 must be picked
  // for server records only.
  MethodDesc negative;
  negative.ClientLogging = -5;
  negative.ServerLogging = 1000;
  negative.OptionalFields = MDClientLogging | MDServerLogging;
  MethodDesc unset_size;  // a size without its bit counts as unset
  unset_size.ClientLogging = 7;
  // Sets a server size only, so client records on this stream fall through to the flag.
  StreamDesc stream;
  stream.ServerLogging = 64;
  stream.OptionalFields = StDServerLogging;
  const struct {
    const char* name;
    const char* full_messages;
    // Only the client flag varies; server rows rely on rpc_server_logging_size being at its
    // default of 256. Setting the client flag to 100 therefore shows which flag answered: 100 for
    // client records, 256 for the others.
    const char* client_size;
    const MethodDesc* md;
    const StreamDesc* sd;
    int32_t type;
    // {0, false} means no shortening at all, whereas {0, true} means shortening to nothing.
    PayloadSize want;
  } kCases[] = {
      {"defaults keep 256 of a client request", "", "256", &plain, nullptr, RPC_LogEntry::CLIENT_REQUEST, {256, true}},
      {"a client request logged whole", "client_request", "256", &plain, nullptr, RPC_LogEntry::CLIENT_REQUEST,
       {0, false}},
      {"the set names other kinds", "client_response", "256", &plain, nullptr, RPC_LogEntry::CLIENT_REQUEST,
       {256, true}},
      {"method size 0 beats the flag", "", "4096", &client_zero, nullptr, RPC_LogEntry::CLIENT_RESPONSE, {0, true}},
      {"a size of -5 counts as 0", "", "256", &negative, nullptr, RPC_LogEntry::CLIENT_REQUEST, {0, true}},
      {"method server size", "", "256", &negative, nullptr, RPC_LogEntry::SERVER_RESPONSE, {1000, true}},
      {"a size without its bit", "", "100", &unset_size, nullptr, RPC_LogEntry::CLIENT_REQUEST, {100, true}},
      {"server records take the server flag", "", "100", &plain, nullptr, RPC_LogEntry::SERVER_REQUEST, {256, true}},
      {"stream server size, type 7", "", "256", nullptr, &stream, RPC_LogEntry::STREAM_SERVER_REQUEST, {64, true}},
      {"stream server size, type 8", "", "256", nullptr, &stream, RPC_LogEntry::STREAM_SERVER_RESPONSE, {64, true}},
      {"stream client records take the client flag", "", "100", nullptr, &stream, RPC_LogEntry::STREAM_CLIENT_REQUEST,
       {100, true}},
      {"a method kind on a stream call is not a client record", "", "100", nullptr, &stream,
       RPC_LogEntry::CLIENT_REQUEST, {256, true}},
      {"type 4 always shortens", "all", "256", &plain, nullptr, RPC_LogEntry::STATUS_MESSAGE, {256, true}},
      {"an unknown type always shortens", "all", "256", &plain, nullptr, 9, {256, true}},
      {"stream kinds logged whole", "server", "256", nullptr, &stream, RPC_LogEntry::STREAM_SERVER_RESPONSE,
       {0, false}},
      {"a negative flag counts as 0", "", "-1", &plain, nullptr, RPC_LogEntry::CLIENT_REQUEST, {0, true}},
  };
  for (const auto& c : kCases) {
    // Both flags are process-wide. Declared inside the loop body, they are put back after each
    // row, so no row sees the values of the one before.
    ScopedFlag full("rpc_log_full_messages", c.full_messages);
    ScopedFlag client("rpc_client_logging_size", c.client_size);
    EXPECT_EQ(logSize(c.md, c.sd, c.type), c.want) << c.name;
  }
}

TEST_F(BinaryLogSettingsTest, SizeHooksAgree) {
  // Builds a hook that gives a fixed answer and ignores its arguments, which is why the calls
  // below can pass null descriptors and type 0.
  auto answer = [](PayloadSize size) -> SizeHook {
    return [size](const MethodDesc*, const StreamDesc*, int32_t) { return size; };
  };
  // A single false outranks every size, wherever it stands in the list, and the result is {0,
  // false}: the 7 given with it is dropped. With no hooks the answer is {0, true}, so nothing is
  // kept.
  const struct {
    const char* name;
    std::vector<SizeHook> hooks;
    PayloadSize want;
  } kCases[] = {
      {"the largest", {answer({100, true}), answer({4096, true})}, {4096, true}},
      {"one wants everything", {answer({100, true}), answer({7, false}), answer({4096, true})}, {0, false}},
      {"no hooks", {}, {0, true}},
  };
  for (const auto& c : kCases) EXPECT_EQ(maxPayloadSizeOf(c.hooks, nullptr, nullptr, 0), c.want) << c.name;
  // The core's own list holds the binary log's size (the request traces'
  // size, also on it, printing nothing).
  rpctest::ScopedFlag noPrint("rpc_max_proto_print_length", "0");
  MethodDesc md;
  // md sets no size, so 256 is the client flag's default. As the largest answer wins, it shows
  // only while no other hook asks for more. The extra parentheses keep the comma inside the braces
  // from splitting the macro's arguments.
  EXPECT_EQ(maxPayloadSize(&md, nullptr, RPC_LogEntry::CLIENT_REQUEST), (PayloadSize{256, true}));
}

TEST_F(BinaryLogSettingsTest, Flags) {
  // The defaults of rpc_binarylog and rpc_client_logging_size are taken from the environment at
  // static initialisation, so these rows assume the two variables are unset or hold the same
  // values. Starting the test with a client logging size of 100 would fail its row.
  const struct {
    const char* name;
    const char* def;
    const char* usage_start;
  } kFlags[] = {
      {"rpc_binarylog", "true", "Write the binary RPC log of every call. The default comes from the environment "
                                "variable DEFAULT_BINARYINFO_GENERATION: tasks started by the cluster manager's node"},
      {"rpc_log_full_messages", "", "sets rpc.BinaryLogFullMessages"},
      {"rpc_client_logging_size", "256", "Bytes of a client payload"},
      {"rpc_server_logging_size", "256", "sets rpc.RpcServerDefaultLoggingSize. This value is overridden if"},
      {"rpc_binarylog_log_payload_types", "true", "Write the message type of the payload"},
      {"TEST_ONLY_log_private_payloads", "false", "sets rpc.LogPrivatePayloads. Log payloads for private RPCs"},
  };
  for (const auto& want : kFlags) {
    const flag::Flag* f = flag::Lookup(want.name);
    ASSERT_NE(f, nullptr) << want.name;
    EXPECT_EQ(f->def_value, want.def) << want.name;
    // Only the start of the usage text is compared, so its tail may change without touching the
    // table.
    EXPECT_TRUE(f->usage.starts_with(want.usage_start)) << want.name << ": " << f->usage;
    EXPECT_EQ(f->import_path, "velmor3/net/rpc") << want.name;
  }
  EXPECT_NE(flag::Lookup("rpc_client_logging_size")->usage.find("DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE"),
            std::string::npos);
  {
    // The inner block ends this override before the check that follows it, which then proves both
    // that the flag drives LogPrivatePayloads and that it is off again for later tests.
    ScopedFlag private_payloads("TEST_ONLY_log_private_payloads", "true");
    EXPECT_TRUE(LogPrivatePayloads());
  }
  EXPECT_FALSE(LogPrivatePayloads());
  // A true result is an error. The same refusal as in FullMessageSet, but through the flag and on
  // the process's own set, which must keep its empty default; this relies on earlier tests having
  // restored the flag.
  EXPECT_TRUE(flag::Set("rpc_log_full_messages", "client,"));
  EXPECT_EQ(BinaryLogFullMessages().load(), 0u);
}

}  // namespace
}  // namespace rpc
