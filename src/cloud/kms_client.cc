// Key-management calls over gRPC.
#include "cloud/kms_client.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>

#include "base/hooks/check_points.h"
#include "cloud/default_credentials.h"
#include "cloud/endpoints.h"
#include "cloud/http_transport.h"
#include "cloud/tls_trust.h"
#include "core/format.h"
#include "net/rpc/rpcstatus/grpc_bridge.h"
#include "util/status/status.h"

namespace cloud::kms {
namespace {

// The host part of "host:port" or "[v6]:port".
std::string_view TargetHost(std::string_view target) {
  // The brackets stay: "[::1]:443" gives "[::1]". Without a closing bracket find gives npos, and
  // npos + 1 wraps to 0, so the host is empty and New refuses the target.
  if (target.starts_with("[")) return target.substr(0, target.find(']') + 1);
  return target.substr(0, target.rfind(':'));
}

// TLS trusts exactly the authorities the REST transport trusts: gRPC reads
// the roots with their trust settings and verifies with OpenSSL, as libcurl
// does. gRPC is always handed its roots: with none it would fall back to a
// bundle of its own.
core::Result<std::shared_ptr<grpc::ChannelCredentials>> CredentialsFor(std::string_view target) {
  // Returns before the trust settings are read, so a loopback target works even when those
  // settings would fail.
  if (IsLoopbackHost(TargetHost(target))) return grpc::InsecureChannelCredentials();
  core::Result<TrustLocations> trust = TlsTrust();
  if (!trust.ok()) return trust.error();
  core::Result<std::string> roots = TrustedCertificatesPem(*trust);
  if (!roots.ok()) return roots.error();
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = std::move(*roots);
  return grpc::SslCredentials(tls);
}

// A policy answer without an etag is not a policy that may be changed and
// written back: the write would replace whatever is stored.
core::Result<v1::Policy> WholePolicy(core::Result<v1::Policy> answer, std::string_view what) {
  // A failed answer passes through with its own error; the etag can be read only when there is a
  // value.
  if (answer.ok() && answer->etag().empty()) {
    return status::Error(status::kInternal, core::Sprintf("%s has no etag", what));
  }
  return answer;
}

// The answer of a create or get call names what was made or read; one that
// names nothing made (or read) nothing the run can use.
template <typename Made>
core::Result<Made> Named(core::Result<Made> answer, std::string_view what) {
  if (answer.ok() && answer->name().empty()) {
    return status::Error(status::kInternal, core::Sprintf("%s names no resource", what));
  }
  return answer;
}

}  // namespace

// The stub keeps the channel alive, so it lives until Close or the destructor drops the stub. This
// constructor makes no host, dial or trust check; those belong to New.
Client::Client(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<TokenSource> tokens, RequestLimits limits)
    : tokens_(std::move(tokens)), limits_(limits), stub_(v1::KeyManagementService::NewStub(std::move(channel))) {}

// The steps that can fail come before the channel is made. gRPC connects lazily, so a client
// returned from here does not show that the service can be reached; the first call finds that out.
core::Result<std::unique_ptr<Client>> Client::New(const core::Context& ctx, ClientOptions options) {
  std::string target = options.endpoint.empty() ? DefaultEndpoints().kms : options.endpoint;
  if (TargetHost(target).empty()) {
    return status::Error(status::kInvalidArgument, core::Sprintf("malformed key management target %q", target));
  }
  // Asked before certificates and credentials are looked up, so a refused target costs neither.
  if (core::Error refused = hooks::CheckDial("tcp", target)) return refused;
  auto credentials = CredentialsFor(target);
  // Wrapping with %w keeps the status inside the error, so callers can still read its canonical
  // code.
  if (!credentials.ok()) return core::Errorf("key management channel: %w", credentials.error());
  std::shared_ptr<TokenSource> tokens = std::move(options.token_source);
  // The scopes and the transport of the options are used only in this branch; they have no effect
  // when the caller brings a token source.
  if (!tokens) {
    auto transport = options.transport ? options.transport : std::make_shared<HttpTransport>();
    auto found = FindDefaultCredentials(DefaultEndpoints(), std::move(options.scopes), std::move(transport));
    if (!found.ok()) return found.error();
    tokens = std::move(*found);
  }
  if (core::Error err = ctx.Err()) return err;
  grpc::ChannelArguments args;
  args.SetUserAgentPrefix(std::string(kUserAgent));
  auto channel = grpc::CreateCustomChannel(target, *credentials, args);
  // No limits are passed, so a client made here runs under DefaultRequestLimits.
  return std::make_unique<Client>(std::move(channel), std::move(tokens));
}

// The one path by which this client's calls reach the service. Callers name Response, which cannot
// be deduced, and pass the stub's method as a member pointer. A token is asked of the source for
// each call, so each page of a listing asks again.
template <typename Response, typename Request, typename Method>
core::Result<Response> Client::Invoke(const core::Context& ctx, const Request& request, Method method) {
  // Comes first because Close leaves stub_ null: a closed client asks for no token and never
  // reaches the dereference below.
  if (!stub_) return status::Error(status::kUnavailable, "key management client is closed");
  if (core::Error err = ctx.Err()) return err;
  core::Result<Token> token = tokens_->Fetch(ctx);
  if (!token.ok()) return token.error();
  // gRPC allows a ClientContext to serve one call only, so each Invoke makes its own.
  grpc::ClientContext call;
  // gRPC wants metadata keys in lower case.
  call.AddMetadata("authorization", "Bearer " + std::string(token->access_token.Reveal()));
  // A service that takes the call and never answers must not hold the run.
  std::chrono::system_clock::time_point deadline = std::chrono::system_clock::now() + limits_.deadline;
  // The earlier time wins. With a limit of 30 seconds, a context ending in 5 seconds gives 5, and
  // one ending in an hour gives 30.
  if (auto own = ctx.Deadline()) deadline = std::min(deadline, *own);
  call.set_deadline(deadline);
  Response response;
  grpc::Status result = ((*stub_).*method)(&call, request, &response);
  if (!result.ok()) {
    // The service's message is quoted cut, as the other clients quote theirs.
    return rpcstatus::FromGrpcStatus(
        grpc::Status(result.error_code(), core::CutQuoted(result.error_message()), result.error_details()));
  }
  return response;
}

// Takes the request by value because it rewrites the page token, while parent, filter and order
// stay the same from page to page. Answers with the next tokens "1", "2" and "" make three calls,
// their items joined in order.
template <typename Item, typename Request, typename Response, typename Method, typename Items>
core::Result<std::vector<Item>> Client::ListAll(const core::Context& ctx, Request request, Method method, Items items) {
  std::vector<Item> all;
  while (true) {
    core::Result<Response> page = Invoke<Response>(ctx, request, method);
    // Items of earlier pages are dropped, so a caller never takes part of a listing for the whole.
    if (!page.ok()) return page.error();
    // The reference points into the page, which dies at the end of this round, so the items are
    // copied out first.
    const auto& got = items(*page);
    all.insert(all.end(), got.begin(), got.end());
    // Only an empty token ends the loop; a page without items but with a token goes on. Each page
    // has its own limits_.deadline, so only the context bounds the listing as a whole.
    if (page->next_page_token().empty()) return all;
    request.set_page_token(page->next_page_token());
  }
}

// The name is checked after the service answered OK, so an error about a missing name does not
// prove that nothing was made. The same holds for the other create calls.
core::Result<v1::KeyRing> Client::CreateKeyRing(const core::Context& ctx, const v1::CreateKeyRingRequest& request) {
  return Named(Invoke<v1::KeyRing>(ctx, request, &v1::KeyManagementService::Stub::CreateKeyRing),
               "the CreateKeyRing answer");
}

core::Result<v1::CryptoKey> Client::CreateCryptoKey(const core::Context& ctx,
                                                    const v1::CreateCryptoKeyRequest& request) {
  return Named(Invoke<v1::CryptoKey>(ctx, request, &v1::KeyManagementService::Stub::CreateCryptoKey),
               "the CreateCryptoKey answer");
}

core::Result<v1::CryptoKeyVersion> Client::CreateCryptoKeyVersion(const core::Context& ctx,
                                                                  const v1::CreateCryptoKeyVersionRequest& request) {
  return Named(Invoke<v1::CryptoKeyVersion>(ctx, request, &v1::KeyManagementService::Stub::CreateCryptoKeyVersion),
               "the CreateCryptoKeyVersion answer");
}

core::Result<v1::CryptoKey> Client::GetCryptoKey(const core::Context& ctx, const v1::GetCryptoKeyRequest& request) {
  return Named(Invoke<v1::CryptoKey>(ctx, request, &v1::KeyManagementService::Stub::GetCryptoKey),
               "the GetCryptoKey answer");
}

core::Result<v1::CryptoKeyVersion> Client::GetCryptoKeyVersion(const core::Context& ctx,
                                                               const v1::GetCryptoKeyVersionRequest& request) {
  return Named(Invoke<v1::CryptoKeyVersion>(ctx, request, &v1::KeyManagementService::Stub::GetCryptoKeyVersion),
               "the GetCryptoKeyVersion answer");
}

// Checked by its key and not by its name, unlike the other reads: a name without a key fails, and
// a key without a name passes.
core::Result<v1::PublicKey> Client::GetPublicKey(const core::Context& ctx, const v1::GetPublicKeyRequest& request) {
  core::Result<v1::PublicKey> answer =
      Invoke<v1::PublicKey>(ctx, request, &v1::KeyManagementService::Stub::GetPublicKey);
  // A key that can be read has a key: an answer without one says nothing of
  // the version's state and is no success.
  if (answer.ok() && answer->pem().empty()) {
    return status::Error(status::kInternal, "the GetPublicKey answer holds no key");
  }
  return answer;
}

// The accessor's return type is a reference so that the page's list is not copied before ListAll
// copies its items.
core::Result<std::vector<v1::KeyRing>> Client::ListKeyRings(const core::Context& ctx, v1::ListKeyRingsRequest request) {
  return ListAll<v1::KeyRing, v1::ListKeyRingsRequest, v1::ListKeyRingsResponse>(
      ctx, std::move(request), &v1::KeyManagementService::Stub::ListKeyRings,
      [](const v1::ListKeyRingsResponse& r) -> const auto& { return r.key_rings(); });
}

core::Result<std::vector<v1::CryptoKey>> Client::ListCryptoKeys(const core::Context& ctx,
                                                                v1::ListCryptoKeysRequest request) {
  return ListAll<v1::CryptoKey, v1::ListCryptoKeysRequest, v1::ListCryptoKeysResponse>(
      ctx, std::move(request), &v1::KeyManagementService::Stub::ListCryptoKeys,
      [](const v1::ListCryptoKeysResponse& r) -> const auto& { return r.crypto_keys(); });
}

core::Result<std::vector<v1::CryptoKeyVersion>> Client::ListCryptoKeyVersions(
    const core::Context& ctx, v1::ListCryptoKeyVersionsRequest request) {
  return ListAll<v1::CryptoKeyVersion, v1::ListCryptoKeyVersionsRequest, v1::ListCryptoKeyVersionsResponse>(
      ctx, std::move(request), &v1::KeyManagementService::Stub::ListCryptoKeyVersions,
      [](const v1::ListCryptoKeyVersionsResponse& r) -> const auto& { return r.crypto_key_versions(); });
}

// AddMember leaves the etag alone, so a policy read here, changed there and given to SetIamPolicy
// still carries the etag it was read with.
core::Result<v1::Policy> Client::GetIamPolicy(const core::Context& ctx, const v1::GetIamPolicyRequest& request) {
  return WholePolicy(Invoke<v1::Policy>(ctx, request, &v1::KeyManagementService::Stub::GetIamPolicy),
                     "the key policy answer");
}

// A missing etag is noticed only after the service answered OK, so that error does not mean the
// policy was left unwritten.
core::Result<v1::Policy> Client::SetIamPolicy(const core::Context& ctx, const v1::SetIamPolicyRequest& request) {
  return WholePolicy(Invoke<v1::Policy>(ctx, request, &v1::KeyManagementService::Stub::SetIamPolicy),
                     "the answer to the key policy write");
}

// May be called again, as resetting an empty pointer does nothing. No lock guards stub_, so no
// call may be running on another thread meanwhile.
core::Error Client::Close() {
  stub_.reset();
  return core::Error();
}

// The whole list is walked before anything changes. Adding m to r:[a], r:[b] gives r:[a,m], r:[b];
// with r:[b,m] as the second binding it returns false.
bool AddMember(v1::Policy& policy, std::string_view role, std::string_view member) {
  v1::Binding* first = nullptr;
  for (v1::Binding& binding : *policy.mutable_bindings()) {
    // A condition counts by its presence, even when its expression is empty, so the member never
    // joins a grant that is limited.
    if (binding.role() != role || binding.has_condition()) continue;
    if (!first) first = &binding;
    const auto& members = binding.members();
    if (std::find(members.begin(), members.end(), member) != members.end()) return false;
  }
  // Reached with null when the role is unbound or bound only under conditions; the new binding
  // then takes the member through the same add below.
  if (!first) {
    first = policy.add_bindings();
    first->set_role(std::string(role));
  }
  first->add_members(std::string(member));
  return true;
}

}  // namespace cloud::kms
