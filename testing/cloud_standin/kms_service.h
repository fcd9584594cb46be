// The key-management service of the stand-in over gRPC: key rings, keys and
// versions (created and read), public keys, filtered and ordered listing, and key IAM policies,
// answering with the service's status codes.
#pragma once

#include <grpcpp/grpcpp.h>

#include "rest_frame.h"
#include "velmor/cloud/kms.grpc.pb.h"

namespace standin {

// The key filter of the setup command: suitable asymmetric-decryption keys
// (the separator after "AND" is a tab).
inline constexpr const char* kDecryptKeyFilter =
    "purpose:ASYMMETRIC_DECRYPT AND\t(versionTemplate.algorithm:RSA_DECRYPT_OAEP_2048_SHA256 OR "
    "versionTemplate.algorithm:RSA_DECRYPT_OAEP_3072_SHA256 OR "
    "versionTemplate.algorithm:RSA_DECRYPT_OAEP_4096_SHA256)";

class KmsService final : public kms::KeyManagementService::Service {
 public:
  explicit KmsService(Backend& backend) : backend_(backend) {}

  grpc::Status ListKeyRings(grpc::ServerContext*, const kms::ListKeyRingsRequest*, kms::ListKeyRingsResponse*) override;
  grpc::Status ListCryptoKeys(grpc::ServerContext*, const kms::ListCryptoKeysRequest*,
                              kms::ListCryptoKeysResponse*) override;
  grpc::Status ListCryptoKeyVersions(grpc::ServerContext*, const kms::ListCryptoKeyVersionsRequest*,
                                     kms::ListCryptoKeyVersionsResponse*) override;
  grpc::Status GetCryptoKey(grpc::ServerContext*, const kms::GetCryptoKeyRequest*, kms::CryptoKey*) override;
  grpc::Status GetCryptoKeyVersion(grpc::ServerContext*, const kms::GetCryptoKeyVersionRequest*,
                                   kms::CryptoKeyVersion*) override;
  grpc::Status GetPublicKey(grpc::ServerContext*, const kms::GetPublicKeyRequest*, kms::PublicKey*) override;
  grpc::Status CreateKeyRing(grpc::ServerContext*, const kms::CreateKeyRingRequest*, kms::KeyRing*) override;
  grpc::Status CreateCryptoKey(grpc::ServerContext*, const kms::CreateCryptoKeyRequest*, kms::CryptoKey*) override;
  grpc::Status CreateCryptoKeyVersion(grpc::ServerContext*, const kms::CreateCryptoKeyVersionRequest*,
                                      kms::CryptoKeyVersion*) override;
  grpc::Status GetIamPolicy(grpc::ServerContext*, const kms::GetIamPolicyRequest*, kms::Policy*) override;
  grpc::Status SetIamPolicy(grpc::ServerContext*, const kms::SetIamPolicyRequest*, kms::Policy*) override;

 private:
  Backend& backend_;
};

}  // namespace standin
