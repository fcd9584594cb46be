// A status written into a response header's error fields and read back.
#include "net/rpc/response_status.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/proto2/bridge/proto/message_set.pb.h"
#include "net/rpc/proxy_header.pb.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_schemas.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "util/status/space.h"

namespace rpc {
namespace {

using rpcstatus::AppSpace;
using rpcstatus::RPCSpace;
using rpcstatus::ZeroAppSpace;

// A space the test registers, and one only the writing side knows.
const rpcstatus::AppSpaceImpl& registeredSpace() {
  // Created and registered on the first call, then kept for the whole process. It is never
  // deleted, because the registry and the statuses of several tests refer to it.
  static const auto* space = [] {
    auto* s = new rpcstatus::AppSpaceImpl("TRANSPORT_TEST");
    status::RegisterSpace(*s);
    return s;
  }();
  return *space;
}
const rpcstatus::AppSpaceImpl& writerOnlySpace() {
  // Never registered, so a reader that meets this name in a header finds no space for it and falls
  // back to an unknown space of the same name.
  static const auto* space = new rpcstatus::AppSpaceImpl("WRITER_ONLY");
  return *space;
}

// A set with a single extension; `dest` makes sets distinguishable when their bytes are compared.
std::unique_ptr<proto2::bridge::MessageSet> proxySet(const std::string& dest) {
  auto set = std::make_unique<proto2::bridge::MessageSet>();
  set->MutableExtension(ProxyHeader::message_set_extension)->set_proxy_dest(dest);
  return set;
}

// Takes the status by value, so a table row can wrap a temporary and get back the same status with
// extensions added.
status::Status withSet(status::Status st, const std::string& dest) {
  st.set_message_set(proxySet(dest));
  return st;
}

// The error fields that are present, with their values, in number order.
std::string ErrorFields(const RPC_Response& h) {
  // Built from presence, not from values: a ZERO_APP status shows "app_code=0", while an absent
  // app_code shows nothing. The payload appears by name only; other tests compare its contents.
  std::string out;
  auto add = [&out](const std::string& field) { out += (out.empty() ? "" : " ") + field; };
  if (h.has_status()) add("status=" + std::to_string(h.status()));
  if (h.has_error_detail()) add("error_detail=" + h.error_detail());
  if (h.has_app_code()) add("app_code=" + std::to_string(h.app_code()));
  if (h.has_error_code()) add("error_code=" + std::to_string(h.error_code()));
  if (h.has_error_space()) add("error_space=" + h.error_space());
  if (h.has_error_payload()) add("error_payload");
  if (h.has_canonical_code()) add("canonical_code=" + std::to_string(h.canonical_code()));
  return out;
}

class ResponseStatusTest : public testing::Test {
 protected:
  // The status spaces and header schemas must be set up before a header is written or read.
  // Calling registeredSpace here makes "TRANSPORT_TEST" known to the reader before any header
  // names it.
  void SetUp() override {
    rpcstatus::InitRpcStatus();
    InitRpcSchemas();
    registeredSpace();
  }
};

TEST_F(ResponseStatusTest, MarshalWritesTheFieldsOfEachSpace) {
  const struct {
    const char* name;
    // nullopt stands for a null status pointer, which is different from a status with code 0: the
    // latter can still carry a message.
    std::optional<status::Status> st;
    bool active;
    // The complete list of fields present afterwards, so a field written without need fails the
    // case as much as a missing one. APP 7, for example, must leave error_code and error_space
    // absent.
    std::string want;
  } cases[] = {
      {"RPC Unreachable", rpcstatus::New(rpcstatus::Unreachable, "m"), false, "status=5 error_detail=m error_code=5"},
      {"RPC 28", rpcstatus::New(rpcstatus::RPCAttemptsExhaustedForRetries, ""), false, "status=6 error_code=28"},
      {"APP 7", status::Status(&AppSpace(), 7, "m"), false, "status=6 error_detail=m app_code=7 canonical_code=2"},
      {"ZERO_APP 1", status::Status(&ZeroAppSpace(), 1, ""), true, "status=6 app_code=0 canonical_code=2"},
      {"canonical 9 with extensions", withSet(status::Status(nullptr, 9, ""), "d"), false,
       "status=6 app_code=9 error_code=9 error_space=generic error_payload canonical_code=9"},
      {"other space", status::Status(&registeredSpace(), 12, "x"), false,
       "status=6 error_detail=x app_code=12 error_code=12 error_space=TRANSPORT_TEST canonical_code=2"},
      {"no status, active", std::nullopt, true, "status=1"},
      {"no status", std::nullopt, false, ""},
      {"code 0 with a message", status::Status(&RPCSpace(), 0, "m"), false, "error_detail=m"},
      {"code 0 with a message, active", status::Status(&RPCSpace(), 0, "m"), true, "status=1 error_detail=m"},
  };
  for (const auto& c : cases) {
    RPC_Response header;
    // The id lies outside the error fields and must survive the clearing that marshalStatus begins
    // with.
    header.set_id(9);
    marshalStatus(header, c.st ? &*c.st : nullptr, c.active);
    EXPECT_EQ(ErrorFields(header), c.want) << c.name;
    EXPECT_EQ(header.id(), 9u) << c.name;
  }
}

// A reply that cannot be encoded is answered by writing a second status into
// the same header: nothing of the first may stay behind.
TEST_F(ResponseStatusTest, SecondWriteLeavesNothingOfTheFirst) {
  RPC_Response header;
  marshalStatus(header, nullptr, false);
  // A canonical status with a message and extensions fills all seven error fields, so whatever the
  // second write failed to clear would be visible.
  const status::Status first = withSet(status::Status(nullptr, 9, "first"), "d");
  marshalStatus(header, &first, false);
  ASSERT_EQ(ErrorFields(header),
            "status=6 error_detail=first app_code=9 error_code=9 error_space=generic error_payload canonical_code=9");
  // An RPC status without message writes just two fields, status 4 and error_code 3. The other
  // five can therefore only vanish by being cleared.
  const status::Status second = rpcstatus::New(rpcstatus::ServerError, "");
  marshalStatus(header, &second, false);
  EXPECT_EQ(ErrorFields(header), "status=4 error_code=3");
  // Reading back shows why the space matters most: with "generic" left in error_space, code 3
  // would come back in the canonical space instead of RPC.
  const std::optional<status::Status> back = unmarshalStatus(header);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->space(), &RPCSpace());
  EXPECT_EQ(back->code(), 3);
  EXPECT_EQ(back->msg(), "");
}

TEST_F(ResponseStatusTest, UnmarshalReadsEachForm) {
  const struct {
    const char* name;
    // Sets only the fields the case is about; everything else stays absent, as in a header from a
    // peer that did not send it.
    std::function<void(RPC_Response&)> fill;
    // True when the header means success. No status is returned then, and the columns after this
    // one are not looked at.
    bool ok;
    // Null is the canonical space, as in the "generic 7" row.
    const status::Space* space;
    status::Code code;
    std::string msg;
    // Either the header's canonical_code or, without one, the space's own answer: the unknown
    // space gives 5 when the header says 5, and 2 when it says nothing.
    status::Code canonical;
  } cases[] = {
      {"only status 6", [](RPC_Response& h) { h.set_status(6); }, false, &ZeroAppSpace(), 1, "", 2},
      {"status 1 alone", [](RPC_Response& h) { h.set_status(1); }, true, nullptr, 0, "", 0},
      {"status 0 with app_code", [](RPC_Response& h) { h.set_status(0); h.set_app_code(3); }, true, nullptr, 0, "", 0},
      {"nothing", [](RPC_Response&) {}, true, nullptr, 0, "", 0},
      {"status 9", [](RPC_Response& h) { h.set_status(9); }, false, &RPCSpace(), rpcstatus::UnknownError, "", 2},
      {"status -1", [](RPC_Response& h) { h.set_status(-1); }, false, &RPCSpace(), rpcstatus::UnknownError, "", 2},
      {"legacy 2", [](RPC_Response& h) { h.set_status(2); }, false, &RPCSpace(), rpcstatus::DeadlineExceeded, "", 4},
      {"legacy 3", [](RPC_Response& h) { h.set_status(3); }, false, &RPCSpace(), rpcstatus::ClientError, "", 13},
      {"legacy 4", [](RPC_Response& h) { h.set_status(4); }, false, &RPCSpace(), rpcstatus::ServerError, "", 13},
      {"legacy 5", [](RPC_Response& h) { h.set_status(5); }, false, &RPCSpace(), rpcstatus::Unreachable, "", 14},
      {"legacy 7", [](RPC_Response& h) { h.set_status(7); }, false, &RPCSpace(), rpcstatus::Canceled, "", 1},
      {"legacy 8", [](RPC_Response& h) { h.set_status(8); }, false, &RPCSpace(), rpcstatus::StreamBroken, "", 14},
      {"generic 7",
       [](RPC_Response& h) {
         h.set_error_code(7);
         h.set_error_space("generic");
         // Differs from the error code on purpose: a canonical status ignores this field, so the
         // expected canonical code is 7, not 3.
         h.set_canonical_code(3);
       },
       false, nullptr, 7, "", 7},
      {"unknown space with canonical code",
       [](RPC_Response& h) {
         h.set_error_code(4);
         // No space is registered under this name. The expected pointer is obtained by asking for
         // the same name again, which must give the same space object.
         h.set_error_space("nosuch");
         h.set_canonical_code(5);
       },
       false, &rpcstatus::UnknownSpaceNamed("nosuch"), 4, "", 5},
      {"unknown space without canonical code",
       [](RPC_Response& h) {
         h.set_error_code(4);
         h.set_error_space("nosuch");
       },
       false, &rpcstatus::UnknownSpaceNamed("nosuch"), 4, "", 2},
      {"registered space", [](RPC_Response& h) { h.set_error_code(4); h.set_error_space("TRANSPORT_TEST"); }, false,
       &registeredSpace(), 4, "", 2},
      {"empty space name", [](RPC_Response& h) { h.set_error_code(13); h.set_error_space(""); }, false, &RPCSpace(),
       13, "", 12},
      {"app_code without status", [](RPC_Response& h) { h.set_app_code(3); }, false, &AppSpace(), 3, "", 2},
      {"error_code wins over status 6", [](RPC_Response& h) { h.set_status(6); h.set_app_code(2); h.set_error_code(8); },
       false, &RPCSpace(), 8, "", 8},
      {"RPC code with a message",
       [](RPC_Response& h) {
         h.set_error_code(5);
         h.set_error_detail("m");
       },
       false, &RPCSpace(), 5, "m", 14},
      // The canonical code is read even when the field is not marked present
      // (here: the APP space's own answer would be 2).
      {"APP with canonical code", [](RPC_Response& h) { h.set_app_code(3); h.set_canonical_code(9); }, false,
       &AppSpace(), 3, "", 9},
  };
  for (const auto& c : cases) {
    // A fresh header for each case, because `fill` only adds fields and does not clear those of an
    // earlier case.
    RPC_Response header;
    c.fill(header);
    const std::optional<status::Status> st = unmarshalStatus(header);
    ASSERT_EQ(!st.has_value(), c.ok) << c.name;
    // A success leaves nothing to compare, and reading through an empty optional would be invalid.
    if (!st) continue;
    EXPECT_EQ(st->space(), c.space) << c.name;
    EXPECT_EQ(st->code(), c.code) << c.name;
    EXPECT_EQ(st->msg(), c.msg) << c.name;
    EXPECT_EQ(st->CanonicalCode(), c.canonical) << c.name;
    // No case sets a payload, so no extensions may appear. This includes the unknown spaces, whose
    // name is carried by the space itself here.
    EXPECT_EQ(st->message_set(), nullptr) << c.name;
  }
}

// The extensions travel beside code and message: the status gets its own copy of the header's
// payload, and the proxy destination "p" must be readable from it.
TEST_F(ResponseStatusTest, UnmarshalKeepsTheErrorPayload) {
  RPC_Response header;
  header.set_error_code(5);
  header.set_error_detail("m");
  header.mutable_error_payload()->MutableExtension(ProxyHeader::message_set_extension)->set_proxy_dest("p");
  const std::optional<status::Status> st = unmarshalStatus(header);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->space(), &RPCSpace());
  EXPECT_EQ(st->code(), 5);
  EXPECT_EQ(st->msg(), "m");
  // Asserted, not just expected, because the next line reads through the pointer.
  ASSERT_NE(st->message_set(), nullptr);
  EXPECT_EQ(st->message_set()->GetExtension(ProxyHeader::message_set_extension).proxy_dest(), "p");
}

