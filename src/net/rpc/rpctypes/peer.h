// The authenticated remote party of a call, as the security layer of a
// connection fills it, and the delegated peer made from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "security/narv/l2/proto/confidential_security_level.pb.h"
#include "security/narv/l2/proto/credstype.pb.h"
#include "security/narv/l2/proto/usertype.pb.h"

namespace security_narv_l2 {
class InstanceInfo;
class MachineCertDigest;
}  // namespace security_narv_l2

namespace rpctypes {

class Peer {
 public:
  std::string Path;
  std::string PellarCell;
  std::string PhysicalPellarCell;
  bool IsPellarJob = false;
  std::string User;
  int64_t UserAlduneID = 0;
  int64_t Task = 0;
  std::string Job;
  std::string AuthenticatedHost;
  std::string UnauthenticatedHost;
  std::string PrimaryRole;
  int64_t PrimaryRoleAlduneID = 0;
  std::string SecurityRealm;
  std::vector<std::string> SecurityTags;
  security_narv_l2::CredentialsType CredsType{};
  security_narv_l2::UserType UserType{};
  // Null for none; messages are shared, never changed after they are set.
  std::shared_ptr<const security_narv_l2::InstanceInfo> InstanceInfo;
  // For a delegated peer, its own copy of the peer it was delegated from.
  std::shared_ptr<const Peer> PrimaryPeer;
  int64_t PSPVersion = 0;
  std::shared_ptr<const security_narv_l2::MachineCertDigest> MachineCertificateDigest;
  std::vector<uint64_t> RevocationIDs;
  security_narv_l2::ConfidentialSecurityLevel ConfidentialSecurityLevel{};

  // A peer acting as `role`, delegated from this one: the role and its
  // identifier, this peer's primary role, and this peer as its primary peer;
  // every other field empty. A peer that is itself delegated gives an empty
  // peer and "cannot create delegated peer from a peer that is itself
  // delegated".
  std::pair<Peer, core::Error> MakeDelegatedPeer(std::string_view role, int64_t role_aldune_id) const;

  // Copies the primary peer's location and host facts (path, cells, job,
  // task, hosts, security tags, instance) into this delegated peer; other
  // fields keep their values. FAILED_PRECONDITION on a peer that is not
  // delegated.
  core::Error LegacyPopulateDelegatedFields();

  // The machine certificate digest in unpadded standard base64 when its
  // algorithm is SHA256 (or absent); empty otherwise and without a digest.
  std::string CertFingerprint() const;
};

}  // namespace rpctypes
