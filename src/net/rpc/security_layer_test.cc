// The security registries, the layer of a connection without security, the
// core's AuthIO and the test security layer of testing/rillet.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log/captured_messages.h"
#include "net/rpc/auth_info.h"
#include "net/rpc/conn.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/security_registry.h"
#include "security/authorization/server_authorization/public/policy/client_policy.pb.h"
#include "security/narv/l2/internal/securewrapper/narv2_crypto.pb.h"
#include "testing/rillet/test_security.h"

namespace rpc {
namespace {

// Tests how security layers are registered, chosen and created, how the layer without security
// refuses work, what authIO passes on, and that the test layer detects changed data. The tests
// share two pieces of process-wide state, the security registries and the captured error records.
// The fixture starts the capture once for the suite, then resets the registries and drops old
// records before each test. Take() hands over the records collected so far and empties the store,
// so each check sees only what was logged since the previous one.
logging::CapturedMessages& errorRecords() {
  static logging::CapturedMessages& records = logging::CaptureRecordsOf(logging::Severity::kError);
  return records;
}

// An AuthIO that only names its remote host.
class hostIO final : public AuthIO {
 public:
  // This name appears in the record RegistryTable expects, "connection to h: ".
  std::string Addr() override { return "h"; }
  bool AdvertisePSP() override { return false; }
  bool AdvertiseUdsPassthrough() override { return false; }
  core::Error ReadAuth(RPC_AuthMessage&) override { return {}; }
  const security_narv_l2::SecureWrapperCryptoOptions* SecureWrapperCryptoOptions() override { return nullptr; }
  std::string SecurityInfo() override { return {}; }
  const server_authz::UnrestrictedClientPolicy* ServerAuthorizationPolicy() override { return nullptr; }
  std::string Target() override { return {}; }
  core::Error WriteAuth(const RPC_AuthMessage&) override { return {}; }
};

// Gives each test empty registries and no leftover error records, so that exact lists and counts
// can be compared.
class SecurityLayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitRpc();
    errorRecords();
  }
  void SetUp() override {
    // Done before the test as well as after it, because the suite's set-up or another test may
    // have registered layers.
    internal::resetSecurityRegistriesForTest();
    errorRecords().Take();
  }
  void TearDown() override { internal::resetSecurityRegistriesForTest(); }

  // Registers a version whose layer is a testSecurity named after the protocol. The callbacks
  // capture by value because the registry keeps them after this function has returned.
  static void add(const std::string& protocol, uint32_t version, bool enabled, std::string info) {
    RegisterSecurity(protocol, version,
                     {.InitSecurity = [protocol](AuthIO&) -> std::pair<std::unique_ptr<AuthInfo>, core::Error> {
                        return {std::unique_ptr<AuthInfo>(std::make_unique<rillet::testSecurity>(protocol)), core::Error()};
                      },
                      .SecurityInfo = [info] { return info; },
                      .Enabled = [enabled] { return enabled; }});
  }
};

// Starts with empty registries, then fills them and checks version listing, info text and layer
// creation against the same four entries.
TEST_F(SecurityLayerTest, RegistryTable) {
  hostIO io;
  // Empty: every lookup fails over to no security.
  EXPECT_TRUE(availableSecurityVersions("narv").empty());
  EXPECT_EQ(securityInfo("narv"), "");
  auto [none, err] = initSecurity({"narv", 1}, io);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(err, errNoSecurity());
  EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::UnknownError));
  // A failed initSecurity logs one record naming the remote host. Taking it here also makes the
  // count at the end of the test start from zero.
  EXPECT_EQ(errorRecords().Take(), std::vector<std::string>{"connection to h: " + errNoSecurity().Message()});

  // Registered out of order, with version 2 disabled and one entry under another protocol, so the
  // lookups have to sort and filter.
  add("narv", 3, true, "");
  add("narv", 1, true, "a");
  add("narv", 2, false, "b");
  add("other", 7, true, "o");
  // Version 2 is left out as disabled, and 7 belongs to "other".
  EXPECT_EQ(availableSecurityVersions("narv"), (std::vector<uint32_t>{1, 3}));
  // Only version 1 contributes: version 3 has an empty text and version 2 is disabled.
  EXPECT_EQ(securityInfo("narv"), "a");
  EXPECT_TRUE(availableSecurityVersions("unknown").empty());
  const struct {
    uint32_t version;
    bool made;
  } kInits[] = {{1, true}, {2, false}, {3, true}, {4, false}};
  // Version 2 is registered but disabled and version 4 was never registered; both must fail in the
  // same way.
  for (const auto& c : kInits) {
    auto [layer, e] = initSecurity({"narv", c.version}, io);
    EXPECT_EQ(layer != nullptr, c.made) << c.version;
    EXPECT_EQ(e.ok(), c.made) << c.version;
    // EXPECT does not stop the test, so the layer has to be checked again before it is used.
    if (layer) {
      EXPECT_EQ(layer->Protocol(), "narv");
    }
  }
  // One record for each of the two failures, versions 2 and 4.
  EXPECT_EQ(errorRecords().Take().size(), 2u);
}

