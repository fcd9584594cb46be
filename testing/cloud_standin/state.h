// In-memory state of the cloud stand-in, seeded from a JSON state file: projects
// with their policies and enabled services, buckets, key rings, keys and
// versions, service accounts and their keys, authorised users and appliance
// orders. One mutex (held by the caller) guards all of it.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/result.h"
#include "policy.h"
#include "velmor/cloud/kms.pb.h"

namespace standin {

namespace kms = velmor::cloud::kms::v1;

struct Project {
  std::string id;
  int64_t number = 0;
  Policy policy;
  std::set<std::string> enabled_services;
  std::string transfer_agent;  // e-mail; made on the first request
  // Without a billing account every API enable is answered with an operation
  // done with an error (FAILED_PRECONDITION), and nothing is enabled.
  bool billing = true;
  // API enables answered with an operation not yet done (the API is enabled).
  bool pending_enables = false;
};

struct Bucket {
  std::string name;
  std::string project;
  std::string location;
  std::string storage_class;
  Policy policy;
};

struct CryptoKey {
  std::string name;
  kms::CryptoKey::CryptoKeyPurpose purpose = kms::CryptoKey::CRYPTO_KEY_PURPOSE_UNSPECIFIED;
  kms::CryptoKeyVersion::CryptoKeyVersionAlgorithm algorithm =
      kms::CryptoKeyVersion::CRYPTO_KEY_VERSION_ALGORITHM_UNSPECIFIED;
  kms::ProtectionLevel protection_level = kms::PROTECTION_LEVEL_UNSPECIFIED;
  Policy policy;
  int next_version = 1;
};

struct KeyVersion {
  std::string name;
  kms::CryptoKeyVersion::CryptoKeyVersionState state = kms::CryptoKeyVersion::ENABLED;
  // Public-key reads still answered FAILED_PRECONDITION while the version is
  // PENDING_GENERATION; at zero the version becomes ENABLED.
  int polls_left = 0;
  std::string public_key_pem;  // empty: one is made on first read
};

struct ServiceAccount {
  std::string email;
  std::string project;
  std::string display_name;
  std::string unique_id;
};

// A service-account key whose signed assertions the token endpoint accepts.
struct AccountKey {
  std::string key_id;
  std::string email;
  std::string public_key_pem;
};

// A user whose refresh token the token endpoint exchanges.
struct AuthorizedUser {
  std::string email;
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
};

struct State {
  std::string service_account_domain;
  std::string api_domain;
  std::map<std::string, Project> projects;
  std::map<std::string, Bucket> buckets;
  std::set<std::string> key_rings;
  std::map<std::string, CryptoKey> keys;
  std::map<std::string, KeyVersion> versions;
  std::map<std::string, ServiceAccount> accounts;  // by e-mail
  std::map<std::string, AccountKey> account_keys;  // by key ID
  std::vector<AuthorizedUser> users;
  std::map<std::string, nlohmann::json> appliances;  // by resource name
  int64_t next_unique_id = 100000000000000000;
};

// The service-account domain used when the state file names none.
inline constexpr const char* kDefaultServiceAccountDomain = "iam.velmorserviceaccount.com";
// The domain of API identifiers ("<service>.<domain>") when the state file names none.
inline constexpr const char* kDefaultApiDomain = "velmorapis.com";

// Builds the state from the JSON text of a state file; errors name the entry.
core::Result<State> ParseState(const std::string& text);
core::Result<State> LoadStateFile(const std::string& path);

// The policy a new bucket starts with: the project's owners own it.
Policy DefaultBucketPolicy(const std::string& project);

// Roles that give a caller the right to work in a project.
const std::vector<std::string>& ProjectRightsRoles();
// True when `member` (e.g. "serviceAccount:x@y") may work in `project`.
bool HasProjectRights(const State& state, const std::string& project, const std::string& member);

}  // namespace standin
