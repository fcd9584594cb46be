// Key-management client over gRPC: key rings, keys, versions, public keys,
// listings (every page) and key IAM policies. TLS to the service, trusting
// what the REST transport trusts (cloud/tls_trust.h); a loopback target
// (tests, the local stand-in) is reached in plaintext. A failed call's
// error carries its gRPC status as a status value (net/rpc/rpcstatus).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cloud/endpoints.h"
#include "cloud/rest_client.h"
#include "cloud/token.h"
#include "core/context.h"
#include "core/result.h"
#include "velmor/cloud/kms_schema.h"

namespace cloud::kms {

namespace v1 = ::velmor::cloud::kms::v1;

class Client {
 public:
  // Opens a channel to the options' endpoint ("host:port"; the configured key
  // management target when empty). The dial check is asked first; a trust
  // setting that gives no certificate fails here (UNAVAILABLE).
  static core::Result<std::unique_ptr<Client>> New(const core::Context& ctx, ClientOptions options = {});

  // The create calls answer what was made: an answer that names nothing is an
  // error, not a success.
  core::Result<v1::KeyRing> CreateKeyRing(const core::Context& ctx, const v1::CreateKeyRingRequest& request);
  core::Result<v1::CryptoKey> CreateCryptoKey(const core::Context& ctx, const v1::CreateCryptoKeyRequest& request);
  core::Result<v1::CryptoKeyVersion> CreateCryptoKeyVersion(const core::Context& ctx,
                                                            const v1::CreateCryptoKeyVersionRequest& request);
  // The reads answer the resource named; one that names nothing is an error.
  core::Result<v1::CryptoKey> GetCryptoKey(const core::Context& ctx, const v1::GetCryptoKeyRequest& request);
  core::Result<v1::CryptoKeyVersion> GetCryptoKeyVersion(const core::Context& ctx,
                                                         const v1::GetCryptoKeyVersionRequest& request);
  core::Result<v1::PublicKey> GetPublicKey(const core::Context& ctx, const v1::GetPublicKeyRequest& request);

  // The listings follow the page tokens to the end; an error on any page
  // fails the whole listing.
  core::Result<std::vector<v1::KeyRing>> ListKeyRings(const core::Context& ctx, v1::ListKeyRingsRequest request);
  core::Result<std::vector<v1::CryptoKey>> ListCryptoKeys(const core::Context& ctx, v1::ListCryptoKeysRequest request);
  core::Result<std::vector<v1::CryptoKeyVersion>> ListCryptoKeyVersions(const core::Context& ctx,
                                                                        v1::ListCryptoKeyVersionsRequest request);

  // A policy answer without an etag (an empty policy) is an error, for the
  // read and for the write.
  core::Result<v1::Policy> GetIamPolicy(const core::Context& ctx, const v1::GetIamPolicyRequest& request);
  core::Result<v1::Policy> SetIamPolicy(const core::Context& ctx, const v1::SetIamPolicyRequest& request);

  // Closes the channel; later calls fail with UNAVAILABLE.
  core::Error Close();

  // Every call ends within `limits.deadline` (or the context's deadline when
  // that comes first).
  Client(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<TokenSource> tokens,
         RequestLimits limits = DefaultRequestLimits());

 private:
  template <typename Response, typename Request, typename Method>
  core::Result<Response> Invoke(const core::Context& ctx, const Request& request, Method method);
  template <typename Item, typename Request, typename Response, typename Method, typename Items>
  core::Result<std::vector<Item>> ListAll(const core::Context& ctx, Request request, Method method, Items items);

  std::shared_ptr<TokenSource> tokens_;
  RequestLimits limits_;
  std::unique_ptr<v1::KeyManagementService::Stub> stub_;
};

// Grants `role` to `member` unless an unconditional binding of the role
// already holds it: the member joins the role's first binding without a
// condition, or a new binding at the end when there is none. True when the
// member was added, false when the policy is unchanged.
bool AddMember(v1::Policy& policy, std::string_view role, std::string_view member);

}  // namespace cloud::kms