// Without security, the four packet operations must fail with the same error and each log its own
// record, while the plain queries give empty answers.
TEST_F(SecurityLayerTest, NoAuthRows) {
  std::unique_ptr<AuthInfo> a = noClientAuthInfo("10.0.0.1:80");
  const std::string stored = errNoClientSecurity().Message();
  // Passed as the output of the failing operations, which must leave it as it is.
  std::string dst = "kept";
  // A braced list is evaluated from left to right, so the calls run in row order and record i
  // belongs to row i.
  const struct {
    const char* record;
    core::Error err;
  } kRows[] = {
      {"cannot verify packet sent by 10.0.0.1:80: ", a->Verify("sig", "text")},
      {"cannot decrypt packet sent by 10.0.0.1:80: ", a->Decrypt(dst, "c")},
      {"cannot encrypt packet for 10.0.0.1:80: ", a->Encrypt(dst, "p")},
      {"cannot sign packet for 10.0.0.1:80: ", a->Sign(dst, "t")},
  };
  const std::vector<std::string> records = errorRecords().Take();
  // The loop below indexes the records, so a wrong count has to end the test here.
  ASSERT_EQ(records.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(kRows[i].err, errNoClientSecurity()) << i;
    EXPECT_EQ(records[i], kRows[i].record + stored);
  }
  EXPECT_EQ(dst, "kept");
  EXPECT_TRUE(rpcstatus::IsCode(errNoClientSecurity(), rpcstatus::ClientError));

  // This one has an error of its own and logs nothing, unlike the four operations above.
  EXPECT_EQ(a->DecryptWithPeer(dst, "c", 1, {}).Message(), "DecryptWithPeer is not implemented");
  EXPECT_TRUE(errorRecords().Take().empty());
  EXPECT_EQ(a->SessionID(), 0u);
  EXPECT_EQ(a->SignatureLen(), 0);
  EXPECT_EQ(a->RemotePeer().User, "");
  // RemotePeer() still gives an empty peer, but there is none to change, so callers have to expect
  // null here.
  EXPECT_EQ(a->MutableRemotePeer(), nullptr);
  EXPECT_EQ(a->Protocol(), "");
  EXPECT_FALSE(a->UpgradeSecurityLevelToPrivacy(true));
  // The call check passes with no security tags, even though this layer refuses to protect
  // packets.
  auto [result, st] = a->CheckCall(nullptr, "svc", nullptr, false);
  EXPECT_TRUE(st.ok());
  EXPECT_TRUE(result.SecurityTags.empty());
  EXPECT_EQ(a->DelegationToken({}).error(), errNoClientSecurity());
  EXPECT_EQ(a->VerifyDelegationToken("t").error(), errNoClientSecurity());
}

