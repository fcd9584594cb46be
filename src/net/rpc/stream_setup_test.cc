// A stream object made from its descriptor: unit, limits, automatic flow
// control, which side's sends are flow controlled, the starting balance and
// the grant batch, on either side.
#include <gtest/gtest.h>

#include <string>

#include "core/context.h"
#include "core/format.h"
#include "net/rpc/call.h"
#include "net/rpc/registry/service_desc.h"
#include "net/rpc/rpctypes/token_unit.h"
#include "net/rpc/stream.h"
#include "net/rpc/test_channel.h"
#include "rillettest/echo.pb.h"
#include "rillettest/echo.rillet.h"

namespace rpc {
namespace {

// The five presence bits for the unit, both initial limits and both maximums. newStream ignores a
// field whose bit is clear, so a case turns bits off to have a filled-in value read as absent.
constexpr int32_t kTokenBits =
    StDClientInitialTokens | StDServerInitialTokens | StDClientMaxTokens | StDServerMaxTokens | StDTokenUnit;

// The token options of a descriptor.
struct tokenOptions {
  const char* unit;
  int64_t client;
  int64_t server;
  // Goes into the maximum of both directions. At 0 it counts as no maximum even with its bit set,
  // since limitsOf takes positive values.
  int64_t max;
  // A case that names four values gets the full set of bits; a fifth value replaces it.
  int32_t bits = kTokenBits;

