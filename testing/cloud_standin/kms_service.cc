// Key-management RPCs over the shared state, in the frame of the REST services:
// request log, fault rules and bearer-token check come first.
#include "core/encoding.h"
#include "kms_service.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "core/format.h"
#include "paging.h"
#include "rsa_public_keys.h"

namespace standin {
namespace {

using grpc::Status;
using grpc::StatusCode;
using Algorithm = kms::CryptoKeyVersion::CryptoKeyVersionAlgorithm;

// Inclusive: an id of 63 characters passes ValidId, one of 64 does not.
constexpr size_t kMaxIdLength = 63;
// A depth counts the collection/id pairs after "projects/P", so a key name at depth 3 has 2 + 2 *
// 3 = 8 parts.
constexpr int kDepthLocation = 1, kDepthRing = 2, kDepthKey = 3, kDepthVersion = 4;
// The word at index i is the one ParseName expects at level i, so the order here has to follow the
// depth constants.
constexpr const char* kCollections[] = {"locations", "keyRings", "cryptoKeys", "cryptoKeyVersions"};

// A resource name "projects/P/locations/L[/keyRings/R[/cryptoKeys/K[/cryptoKeyVersions/V]]]".
struct KmsName {
  std::string project;
  std::vector<std::string> ids;  // location, ring, key, version: as deep as the name goes
};

// Accepts a name of exactly the given depth: a ring name is refused where a key name is wanted,
// and the reverse. No lookup happens here, so a result says nothing about existence.
std::optional<KmsName> ParseName(const std::string& name, int depth) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Empty pieces are kept: "a//b" gives "a", "" and "b". A doubled or trailing slash therefore
  // fails the count or the emptiness tests below instead of being skipped over.
  while (true) {
    const size_t at = name.find('/', start);
    parts.push_back(name.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  // The exact count must be tested first, because it keeps the fixed indexes here and in the loop
  // below within range.
  if (parts.size() != static_cast<size_t>(2 + 2 * depth) || parts[0] != "projects" || parts[1].empty()) {
    return std::nullopt;
  }
  KmsName out{parts[1], {}};
  // Level 0 reads parts 2 and 3, the location; level 1 reads parts 4 and 5, "keyRings" and the
  // ring id; and so on down to the depth.
  for (int level = 0; level < depth; ++level) {
    if (parts[2 + 2 * level] != kCollections[level] || parts[3 + 2 * level].empty()) return std::nullopt;
    out.ids.push_back(parts[3 + 2 * level]);
  }
  return out;
}

// Leaving "/" out of the allowed characters matters to the create calls, which join the id into a
// resource name: an id with a slash would add levels to it.
bool ValidId(const std::string& id) {
  return !id.empty() && id.size() <= kMaxIdLength && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

Status Invalid(const std::string& message) { return Status(StatusCode::INVALID_ARGUMENT, message); }
Status NotFound(const std::string& what, const std::string& name) {
  return Status(StatusCode::NOT_FOUND, core::Sprintf("%s %s not found.", what, name));
}

// Parses `name` at `depth` and checks the caller's rights in its project.
Status Resolve(const State& state, const std::string& member, const std::string& name, int depth,
               const char* permission, KmsName* out) {
  // The form is checked before the rights because the project to check comes out of the parsed
  // name.
  auto parsed = ParseName(name, depth);
  if (!parsed) return Invalid(core::Sprintf("Resource name [%s] does not match the expected form.", name));
  // Denial comes before the callers look the resource up, so a member without rights gets the same
  // answer whether it exists or not.
  if (!HasProjectRights(state, parsed->project, member)) {
    return Status(StatusCode::PERMISSION_DENIED,
                  core::Sprintf("Permission '%s' denied on resource '%s' (or it may not exist).", permission, name));
  }
  *out = std::move(*parsed);
  return Status::OK;
}

// Resolves a key name and finds the key: NOT_FOUND when it does not exist.
Status FindKey(State& state, const std::string& member, const std::string& name, const char* permission,
               CryptoKey** out) {
  KmsName parsed;
  if (Status s = Resolve(state, member, name, kDepthKey, permission, &parsed); !s.ok()) return s;
  // The map is keyed by the full resource name, so the request's text is used as it stands. The
  // parsed form served the form and rights checks.
  auto key = state.keys.find(name);
  if (key == state.keys.end()) return NotFound("CryptoKey", name);
  *out = &key->second;
  return Status::OK;
}

// Resolves a key-ring name: NOT_FOUND when the ring does not exist.
Status FindRing(const State& state, const std::string& member, const std::string& name, const char* permission) {
  KmsName parsed;
  if (Status s = Resolve(state, member, name, kDepthRing, permission, &parsed); !s.ok()) return s;
  // Callers get just a status, since a ring is no more than its name in the key_rings set.
  if (!state.key_rings.count(name)) return NotFound("KeyRing", name);
  return Status::OK;
}

// Gives the enum's name as text, such as "RSA_DECRYPT_OAEP_2048_SHA256". AlgorithmFits and RsaBits
// work on the parts of that text. Protobuf gives an empty string for a number outside the enum,
// which matches none of their prefixes.
std::string AlgorithmName(Algorithm a) { return kms::CryptoKeyVersion::CryptoKeyVersionAlgorithm_Name(a); }

// Decides two things: whether a first version starts out pending in AddVersion, and whether
// GetPublicKey will serve the key at all.
bool Asymmetric(kms::CryptoKey::CryptoKeyPurpose purpose) {
  return purpose == kms::CryptoKey::ASYMMETRIC_DECRYPT || purpose == kms::CryptoKey::ASYMMETRIC_SIGN;
}

// True when the algorithm belongs to the purpose, as the service requires.
bool AlgorithmFits(kms::CryptoKey::CryptoKeyPurpose purpose, Algorithm a) {
  const std::string name = AlgorithmName(a);
  switch (purpose) {
    case kms::CryptoKey::ENCRYPT_DECRYPT:
      return a == kms::CryptoKeyVersion::VELMOR_SYMMETRIC_ENCRYPTION;
    case kms::CryptoKey::ASYMMETRIC_DECRYPT:
      // rfind with position 0 looks at the start of the string alone, so this is a prefix test. It
      // lets in a whole family of algorithms without listing them.
      return name.rfind("RSA_DECRYPT_", 0) == 0;
    case kms::CryptoKey::ASYMMETRIC_SIGN:
      return name.rfind("RSA_SIGN_", 0) == 0 || name.rfind("EC_SIGN_", 0) == 0;
    case kms::CryptoKey::MAC:
      return a == kms::CryptoKeyVersion::HMAC_SHA256;
    default:
      // An unspecified purpose ends up here, so a create request that leaves the purpose out is
      // refused.
      return false;
  }
}

// Narrower than AlgorithmFits: of the decryption algorithms it takes just the three OAEP sizes
// with SHA-256. ListCryptoKeys applies it when the request carries the decrypt-key filter.
bool SuitableDecryptKey(const CryptoKey& key) {
  return key.purpose == kms::CryptoKey::ASYMMETRIC_DECRYPT &&
         (key.algorithm == kms::CryptoKeyVersion::RSA_DECRYPT_OAEP_2048_SHA256 ||
          key.algorithm == kms::CryptoKeyVersion::RSA_DECRYPT_OAEP_3072_SHA256 ||
          key.algorithm == kms::CryptoKeyVersion::RSA_DECRYPT_OAEP_4096_SHA256);
}

// RSA size named in the algorithm, 0 for other algorithms.
int RsaBits(Algorithm a) {
  const std::string name = AlgorithmName(a);
  // Keeps elliptic-curve, HMAC and symmetric algorithms out before the search for a size.
  if (name.rfind("RSA_", 0) != 0) return 0;
  for (int bits : {2048, 3072, 4096}) {
    // The underscores on both sides make the number match as a whole field:
    // "RSA_DECRYPT_OAEP_3072_SHA256" contains "_3072_" and gives 3072.
    if (name.find("_" + std::to_string(bits) + "_") != std::string::npos) return bits;
  }
  return 0;
}

// A version stores neither protection level nor algorithm; both are read from its key, so the
// versions of one key report the same values. The caller must pass the key that owns the version.
void FillVersion(const CryptoKey& key, const KeyVersion& v, kms::CryptoKeyVersion* out) {
  out->set_name(v.name);
  out->set_state(v.state);
  out->set_protection_level(key.protection_level);
  out->set_algorithm(key.algorithm);
}

void FillKey(const State& state, const CryptoKey& key, kms::CryptoKey* out) {
  out->set_name(key.name);
  out->set_purpose(key.purpose);
  out->mutable_version_template()->set_algorithm(key.algorithm);
  out->mutable_version_template()->set_protection_level(key.protection_level);
  // Symmetric keys alone report a primary, and it is version 1 by name. When that version does not
  // exist, as after a create that skipped it, the primary field stays unset.
  if (key.purpose == kms::CryptoKey::ENCRYPT_DECRYPT) {
    auto it = state.versions.find(key.name + "/cryptoKeyVersions/1");
    if (it != state.versions.end()) FillVersion(key, it->second, out->mutable_primary());
  }
}

// Adds a version to `key`: the first version of an asymmetric key is generated
// for a while (PENDING_GENERATION until it has been polled enough).
KeyVersion& AddVersion(State& state, CryptoKey& key, int pending_polls) {
  // The caller holds the state lock and passes a key that is already stored, because next_version
  // is advanced in that very object.
  KeyVersion v;
  v.name = core::Sprintf("%s/cryptoKeyVersions/%d", key.name, key.next_version++);
  // With pending_polls at 3, an asymmetric key's version starts as PENDING_GENERATION with 3 polls
  // left. A symmetric or MAC key gets 0 and is ENABLED at once, as is an asymmetric one when
  // pending_polls is 0.
  v.polls_left = Asymmetric(key.purpose) ? pending_polls : 0;
  v.state = v.polls_left > 0 ? kms::CryptoKeyVersion::PENDING_GENERATION : kms::CryptoKeyVersion::ENABLED;
  // std::move is a mere cast here, so v.name is still intact when it serves as the map key; the
  // move happens in the assignment. The returned reference is to the stored entry, not to the
  // local.
  return state.versions[v.name] = std::move(v);
}

void ToProto(const Policy& p, kms::Policy* out) {
  out->set_version(p.version);
  // The proto field carries raw bytes, while PolicyWrite carries base64 text; FromProto makes the
  // opposite conversion.
  out->set_etag(p.EtagBytes());
  for (const Binding& b : p.bindings) {
    kms::Binding* pb = out->add_bindings();
    pb->set_role(b.role);
    for (const std::string& m : b.members) pb->add_members(m);
    // A null condition leaves the proto field unset, so has_condition() is false for the receiver.
    // An object gets all four fields, with "" for those it lacks.
    if (!b.condition.is_null()) {
      pb->mutable_condition()->set_expression(b.condition.value("expression", ""));
      pb->mutable_condition()->set_title(b.condition.value("title", ""));
      pb->mutable_condition()->set_description(b.condition.value("description", ""));
      pb->mutable_condition()->set_location(b.condition.value("location", ""));
    }
  }
}

PolicyWrite FromProto(const kms::Policy& in) {
  PolicyWrite w;
  w.policy.version = in.version();
  // Encoded so that it has the same base64 form as the etags that arrive through JSON.
  w.etag = in.etag().empty() ? "" : core::Base64Encode(in.etag());
  for (const kms::Binding& pb : in.bindings()) {
    // The nullptr makes the condition a JSON null, which ToProto reads as no condition. The object
    // is built below when the request has one.
    Binding b{pb.role(), {pb.members().begin(), pb.members().end()}, nullptr};
    if (pb.has_condition()) {
      b.condition = {{"expression", pb.condition().expression()},
                     {"title", pb.condition().title()},
                     {"description", pb.condition().description()}};
      // Kept as the service keeps it; absent when empty, as in a seeded policy.
      if (!pb.condition().location().empty()) b.condition["location"] = pb.condition().location();
    }
    w.policy.bindings.push_back(std::move(b));
  }
  return w;
}

LoggedRequest StartLog(const grpc::ServerContext& ctx, const char* rpc, const std::string& resource,
                       const google::protobuf::Message& request) {
  LoggedRequest entry;
  entry.service = "kms";
  entry.method = rpc;
  entry.path = resource;
  for (const auto& [key, value] : ctx.client_metadata()) {
    // gRPC metadata strings are pointer and length without a closing zero, so they must be copied
    // with their size. The names arrive in lower case, which is why a plain comparison with
    // "authorization" is enough.
    const std::string name(key.data(), key.size());
    // The log notes that the header was present, not its value, so the bearer token does not get
    // into the entry's headers.
    if (name == "authorization")
      entry.authorization = true;
    else if (HeaderMatters(name))
      entry.headers[name] = std::string(value.data(), value.size());
  }
  std::string text;
  google::protobuf::util::JsonPrintOptions options;
  // Keeps names such as key_ring_id as the .proto file spells them; the default would print
  // keyRingId.
  options.preserve_proto_field_names = true;
  // When the message cannot be printed, the body keeps its default value and the call goes on:
  // logging does not decide the outcome.
  if (google::protobuf::util::MessageToJsonString(request, &text, options).ok()) {
    entry.body = nlohmann::json::parse(text, nullptr, false);
  }
  return entry;
}

// Runs one RPC: log, fault rules, token check, then `body` with the state lock
// held and the caller's member.
template <typename Fn>
Status RunRpc(Backend& b, grpc::ServerContext* ctx, const char* rpc, const std::string& resource,
              const google::protobuf::Message& request, Fn body) {
  // Built up front, so the entry describes the request as it came in; its status is filled in at
  // the end.
  LoggedRequest entry = StartLog(*ctx, rpc, resource, request);
  Status status;
  std::optional<Fault> fault = b.faults.Match("kms", rpc, resource);
  // The sleep happens before the state lock is taken, so a delayed call does not hold up the
  // others. A rule may have a delay alone, in which case the call then proceeds normally.
  if (fault && fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
  // Tested before the status, so a rule that sets both holds the call.
  if (fault && fault->hang) {
    // Never answered and not logged (see the REST services).
    b.faults.Hold(*fault);
    return Status(StatusCode::UNAVAILABLE, "held call let go");
  }
  // An injected status is answered without a token check and without running the body, so the
  // state stays as it was.
  if (fault && fault->status) {
    status =
        Status(static_cast<StatusCode>(*fault->status), fault->message.empty() ? "injected fault" : fault->message);
  } else {
    std::string auth;
    auto it = ctx->client_metadata().find("authorization");
    if (it != ctx->client_metadata().end()) auth.assign(it->second.data(), it->second.size());
    auto member = b.tokens.Lookup(BearerToken(auth), core::Now());
    if (!member) {
      status = Status(StatusCode::UNAUTHENTICATED,
                      "Request had invalid authentication credentials. Expected OAuth 2 access token, login "
                      "cookie or other valid authentication credential.");
    } else {
      {
        // The lock covers the body alone. The handlers below therefore read and change the state
        // without locking, and references into it must not outlive their lambda.
        std::lock_guard lock(b.mu);
        status = body(*member);
      }
      // Reached with the lock released, and just for a call that succeeded under a rule that set
      // no status.
      if (fault && status.ok()) ApplyLaterGrant(b, *fault, "kms", resource);
    }
  }
  // Denied, injected and successful calls all come through here, so each is written once with its
  // final code.
  entry.status = status.error_code();
  b.log.Write(entry);
  return status;
}

template <typename Item>
Status Page(const Backend& b, const std::vector<Item>& items, int page_size, const std::string& token, PageSpan* span) {
  // A page size of 0 or less means the configured default. The items serve for their count alone;
  // the caller applies the resulting span to its own list.
  auto page = PageOf(items.size(), page_size > 0 ? static_cast<size_t>(page_size) : b.options.page_size, token);
  if (!page.ok()) return Invalid(page.error().Message());
  *span = *page;
  return Status::OK;
}

}  // namespace

Status KmsService::CreateKeyRing(grpc::ServerContext* ctx, const kms::CreateKeyRingRequest* req, kms::KeyRing* out) {
  return RunRpc(backend_, ctx, "CreateKeyRing", req->parent(), *req, [&](const std::string& member) {
    KmsName loc;
    // Locations are not looked up: a name of the right form in a project where the caller has
    // rights is enough.
    if (Status s = Resolve(backend_.state, member, req->parent(), kDepthLocation, "cloudkms.keyRings.create", &loc);
        !s.ok()) {
      return s;
    }
    if (!ValidId(req->key_ring_id())) return Invalid(core::Sprintf("Invalid key ring ID [%s].", req->key_ring_id()));
    const std::string name = req->parent() + "/keyRings/" + req->key_ring_id();
    // insert tests for a duplicate and creates the ring in one step: second is false when the name
    // was already there.
    if (!backend_.state.key_rings.insert(name).second) {
      return Status(StatusCode::ALREADY_EXISTS, core::Sprintf("KeyRing %s already exists.", name));
    }
    out->set_name(name);
    return Status::OK;
  });
}

Status KmsService::CreateCryptoKey(grpc::ServerContext* ctx, const kms::CreateCryptoKeyRequest* req,
                                   kms::CryptoKey* out) {
  return RunRpc(backend_, ctx, "CreateCryptoKey", req->parent(), *req, [&](const std::string& member) {
    State& state = backend_.state;
    // A key needs an existing ring, so the missing parent is reported before the key's own id is
    // looked at.
    if (Status s = FindRing(state, member, req->parent(), "cloudkms.cryptoKeys.create"); !s.ok()) return s;
    if (!ValidId(req->crypto_key_id())) {
      return Invalid(core::Sprintf("Invalid crypto key ID [%s].", req->crypto_key_id()));
    }
    const std::string name = req->parent() + "/cryptoKeys/" + req->crypto_key_id();
    if (state.keys.count(name))
      return Status(StatusCode::ALREADY_EXISTS, core::Sprintf("CryptoKey %s already exists.", name));
    CryptoKey key;
    key.name = name;
    key.purpose = req->crypto_key().purpose();
    key.algorithm = req->crypto_key().version_template().algorithm();
    key.protection_level = req->crypto_key().version_template().protection_level();
    if (key.protection_level == kms::PROTECTION_LEVEL_UNSPECIFIED) key.protection_level = kms::SOFTWARE;
    // The default is for symmetric keys alone. For another purpose an unspecified algorithm stays
    // as it is and fails AlgorithmFits below, so the client must name one.
    if (key.algorithm == kms::CryptoKeyVersion::CRYPTO_KEY_VERSION_ALGORITHM_UNSPECIFIED &&
        key.purpose == kms::CryptoKey::ENCRYPT_DECRYPT) {
      key.algorithm = kms::CryptoKeyVersion::VELMOR_SYMMETRIC_ENCRYPTION;
    }
    // This is the last check before the key is stored, so a refused request leaves no half-made
    // key.
    if (!AlgorithmFits(key.purpose, key.algorithm)) {
      return Invalid(core::Sprintf("Algorithm %s is not valid for purpose %s.", AlgorithmName(key.algorithm),
                                   kms::CryptoKey::CryptoKeyPurpose_Name(key.purpose)));
    }
    // From here on stored is the key to use: key has been moved from, and AddVersion must advance
    // the counter in the map's object.
    CryptoKey& stored = state.keys[name] = std::move(key);
    // Comes before FillKey, which looks version 1 up in the state to report it as the primary.
    if (!req->skip_initial_version_creation()) AddVersion(state, stored, backend_.options.key_enable_polls);
    FillKey(state, stored, out);
    return Status::OK;
  });
}

Status KmsService::CreateCryptoKeyVersion(grpc::ServerContext* ctx, const kms::CreateCryptoKeyVersionRequest* req,
                                          kms::CryptoKeyVersion* out) {
  return RunRpc(backend_, ctx, "CreateCryptoKeyVersion", req->parent(), *req, [&](const std::string& member) {
    CryptoKey* key = nullptr;
    // The key pointer is set when FindKey returns OK, so the early return must stay ahead of its
    // use.
    if (Status s = FindKey(backend_.state, member, req->parent(), "cloudkms.cryptoKeyVersions.create", &key); !s.ok())
      return s;
    // Only a new key's first version is generated slowly; later ones are ready at once.
    FillVersion(*key, AddVersion(backend_.state, *key, 0), out);
    return Status::OK;
  });
}

Status KmsService::GetCryptoKey(grpc::ServerContext* ctx, const kms::GetCryptoKeyRequest* req, kms::CryptoKey* out) {
  return RunRpc(backend_, ctx, "GetCryptoKey", req->name(), *req, [&](const std::string& member) {
    CryptoKey* key = nullptr;
    if (Status s = FindKey(backend_.state, member, req->name(), "cloudkms.cryptoKeys.get", &key); !s.ok()) return s;
    // FillKey changes nothing, so reading a key does not move a pending version forward.
    FillKey(backend_.state, *key, out);
    return Status::OK;
  });
}

Status KmsService::GetCryptoKeyVersion(grpc::ServerContext* ctx, const kms::GetCryptoKeyVersionRequest* req,
                                       kms::CryptoKeyVersion* out) {
  return RunRpc(backend_, ctx, "GetCryptoKeyVersion", req->name(), *req, [&](const std::string& member) {
    KmsName name;
    if (Status s = Resolve(backend_.state, member, req->name(), kDepthVersion, "cloudkms.cryptoKeyVersions.get", &name);
        !s.ok()) {
      return s;
    }
    // Finding the version leaves polls_left alone. The countdown is in GetPublicKey, so asking for
    // the state here does not bring a version closer to ENABLED.
    auto v = backend_.state.versions.find(req->name());
    if (v == backend_.state.versions.end()) return NotFound("CryptoKeyVersion", req->name());
    // Cutting the name at its last "/cryptoKeyVersions/" gives the key's name. at() throws when
    // that key is missing, so each version in the state must have its key there too; AddVersion
    // keeps to this by building the name from the key.
    FillVersion(backend_.state.keys.at(req->name().substr(0, req->name().rfind("/cryptoKeyVersions/"))), v->second,
                out);
    return Status::OK;
  });
}

Status KmsService::GetPublicKey(grpc::ServerContext* ctx, const kms::GetPublicKeyRequest* req, kms::PublicKey* out) {
  return RunRpc(backend_, ctx, "GetPublicKey", req->name(), *req, [&](const std::string& member) {
    KmsName name;
    if (Status s = Resolve(backend_.state, member, req->name(), kDepthVersion,
                           "cloudkms.cryptoKeyVersions.viewPublicKey", &name);
        !s.ok()) {
      return s;
    }
    auto v = backend_.state.versions.find(req->name());
    if (v == backend_.state.versions.end()) return NotFound("CryptoKeyVersion", req->name());
    const CryptoKey& key = backend_.state.keys.at(req->name().substr(0, req->name().rfind("/cryptoKeyVersions/")));
    // Tested before the state, so a symmetric or MAC key gets this answer whatever state its
    // version is in.
    if (!Asymmetric(key.purpose)) {
      return Status(StatusCode::FAILED_PRECONDITION, core::Sprintf("%s is not an asymmetric key.", key.name));
    }
    KeyVersion& version = v->second;
    if (version.state == kms::CryptoKeyVersion::PENDING_GENERATION) {
      if (version.polls_left > 0) {
        // The call that uses up the last poll is itself still refused. With polls_left at 2, the
        // first call leaves 1, the second leaves 0 and enables the version, and the third gets the
        // key.
        if (--version.polls_left == 0) version.state = kms::CryptoKeyVersion::ENABLED;
        return Status(StatusCode::FAILED_PRECONDITION,
                      "The request cannot be fulfilled. Current state of the key version: PENDING_GENERATION.");
      }
      // Reached by a version that is pending with no polls left. AddVersion does not make such a
      // version, but the state can hold one; it is enabled and served in the same call.
      version.state = kms::CryptoKeyVersion::ENABLED;
    }
    // Catches the remaining states, such as disabled or destroyed, and names the state in the
    // message.
    if (version.state != kms::CryptoKeyVersion::ENABLED) {
      return Status(StatusCode::FAILED_PRECONDITION,
                    core::Sprintf("The request cannot be fulfilled. Current state of the key version: %s.",
                                  kms::CryptoKeyVersion::CryptoKeyVersionState_Name(version.state)));
    }
    // The PEM is chosen on first use and kept in the version, so later calls return the same text.
    // One that is already set is served as it is, whatever the algorithm.
    if (version.public_key_pem.empty()) {
      const int bits = RsaBits(key.algorithm);
      // Elliptic-curve keys come here, for example: RsaBits gives 0 for them, so they need a PEM
      // set beforehand.
      if (bits == 0) {
        return Status(StatusCode::UNIMPLEMENTED, "The stand-in makes RSA public keys only; seed public_key_pem.");
      }
      version.public_key_pem = std::string(RsaPublicKeyPem(bits));
    }
    out->set_pem(version.public_key_pem);
    out->set_algorithm(key.algorithm);
    out->set_name(version.name);
    out->set_protection_level(key.protection_level);
    return Status::OK;
  });
}

Status KmsService::ListKeyRings(grpc::ServerContext* ctx, const kms::ListKeyRingsRequest* req,
                                kms::ListKeyRingsResponse* out) {
  return RunRpc(backend_, ctx, "ListKeyRings", req->parent(), *req, [&](const std::string& member) {
    KmsName loc;
    if (Status s = Resolve(backend_.state, member, req->parent(), kDepthLocation, "cloudkms.keyRings.list", &loc);
        !s.ok()) {
      return s;
    }
    // Refused instead of ignored, so that a client does not take the full list for a filtered one.
    if (!req->filter().empty() || !req->order_by().empty()) return Invalid("The stand-in lists key rings unfiltered.");
    std::vector<std::string> rings;
    // The prefix runs through "/keyRings/", so listing location "us" does not pick up rings of
    // "us-east1".
    const std::string prefix = req->parent() + "/keyRings/";
    for (const std::string& ring : backend_.state.key_rings) {
      if (ring.rfind(prefix, 0) == 0) rings.push_back(ring);
    }
    PageSpan span;
    // The span is a pair of positions in a list built afresh for each call, so a ring created
    // between two pages can shift what the next one shows.
    if (Status s = Page(backend_, rings, req->page_size(), req->page_token(), &span); !s.ok()) return s;
    for (size_t i = span.begin; i < span.end; ++i) out->add_key_rings()->set_name(rings[i]);
    out->set_next_page_token(span.next_token);
    // Counts all matches, not those on this page.
    out->set_total_size(static_cast<int>(rings.size()));
    return Status::OK;
  });
}

Status KmsService::ListCryptoKeys(grpc::ServerContext* ctx, const kms::ListCryptoKeysRequest* req,
                                  kms::ListCryptoKeysResponse* out) {
  return RunRpc(backend_, ctx, "ListCryptoKeys", req->parent(), *req, [&](const std::string& member) {
    if (Status s = FindRing(backend_.state, member, req->parent(), "cloudkms.cryptoKeys.list"); !s.ok()) return s;
    // The filter is compared as whole text, not parsed: another spelling of the same condition is
    // refused as invalid.
    const bool decrypt_only = req->filter() == kDecryptKeyFilter;
    if (!decrypt_only && !req->filter().empty()) return Invalid(core::Sprintf("Invalid filter: %q", req->filter()));
    if (!req->order_by().empty()) return Invalid("The stand-in lists keys in name order only.");
    std::vector<const CryptoKey*> keys;
    const std::string prefix = req->parent() + "/cryptoKeys/";
    for (const auto& [name, key] : backend_.state.keys) {
      // The pointers lead into the map and are used before the lambda returns, while the lock is
      // still held.
      if (name.rfind(prefix, 0) == 0 && (!decrypt_only || SuitableDecryptKey(key))) keys.push_back(&key);
    }
    PageSpan span;
    if (Status s = Page(backend_, keys, req->page_size(), req->page_token(), &span); !s.ok()) return s;
    // Filtering came before paging, so a page is filled with matching keys and the span indexes
    // the filtered list.
    for (size_t i = span.begin; i < span.end; ++i) FillKey(backend_.state, *keys[i], out->add_crypto_keys());
    out->set_next_page_token(span.next_token);
    out->set_total_size(static_cast<int>(keys.size()));
    return Status::OK;
  });
}

Status KmsService::ListCryptoKeyVersions(grpc::ServerContext* ctx, const kms::ListCryptoKeyVersionsRequest* req,
                                         kms::ListCryptoKeyVersionsResponse* out) {
  return RunRpc(backend_, ctx, "ListCryptoKeyVersions", req->parent(), *req, [&](const std::string& member) {
    CryptoKey* key = nullptr;
    if (Status s = FindKey(backend_.state, member, req->parent(), "cloudkms.cryptoKeyVersions.list", &key); !s.ok())
      return s;
    // Stays empty without a filter, which lets versions of every state through.
    std::optional<kms::CryptoKeyVersion::CryptoKeyVersionState> wanted;
    if (!req->filter().empty()) {
      constexpr std::string_view kStateFilter = "state=";
      kms::CryptoKeyVersion::CryptoKeyVersionState state;
      // "state=ENABLED" passes: substr(6) leaves "ENABLED", which the enum parser knows. Spaces
      // around "=" or an unknown state name give INVALID_ARGUMENT.
      if (req->filter().rfind(kStateFilter, 0) != 0 ||
          !kms::CryptoKeyVersion::CryptoKeyVersionState_Parse(req->filter().substr(kStateFilter.size()), &state)) {
        return Invalid(core::Sprintf("Invalid filter: %q", req->filter()));
      }
      wanted = state;
    }
    const std::string& order = req->order_by();
    // An empty order, "name" and "name asc" mean the same; "name desc" is the one that changes
    // anything.
    if (!order.empty() && order != "name" && order != "name asc" && order != "name desc") {
      return Invalid(core::Sprintf("Invalid order_by: %q", order));
    }
    std::vector<const KeyVersion*> versions;  // in name-text order
    const std::string prefix = req->parent() + "/cryptoKeyVersions/";
    for (const auto& [name, v] : backend_.state.versions) {
      if (name.rfind(prefix, 0) == 0 && (!wanted || v.state == *wanted)) versions.push_back(&v);
    }
    // The order is that of text, so version 10 comes before version 2, and after 2 when reversed.
    // Reversing must precede paging, or each page would be turned round by itself.
    if (order == "name desc") std::reverse(versions.begin(), versions.end());
    PageSpan span;
    if (Status s = Page(backend_, versions, req->page_size(), req->page_token(), &span); !s.ok()) return s;
    for (size_t i = span.begin; i < span.end; ++i) {
      FillVersion(*key, *versions[i], out->add_crypto_key_versions());
    }
    out->set_next_page_token(span.next_token);
    // The count is taken after the state filter, so it can be lower than the number of versions
    // the key has.
    out->set_total_size(static_cast<int>(versions.size()));
    return Status::OK;
  });
}

Status KmsService::GetIamPolicy(grpc::ServerContext* ctx, const kms::GetIamPolicyRequest* req, kms::Policy* out) {
  return RunRpc(backend_, ctx, "GetIamPolicy", req->resource(), *req, [&](const std::string& member) {
    CryptoKey* key = nullptr;
    if (Status s = FindKey(backend_.state, member, req->resource(), "cloudkms.cryptoKeys.getIamPolicy", &key); !s.ok())
      return s;
    // The check sees the stored policy and the version the client asked for; a refusal goes out as
    // INVALID_ARGUMENT with the check's own text.
    if (core::Error err = CheckPolicyRead(key->policy, req->options().requested_policy_version())) {
      return Invalid(err.Message());
    }
    ToProto(key->policy, out);
    return Status::OK;
  });
}

Status KmsService::SetIamPolicy(grpc::ServerContext* ctx, const kms::SetIamPolicyRequest* req, kms::Policy* out) {
  return RunRpc(backend_, ctx, "SetIamPolicy", req->resource(), *req, [&](const std::string& member) {
    CryptoKey* key = nullptr;
    if (Status s = FindKey(backend_.state, member, req->resource(), "cloudkms.cryptoKeys.setIamPolicy", &key); !s.ok())
      return s;
    PolicyWrite incoming = FromProto(req->policy());
    // Checked before anything is applied, so a refused policy leaves the stored one untouched.
    if (core::Error err = CheckPolicyWrite(incoming.policy)) return Invalid(err.Message());
    // A false result becomes ABORTED, which tells the client to read the policy again, redo its
    // change and write once more.
    if (!ApplyPolicyWrite(key->policy, std::move(incoming))) {
      return Status(StatusCode::ABORTED,
                    "There were concurrent policy changes. Please retry the whole read-modify-write with "
                    "exponential backoff.");
    }
    // The reply is made from the stored policy, since incoming has been moved from.
    ToProto(key->policy, out);
    return Status::OK;
  });
}

}  // namespace standin