TEST_F(ResponseStatusTest, RoundTrips) {
  const struct {
    const char* name;
    status::Status st;
    // Compared by name and not by pointer, because a space the reader does not know is represented
    // there by a different object than on the writing side.
    std::string want_space;
    status::Code want_code;
  } cases[] = {
      {"RPC", withSet(rpcstatus::New(rpcstatus::Unreachable, "u"), "a"), "RPC", 5},
      {"RPC 28", rpcstatus::New(rpcstatus::RPCAttemptsExhaustedForRetries, "r"), "RPC", 28},
      {"APP", withSet(status::Status(&AppSpace(), 7, "a"), "b"), "APP", 7},
      {"ZERO_APP", status::Status(&ZeroAppSpace(), 1, "z"), "ZERO_APP", 1},
      {"canonical", withSet(status::Status(nullptr, 9, "c"), "c"), "generic", 9},
      {"registered", status::Status(&registeredSpace(), 44, "t"), "TRANSPORT_TEST", 44},
      {"unknown to the reader", status::Status(&writerOnlySpace(), 3, "w"), "WRITER_ONLY", 3},
  };
  for (const auto& c : cases) {
    RPC_Response header;
    marshalStatus(header, &c.st, false);
    // The header goes through its serialized bytes, as between two processes, so field presence
    // and extensions must survive encoding and not merely a copy in memory.
    RPC_Response wire;
    ASSERT_TRUE(wire.ParseFromString(header.SerializeAsString())) << c.name;
    const std::optional<status::Status> back = unmarshalStatus(wire);
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(back->SpaceName(), c.want_space) << c.name;
    EXPECT_EQ(back->code(), c.want_code) << c.name;
    EXPECT_EQ(back->msg(), c.st.msg()) << c.name;
    // For the application and other non-RPC spaces this relies on canonical_code in the header,
    // since the reader may not know how the writer's space maps its codes.
    EXPECT_EQ(back->CanonicalCode(), c.st.CanonicalCode()) << c.name;
    // The sets are compared as bytes, with an empty string for a missing set. A missing set and an
    // empty one would look alike here, so the check of the pointers below tells them apart.
    const std::string sent = c.st.message_set() ? c.st.message_set()->SerializeAsString() : "";
    const std::string got = back->message_set() ? back->message_set()->SerializeAsString() : "";
    EXPECT_EQ(got, sent) << c.name;
    EXPECT_EQ(back->message_set() != nullptr, c.st.message_set() != nullptr) << c.name;
  }
  // The spaces themselves, where the reader knows them.
  const status::Status app(&AppSpace(), 7, "");
  // One header serves both writes that follow; marshalStatus clears the first status before it
  // writes the second.
  RPC_Response header;
  marshalStatus(header, &app, false);
  EXPECT_EQ(unmarshalStatus(header)->space(), &AppSpace());
  const status::Status remote(&writerOnlySpace(), 3, "");
  marshalStatus(header, &remote, false);
  // The reader does not return the writer's own object, even though both live in this process: the
  // space is found by name alone, and this name is not registered.
  EXPECT_EQ(unmarshalStatus(header)->space(), &rpcstatus::UnknownSpaceNamed("WRITER_ONLY"));
}

