// Delegated peers, copying the primary peer's facts, and the certificate
// fingerprint.
#include "net/rpc/rpctypes/peer.h"

#include <gtest/gtest.h>

#include "security/narv/l2/proto/identity_types.pb.h"
#include "security/narv/l2/proto/instance.pb.h"
#include "util/status/classify.h"

namespace rpctypes {
namespace {

// A peer with every field set to something recognisable, prefixed by `tag`.
Peer FullPeer(const std::string& tag, int64_t n) {
  // PrimaryPeer is the one member left unset, so the result is a plain peer; a test that needs a
  // delegated one sets it itself.
  Peer p;
  p.Path = tag + "/path";
  p.PellarCell = tag + "-cell";
  p.PhysicalPellarCell = tag + "-phys";
  p.IsPellarJob = true;
  p.User = tag + "-user";
  // The offsets 1 to 5 keep the numbers apart within a peer and between peers: 10 gives 11 to 15,
  // and 100 gives 101 to 105.
  p.UserAlduneID = n + 1;
  p.Task = n + 2;
  p.Job = tag + "-job";
  p.AuthenticatedHost = tag + "-ahost";
  p.UnauthenticatedHost = tag + "-uhost";
  p.PrimaryRole = tag + "-role";
  p.PrimaryRoleAlduneID = n + 3;
  p.SecurityRealm = tag + "-realm";
  p.SecurityTags = {tag + "-t1", tag + "-t2"};
  p.CredsType = static_cast<security_narv_l2::CredentialsType>(1);
  p.UserType = static_cast<security_narv_l2::UserType>(1);
  // Each call allocates its own message, so comparing pointers tells which peer an InstanceInfo
  // came from.
  auto instance = std::make_shared<security_narv_l2::InstanceInfo>();
  p.InstanceInfo = instance;
  p.PSPVersion = n + 4;
  auto digest = std::make_shared<security_narv_l2::MachineCertDigest>();
  // The tag stands in the digest so that a test can see whose digest a peer holds.
  digest->set_value(tag);
  p.MachineCertificateDigest = digest;
  p.RevocationIDs = {static_cast<uint64_t>(n + 5)};
  p.ConfidentialSecurityLevel = static_cast<security_narv_l2::ConfidentialSecurityLevel>(1);
  return p;
}

// Delegates once and checks what is carried over and what stays empty, then delegates the result
// again to reach the refusal.
TEST(PeerTest, MakeDelegatedPeer) {
  const Peer plain = FullPeer("p", 10);
  auto [delegated, err] = plain.MakeDelegatedPeer("robot", 77);
  ASSERT_FALSE(err);
  EXPECT_EQ(delegated.User, "robot");
  EXPECT_EQ(delegated.UserAlduneID, 77);
  EXPECT_EQ(delegated.PrimaryRole, "p-role");
  // FullPeer sets this identifier to n + 3, here 10 + 3.
  EXPECT_EQ(delegated.PrimaryRoleAlduneID, 13);
  // The next two lines dereference the pointer, so a null one has to end the test here.
  ASSERT_NE(delegated.PrimaryPeer, nullptr);
  EXPECT_EQ(delegated.PrimaryPeer->Path, "p/path");
  EXPECT_EQ(delegated.PrimaryPeer->User, "p-user");
  // Location, realm, tags and certificate are not carried over; they can be reached only through
  // PrimaryPeer.
  EXPECT_EQ(delegated.Path, "");
  EXPECT_EQ(delegated.SecurityRealm, "");
  EXPECT_TRUE(delegated.SecurityTags.empty());
  EXPECT_EQ(delegated.InstanceInfo, nullptr);
  EXPECT_EQ(delegated.MachineCertificateDigest, nullptr);

  // The refusal returns a default Peer next to the error, so even the requested role "other" must
  // not show up in it.
  auto [again, again_err] = delegated.MakeDelegatedPeer("other", 1);
  EXPECT_EQ(again_err.Message(), "cannot create delegated peer from a peer that is itself delegated");
  EXPECT_EQ(again.User, "");
  EXPECT_EQ(again.PrimaryPeer, nullptr);
  EXPECT_EQ(again.PrimaryRole, "");
}

TEST(PeerTest, LegacyPopulateDelegatedFieldsNeedsADelegatedPeer) {
  Peer plain = FullPeer("p", 10);
  const core::Error err = plain.LegacyPopulateDelegatedFields();
  EXPECT_EQ(status::CanonicalCode(err), status::kFailedPrecondition);
  // The message text includes the canonical code in front, "generic::failed_precondition: ", not
  // only the words passed to status::Error.
  EXPECT_EQ(err.Message(), "generic::failed_precondition: LegacyPopulateDelegatedFields must be called on a delegated peer");
  // The check comes before the first assignment, so a refused peer keeps its fields.
  EXPECT_EQ(plain.Path, "p/path");
}

// The two peers carry different tags and numbers, so a string or number in the result shows
// whether it was copied or kept.
TEST(PeerTest, LegacyPopulateDelegatedFieldsCopiesLocationFacts) {
  const Peer primary = FullPeer("p", 10);
  Peer delegated = FullPeer("d", 100);
  // Set by hand instead of through MakeDelegatedPeer, which would leave most of the delegated
  // peer's own fields empty and so give the "kept" half nothing to compare.
  delegated.PrimaryPeer = std::make_shared<const Peer>(primary);
  // The error converts to true when there is one, so false means success.
  ASSERT_FALSE(delegated.LegacyPopulateDelegatedFields());

  // Copied from the primary peer.
  EXPECT_EQ(delegated.Path, primary.Path);
  EXPECT_EQ(delegated.PellarCell, primary.PellarCell);
  EXPECT_EQ(delegated.PhysicalPellarCell, primary.PhysicalPellarCell);
  EXPECT_EQ(delegated.IsPellarJob, primary.IsPellarJob);
  EXPECT_EQ(delegated.Task, primary.Task);
  EXPECT_EQ(delegated.Job, primary.Job);
  EXPECT_EQ(delegated.AuthenticatedHost, primary.AuthenticatedHost);
  EXPECT_EQ(delegated.UnauthenticatedHost, primary.UnauthenticatedHost);
  EXPECT_EQ(delegated.SecurityTags, primary.SecurityTags);
  // Pointer equality: both peers share one message after the copy.
  EXPECT_EQ(delegated.InstanceInfo, primary.InstanceInfo);
  // Kept.
  const Peer own = FullPeer("d", 100);
  EXPECT_EQ(delegated.User, own.User);
  EXPECT_EQ(delegated.UserAlduneID, own.UserAlduneID);
  EXPECT_EQ(delegated.PrimaryRole, own.PrimaryRole);
  EXPECT_EQ(delegated.SecurityRealm, own.SecurityRealm);
  EXPECT_EQ(delegated.CredsType, own.CredsType);
  EXPECT_EQ(delegated.UserType, own.UserType);
  EXPECT_EQ(delegated.PSPVersion, own.PSPVersion);
  // Compared by content, because `own` was built by a separate call and holds a different digest
  // object.
  EXPECT_EQ(delegated.MachineCertificateDigest->value(), "d");
  EXPECT_EQ(delegated.RevocationIDs, own.RevocationIDs);
  EXPECT_EQ(delegated.ConfidentialSecurityLevel, own.ConfidentialSecurityLevel);
}

// Parses digests from hand-built wire bytes, since an algorithm number outside the enum has to
// arrive through parsing to land among the unknown fields.
TEST(PeerTest, CertFingerprint) {
  // The digest as it arrives on the wire: value, then the algorithm number.
  auto digest = [](std::string value, int algorithm) {
    auto d = std::make_shared<security_narv_l2::MachineCertDigest>();
    std::string wire;
    // In protobuf wire format a key is the field number times 8 plus the wire type: 0x0a is field
    // 1, length-delimited, and 0x10 below is field 2, varint.
    wire += '\x0a';
    // One byte is enough for a varint length up to 127; a longer value would need a second byte.
    wire += static_cast<char>(value.size());
    wire += value;
    // A negative algorithm leaves the field out, which is the "no algorithm" row.
    if (algorithm >= 0) {
      wire += '\x10';
      wire += static_cast<char>(algorithm);
    }
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda returns
    // the digest.
    EXPECT_TRUE(d->ParseFromString(wire));
    return d;
  };
  const std::string sha(32, '\0');
  struct Case {
    std::string name;
    std::shared_ptr<const security_narv_l2::MachineCertDigest> digest;
    std::string want;
  };
  // 32 bytes are 256 bits, which take 43 base64 characters of six bits each when the padding is
  // left out.
  const Case cases[] = {
      {"SHA256", digest(sha, 0), std::string(43, 'A')},
      {"no algorithm", digest(sha, -1), std::string(43, 'A')},
      {"other algorithm", digest(sha, 5), ""},
      {"no digest", nullptr, ""},
  };
  for (const Case& c : cases) {
    Peer p;
    p.MachineCertificateDigest = c.digest;
    const std::string got = p.CertFingerprint();
    EXPECT_EQ(got, c.want) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(got.size(), 43u) << c.name;
    }
  }
}

}  // namespace
}  // namespace rpctypes