  // Writes the values even when their bits are clear, so that a case can check they are ignored
  // rather than missing.
  void fill(StreamDesc& desc) const {
    desc.StreamName = "S";
    desc.TokenUnit = unit;
    desc.ClientInitialTokens = client;
    desc.ServerInitialTokens = server;
    desc.ClientMaxTokens = max;
    desc.ServerMaxTokens = max;
    desc.OptionalFields = bits;
  }
};

// "UNIT c=initial/max[ auto] s=initial/max[ auto] [send] [grant] tokens=N
// batch=N".
std::string describe(streamImpl& s) {
  // Takes mu itself, so the caller must not hold it. newStream writes the limits under the same
  // lock; the unit is an atomic and needs none.
  std::lock_guard lock(s.mu);
  return core::Sprintf("%s c=%d/%d%s s=%d/%d%s%s%s tokens=%d batch=%d", rpctypes::String(s.tokenUnit.load()),
                       s.initialClientTokens, s.maxClientTokens, s.clientUseAutoFlowControl ? " auto" : "",
                       s.initialServerTokens, s.maxServerTokens, s.serverUseAutoFlowControl ? " auto" : "",
                       s.useTokens ? " send" : "", s.peerUseTokens ? " grant" : "", s.tokens,
                       s.quotaUpdateThreshold);
}

// Makes a stream for each side from one descriptor. The limits print the same on both; "send",
// "grant", the balance and the batch swap roles. With client limit 1000 and server limit 0, the
// client starts at 1000 tokens and batches grants at max(0/2, 1) = 1, while the server starts at 0
// and batches at 1000/2 = 500.
TEST(StreamSetupTest, FieldsFromTheDescriptor) {
  // A limit of 0 still means flow control, with nothing to spend at first; a negative one turns it
  // off, and the balance then reads -1. In the row without a maximum the client's bit is clear and
  // the server's value is 0, so both ways of lacking one end at 65536.
  const struct {
    const char* name;
    tokenOptions options;
    // The text expected with isServer false; the next field is the one for isServer true.
    const char* client;
    const char* server;
  } kCases[] = {
      {"no flow control", tokenOptions{"MESSAGE", -1, -1, 16000000}, "MESSAGE c=-1/16000000 s=-1/16000000 tokens=-1 batch=0",
       "MESSAGE c=-1/16000000 s=-1/16000000 tokens=-1 batch=0"},
      {"client limit 5", tokenOptions{"MESSAGE", 5, -1, 16000000},
       "MESSAGE c=5/16000000 s=-1/16000000 send tokens=5 batch=0",
       "MESSAGE c=5/16000000 s=-1/16000000 grant tokens=-1 batch=2"},
      {"static both ways", tokenOptions{"BYTE", 1000, 0, 16000000},
       "BYTE c=1000/16000000 s=0/16000000 send grant tokens=1000 batch=1",
       "BYTE c=1000/16000000 s=0/16000000 send grant tokens=0 batch=500"},
      {"automatic", tokenOptions{"BYTEGRACE", -3, -3, 16000000},
       "BYTEGRACE c=65536/16000000 auto s=65536/16000000 auto send grant tokens=65536 batch=32768",
       "BYTEGRACE c=65536/16000000 auto s=65536/16000000 auto send grant tokens=65536 batch=32768"},
      {"automatic under a low maximum", tokenOptions{"BYTEGRACE", -3, -1, 1000},
       "BYTEGRACE c=1000/1000 auto s=-1/1000 send tokens=1000 batch=0",
       "BYTEGRACE c=1000/1000 auto s=-1/1000 grant tokens=-1 batch=500"},
      {"automatic without a maximum", tokenOptions{"BYTEGRACE", -3, -3, 0, kTokenBits & ~StDClientMaxTokens},
       "BYTEGRACE c=65536/65536 auto s=65536/65536 auto send grant tokens=65536 batch=32768",
       "BYTEGRACE c=65536/65536 auto s=65536/65536 auto send grant tokens=65536 batch=32768"},
      {"other negative limits", tokenOptions{"BYTE", -2, -4, 16000000}, "BYTE c=-1/16000000 s=-1/16000000 tokens=-1 batch=0",
       "BYTE c=-1/16000000 s=-1/16000000 tokens=-1 batch=0"},
      {"values without their bits", tokenOptions{"MESSAGE", 5, 5, 10, 0}, "BYTEGRACE c=-1/65536 s=-1/65536 tokens=-1 batch=0",
       "BYTEGRACE c=-1/65536 s=-1/65536 tokens=-1 batch=0"},
      {"unit AUTOMATIC", tokenOptions{"AUTOMATIC", 1, -1, 16000000},
       "BYTEGRACE c=1/16000000 s=-1/16000000 send tokens=1 batch=0",
       "BYTEGRACE c=1/16000000 s=-1/16000000 grant tokens=-1 batch=1"},
      {"unit in lower case", tokenOptions{"message", -1, -1, 16000000},
       "BYTEGRACE c=-1/16000000 s=-1/16000000 tokens=-1 batch=0",
       "BYTEGRACE c=-1/16000000 s=-1/16000000 tokens=-1 batch=0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Declared outside the inner loop because newStream stores its address in call.sd, which must
    // stay valid while the calls of both sides use it.
    StreamDesc desc;
    c.options.fill(desc);
    for (bool isServer : {false, true}) {
      Call call = isServer ? Call::ForServer(core::Context::Background())
                           : Call::ForClient(kTestChannel, core::Context::Background());
      const std::shared_ptr<streamImpl> s = newStream(call, desc, isServer);
      EXPECT_EQ(describe(*s), isServer ? c.server : c.client);
      EXPECT_EQ(s->isServer, isServer);
      // The links run both ways: the stream points at its call, and the call refers to the stream
      // and the descriptor.
      EXPECT_EQ(s->call, &call);
      EXPECT_EQ(call.sd, &desc);
      EXPECT_EQ(call.bidiStream, s);
      EXPECT_EQ(s->streamType, nullptr);
      // Locked only after describe has returned, because describe takes the same lock.
      std::lock_guard lock(s->mu);
      EXPECT_FALSE(s->sendClosed || s->recvClosed || s->senderDone);
    }
  }
}

// The maximum of 16000000 is kept although neither direction has flow control: limitsOf works out
// the maximum before it looks at the initial limit.
TEST(StreamSetupTest, GeneratedDescriptorOfTalk) {
  const StreamDesc& talk = rillettest::EchoServiceDesc.Streams[0];
  Call call = Call::ForClient(kTestChannel, core::Context::Background());
  const std::shared_ptr<streamImpl> s = newStream(call, talk, false);
  EXPECT_EQ(describe(*s), "MESSAGE c=-1/16000000 s=-1/16000000 tokens=-1 batch=0");
  // The balance field is -1 here, but SendQuota reports 0 with false when sends are not limited.
  EXPECT_EQ(s->SendQuota(), std::make_pair(int64_t{0}, false));
}

// LegacyResultType decides whether the legacy form applies, and LegacyStreamType is the value
// stored. The two differ here, so mixing them up would fail the first check.
TEST(StreamSetupTest, OnlyAClientReceivesTheLegacyResultForm) {
  StreamDesc desc;
  tokenOptions{"BYTEGRACE", -1, -1, 16000000}.fill(desc);
  desc.LegacyResultType = &rillettest::EchoResponse::default_instance();
  desc.LegacyStreamType = &rillettest::Chunk::default_instance();
  Call client = Call::ForClient(kTestChannel, core::Context::Background());
  EXPECT_EQ(newStream(client, desc, false)->streamType, &rillettest::Chunk::default_instance());
  Call server = Call::ForServer(core::Context::Background());
  EXPECT_EQ(newStream(server, desc, true)->streamType, nullptr);

  // LegacyStreamType stays set, so a null result shows that the choice hangs on LegacyResultType
  // alone.
  desc.LegacyResultType = nullptr;
  Call modern = Call::ForClient(kTestChannel, core::Context::Background());
  EXPECT_EQ(newStream(modern, desc, false)->streamType, nullptr);
}

}  // namespace
}  // namespace rpc
