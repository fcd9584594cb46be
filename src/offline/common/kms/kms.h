// Key-management operations shared by the setup steps and the questions:
// rings, keys (with the wait for their first version), versions, the
// listings of suitable decryption keys, and the checks made before a run
// writes anything: the form of new IDs, and an existing key or version read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cloud/kms_client.h"
#include "core/context.h"
#include "core/result.h"

namespace kms {

namespace v1 = ::velmor::cloud::kms::v1;

// Parameters of a new key.
struct CreateKeyParam {
  v1::CryptoKey::CryptoKeyPurpose Purpose = v1::CryptoKey::CRYPTO_KEY_PURPOSE_UNSPECIFIED;
  v1::CryptoKeyVersion::CryptoKeyVersionAlgorithm Algorithm =
      v1::CryptoKeyVersion::CRYPTO_KEY_VERSION_ALGORITHM_UNSPECIFIED;
  v1::ProtectionLevel ProtectionLevel = v1::PROTECTION_LEVEL_UNSPECIFIED;
  std::string KeyRingPath;
  std::string KeyID;
};

// The filter of suitable keys: asymmetric decryption with RSA OAEP SHA-256 of
// 2048, 3072 or 4096 bits (a tab after "AND").
extern const char kDecryptKeyFilter[];

// A ring that already exists counts as created: it is adopted as it is, and
// `adopted` (when given) says whether it was.
core::Error CreateKeyRing(const core::Context& ctx, cloud::kms::Client& client, const std::string& parent,
                          const std::string& ring_id, bool* adopted = nullptr);
// A key that already exists counts as created: it is adopted as it is (and
// not waited for), and `adopted` (when given) says whether it was. With both
// flags set, polls a new key's first version's public key until it is ready.
core::Error CreateKey(const core::Context& ctx, cloud::kms::Client& client, bool asymmetric,
                      const CreateKeyParam& param, bool wait, bool* adopted = nullptr);
// The enabled versions of a key, highest version number first (the service
// lists them by name as text); names whose ID is not a number come last, in
// the order listed.
core::Result<std::vector<v1::CryptoKeyVersion>> LatestEnabledKeyVersions(const core::Context& ctx,
                                                                         cloud::kms::Client& client,
                                                                         const std::string& key);
// The rings of a location that hold at least one suitable key.
core::Result<std::vector<v1::KeyRing>> ListRingsWithDecryptKeys(const core::Context& ctx,
                                                                cloud::kms::Client& client,
                                                                const std::string& location);
// The suitable keys of a ring.
core::Result<std::vector<v1::CryptoKey>> ListDecryptCryptoKeys(const core::Context& ctx, cloud::kms::Client& client,
                                                               const std::string& ring);
// Creates a version of `key`; answers its resource name.
core::Result<std::string> CreateKeyVersion(const core::Context& ctx, cloud::kms::Client& client,
                                           const std::string& key);

// The service's rule for a key ring or key ID: 1 to 63 letters, digits, "_"
// or "-". A new key's IDs are made from the session ID, so they are checked
// before anything is created.
bool IsResourceId(std::string_view id);
extern const char kResourceIdRule[];

// Reads the key version a run is to use (and its key) and says what makes it
// unusable: it does not exist, it is not ENABLED, or its key is not for
// asymmetric decryption. Another error of a read is returned naming what was
// read.
core::Error CheckUsableKeyVersion(const core::Context& ctx, cloud::kms::Client& client, const std::string& version);
// The same for a key whose version the run is to make.
core::Error CheckDecryptKey(const core::Context& ctx, cloud::kms::Client& client, const std::string& key);

}  // namespace kms