// Past the unknown spaces' limit every further name shares one space: each
// status read keeps its own name, which compares, reads back and is sent on,
// and never travels as an extension.
TEST_F(ResponseStatusTest, NamesPastTheUnknownSpaceLimitRoundTrip) {
  // The loop runs one time more than the limit, with a new name each time, so the limit is passed
  // whatever names other tests have already used.
  for (size_t i = 0; i <= rpcstatus::kMaxUnknownSpaces; ++i) {
    rpcstatus::UnknownSpaceNamed("filler " + std::to_string(i));
  }
  // Code 4 is not 0, so unmarshalStatus returns a status here and can be dereferenced at once.
  // Code and message are the same for every name, which leaves the name as the only difference
  // between two reads with the same payload.
  const auto read = [](std::string_view name, bool payload) {
    RPC_Response header;
    header.set_error_code(4);
    header.set_error_space(std::string(name));
    if (payload) *header.mutable_error_payload() = *proxySet("p");
    return *unmarshalStatus(header);
  };
  const struct {
    const char* name;
    // With a payload, the kept name has to share the extensions with a real one; without it, the
    // name is the only thing there.
    bool payload;
  } cases[] = {{"past one", false}, {"past two", true}};
  for (const auto& c : cases) {
    const status::Status st = read(c.name, c.payload);
    EXPECT_EQ(st.SpaceName(), c.name);
    // Both statuses use the shared space and have the same code and message, so they differ only
    // if the comparison looks at the kept name.
    EXPECT_FALSE(st.ShallowEqual(read("past other", c.payload))) << c.name;
    // Two separate reads of one header content must be equal, extensions included, although each
    // holds its own copy.
    EXPECT_TRUE(st.Equal(read(c.name, c.payload))) << c.name;
    RPC_Response sent;
    marshalStatus(sent, &st, false);
    // The name sent on is the one this status keeps, not a name of the shared space.
    EXPECT_EQ(sent.error_space(), c.name);
    // Without a real payload, the kept name was the only extension; after it is dropped the field
    // must be absent, not present and empty.
    EXPECT_EQ(sent.has_error_payload(), c.payload) << c.name;
    // With a payload the bytes must equal those of the "p" set alone, which shows that the name
    // was taken out and the real extension left as it was.
    EXPECT_EQ(sent.error_payload().SerializeAsString(), c.payload ? proxySet("p")->SerializeAsString() : "")
        << c.name;
  }
}

}  // namespace
}  // namespace rpc
