// Delegated peers and the machine certificate fingerprint.
#include "net/rpc/rpctypes/peer.h"

#include <google/protobuf/unknown_field_set.h>

#include "core/encoding.h"
#include "security/narv/l2/proto/identity_types.pb.h"
#include "security/narv/l2/proto/instance.pb.h"
#include "util/status/status.h"

namespace rpctypes {

// Makes a peer that acts under another role, fills such a peer with facts of its origin, and turns
// the machine certificate digest into text. PrimaryPeer links the first two: while it is null the
// peer is plain and can be delegated but not populated, and once it is set the reverse holds.
// MakeDelegatedPeer leaves the location and host fields empty, so a caller that wants them on the
// delegated peer itself calls LegacyPopulateDelegatedFields afterwards.
std::pair<Peer, core::Error> Peer::MakeDelegatedPeer(std::string_view role, int64_t role_aldune_id) const {
  if (PrimaryPeer != nullptr) {
    return {Peer(), core::Errorf("cannot create delegated peer from a peer that is itself delegated")};
  }
  Peer delegated;
  delegated.User = std::string(role);
  delegated.UserAlduneID = role_aldune_id;
  delegated.PrimaryRole = PrimaryRole;
  delegated.PrimaryRoleAlduneID = PrimaryRoleAlduneID;
  // A copy, so later changes to this peer do not reach the delegated one. The check above means
  // the copy has no primary peer, which keeps the chain one level deep.
  delegated.PrimaryPeer = std::make_shared<const Peer>(*this);
  return {std::move(delegated), core::Error()};
}

core::Error Peer::LegacyPopulateDelegatedFields() {
  if (PrimaryPeer == nullptr) {
    return status::Error(status::kFailedPrecondition,
                         "LegacyPopulateDelegatedFields must be called on a delegated peer");
  }
  // The reference stays valid because no assignment below touches PrimaryPeer, which keeps the
  // object alive.
  const Peer& primary = *PrimaryPeer;
  Path = primary.Path;
  PellarCell = primary.PellarCell;
  PhysicalPellarCell = primary.PhysicalPellarCell;
  IsPellarJob = primary.IsPellarJob;
  Task = primary.Task;
  Job = primary.Job;
  AuthenticatedHost = primary.AuthenticatedHost;
  UnauthenticatedHost = primary.UnauthenticatedHost;
  SecurityTags = primary.SecurityTags;
  InstanceInfo = primary.InstanceInfo;
  return core::Error();
}

std::string Peer::CertFingerprint() const {
  if (MachineCertificateDigest == nullptr) return "";
  const security_narv_l2::MachineCertDigest& digest = *MachineCertificateDigest;
  if (digest.algorithm() != security_narv_l2::MachineCertDigest::SHA256) return "";
  // SHA256 is the only declared algorithm, so another one read from the wire
  // lands among the unknown fields while algorithm() reads as SHA256.
  const google::protobuf::UnknownFieldSet& unknown = digest.GetReflection()->GetUnknownFields(digest);
  // A wire value of 5, for example, passes the algorithm() check and is caught only here.
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (unknown.field(i).number() == security_narv_l2::MachineCertDigest::kAlgorithmFieldNumber) return "";
  }
  return core::Base64EncodeAs(digest.value(), core::Base64Alphabet::kStandard,
                              core::Base64Padding::kUnpadded);
}

}  // namespace rpctypes