TEST_F(SecurityLayerTest, AuthIOGivesWhatItWasGiven) {
  conn c;
  c.raddr = netaddr::Addr::Internet("tcp", *ipaddress::IP::Parse("10.0.0.1"), 80);
  auto policy = std::make_shared<server_authz::UnrestrictedClientPolicy>();
  auto options = std::make_shared<security_narv_l2::SecureWrapperCryptoOptions>();
  // The last two flags are PSP and UDS passthrough, given opposite values so that a swap would
  // show.
  authIO with(c, "dns:///svc", "info", policy, options, true, false);
  // Pointer equality: authIO hands out the very object it was given, not a copy.
  EXPECT_EQ(with.ServerAuthorizationPolicy(), policy.get());
  EXPECT_EQ(with.SecureWrapperCryptoOptions(), options.get());
  // The address comes from the connection and loses its port, 80 here.
  EXPECT_EQ(with.Addr(), "10.0.0.1");
  EXPECT_EQ(with.Target(), "dns:///svc");
  EXPECT_EQ(with.SecurityInfo(), "info");
  EXPECT_TRUE(with.AdvertisePSP());
  EXPECT_FALSE(with.AdvertiseUdsPassthrough());
  // Absent policy and options must come back as null pointers, and the two flags are now the other
  // way round.
  authIO without(c, "t", "", nullptr, nullptr, false, true);
  EXPECT_EQ(without.ServerAuthorizationPolicy(), nullptr);
  EXPECT_EQ(without.SecureWrapperCryptoOptions(), nullptr);
  EXPECT_TRUE(without.AdvertiseUdsPassthrough());
}

// Takes one layer through signing, encryption and delegation tokens, checking that its own output
// is accepted and that a changed signature, text or token is refused.
TEST_F(SecurityLayerTest, TestLayerProtectsItsOwnOutput) {
  rillet::testSecurity layer("custom");
  EXPECT_EQ(layer.Protocol(), "custom");
  EXPECT_EQ(rillet::testSecurity().Protocol(), "testsec");
  const std::string text = "header, payload and token";
  std::string sig;
  ASSERT_TRUE(layer.Sign(sig, text).ok());
  EXPECT_EQ(sig.size(), static_cast<size_t>(layer.SignatureLen()));
  EXPECT_TRUE(layer.Verify(sig, text).ok());
  std::string tampered = sig;
  // Flips one bit of the fourth byte, so the signature must be at least four bytes long.
  tampered[3] ^= 1;
  EXPECT_FALSE(layer.Verify(tampered, text).ok());
  EXPECT_FALSE(layer.Verify(sig, text + "!").ok());

  // Encrypt appends to its output, so the six characters of "prefix" stay in front and the cipher
  // text starts at offset 6.
  std::string cipher = "prefix";
  ASSERT_TRUE(layer.Encrypt(cipher, text).ok());
  EXPECT_NE(cipher.substr(6), text);
  std::string plain;
  ASSERT_TRUE(layer.Decrypt(plain, std::string_view(cipher).substr(6)).ok());
  EXPECT_EQ(plain, text);

  core::Result<std::string> token = layer.DelegationToken(layer.RemotePeer());
  ASSERT_TRUE(token.ok());
  core::Result<rpctypes::Peer> peer = layer.VerifyDelegationToken(*token);
  ASSERT_TRUE(peer.ok());
  // The verified peer is the one the token was made for, the layer's fixed peer.
  EXPECT_EQ(peer->User, rillet::testSecurity::FixedPeer().User);
  std::string badToken = *token;
  badToken.back() ^= 1;
  EXPECT_FALSE(layer.VerifyDelegationToken(badToken).ok());
  EXPECT_EQ(layer.SessionID(), rillet::kTestSessionID);
  // The upgrade is refused until the layer's `upgrade` flag is set.
  EXPECT_FALSE(layer.UpgradeSecurityLevelToPrivacy(true));
  layer.upgrade = true;
  EXPECT_TRUE(layer.UpgradeSecurityLevelToPrivacy(true));

  // Versions are given as 2, 1 and come back sorted.
  rillet::RegisterTestSecurity("testsec", {2, 1});
  EXPECT_EQ(availableSecurityVersions("testsec"), (std::vector<uint32_t>{1, 2}));
  // Each registered version adds the same text, so two versions give it twice, joined by a comma.
  EXPECT_EQ(securityInfo("testsec"), "testsec:testsec,testsec:testsec");
}

}  // namespace
}  // namespace rpc
