// Reading the stand-in's state file into its in-memory model.
#include "state.h"

#include <fstream>
#include <sstream>

#include "core/format.h"

namespace standin {
namespace {

using nlohmann::json;

// Absence and a wrong kind are told apart: an absent optional member gives an empty text, while a
// member that is present but not a string, JSON null included, is an error even when it is
// optional.
core::Result<std::string> Text(const json& j, const char* key, bool required) {
  if (!j.contains(key)) {
    if (required) return core::New(core::Sprintf("missing %q", key));
    return std::string();
  }
  if (!j[key].is_string()) return core::New(core::Sprintf("%q must be a text", key));
  return j[key].get<std::string>();
}

// Leaves `out` alone when the member is absent, so the struct's own default stands: a project
// without "billing" keeps billing = true.
core::Error Flag(const json& j, const char* key, bool& out) {
  if (!j.contains(key)) return {};
  if (!j[key].is_boolean()) return core::New(core::Sprintf("%q must be true or false", key));
  out = j[key].get<bool>();
  return {};
}

// An absent policy keeps what `out` already holds, which is how a bucket retains its default. A
// given policy replaces that value whole; the two are not merged.
core::Error ReadPolicy(const json& entry, Policy& out) {
  if (!entry.contains("policy")) return {};
  auto parsed = PolicyFromJson(entry["policy"]);
  if (!parsed.ok()) return parsed.error();
  out = std::move(parsed->policy);
  return {};
}

// Runs `read` on each element of the list `key`, wrapping errors with the
// list's name and the element's position.
template <typename F>
core::Error EachEntry(const json& root, const char* key, F read) {
  // Every list is optional: a state file without it simply seeds none of those entries.
  if (!root.contains(key)) return {};
  if (!root[key].is_array()) return core::New(core::Sprintf("%q must be a list", key));
  size_t i = 0;
  for (const json& entry : root[key]) {
    // Readers run on objects only, because json::value() throws on any other kind of value.
    core::Error err = entry.is_object() ? read(entry) : core::New("entry must be an object");
    // Reading stops at the first bad entry. Positions count from zero, so a second project without
    // an id gives: projects[1]: missing "id".
    if (err) return core::Errorf("%s[%d]: %w", key, i, err);
    ++i;
  }
  return {};
}

// Seeds the projects that ReadBuckets later looks up by id, so it has to run before it.
core::Error ReadProjects(const json& root, State& s) {
  return EachEntry(root, "projects", [&](const json& e) -> core::Error {
    auto id = Text(e, "id", true);
    if (!id.ok()) return id.error();
    Project p;
    p.id = *id;
    p.number = e.value("number", int64_t{0});
    // An absent or zero number is replaced by one derived from the projects stored so far: the
    // first project gets 100000, the second 100001.
    if (p.number == 0) p.number = 100000 + static_cast<int64_t>(s.projects.size());
    if (core::Error err = ReadPolicy(e, p.policy)) return err;
    for (const json& svc : e.value("enabled_services", json::array())) {
      if (!svc.is_string()) return core::New("\"enabled_services\" must hold texts");
      p.enabled_services.insert(svc.get<std::string>());
    }
    if (core::Error err = Flag(e, "billing", p.billing)) return err;
    if (core::Error err = Flag(e, "pending_enables", p.pending_enables)) return err;
    // The key is read from p.id before the assignment moves p, so the id is still whole here. A
    // repeated id replaces the earlier project.
    s.projects[p.id] = std::move(p);
    return {};
  });
}

core::Error ReadBuckets(const json& root, State& s) {
  return EachEntry(root, "buckets", [&](const json& e) -> core::Error {
    auto name = Text(e, "name", true);
    auto project = Text(e, "project", true);
    if (!name.ok()) return name.error();
    if (!project.ok()) return project.error();
    // Keeps the rule that each bucket's project exists. BucketJson fetches the project with at(),
    // which would throw for an unknown one.
    if (!s.projects.count(*project)) return core::New(core::Sprintf("unknown project %q", *project));
    // The default policy goes in first, so that ReadPolicy below overrides it only when the entry
    // brings its own. The location is stored as written, whereas CreateBucket turns it to upper
    // case.
    Bucket b{*name, *project, e.value("location", std::string("US")), e.value("storage_class", std::string("STANDARD")),
             DefaultBucketPolicy(*project)};
    if (core::Error err = ReadPolicy(e, b.policy)) return err;
    s.buckets[b.name] = std::move(b);
    return {};
  });
}

// `parse` is a protobuf-generated parser that takes the enum value's exact name and returns false
// for an unknown one. An absent or empty text leaves `out` at the value the caller set beforehand.
template <typename Enum, typename Parse>
core::Error ReadEnum(const json& e, const char* key, Parse parse, Enum& out) {
  auto text = Text(e, key, false);
  if (!text.ok()) return text.error();
  if (text->empty()) return {};
  if (!parse(*text, &out)) return core::New(core::Sprintf("unknown %s %q", key, *text));
  return {};
}

// Cuts the name at the last "/<collection>/":
// "projects/p/locations/global/keyRings/r/cryptoKeys/k" with "cryptoKeys" gives
// "projects/p/locations/global/keyRings/r". The slashes on both sides keep "cryptoKeys" from
// matching part of a longer segment. A name without the collection gives an empty text, which the
// callers then look up like any other parent.
std::string ParentOf(const std::string& name, const char* collection) {
  const size_t at = name.rfind(std::string("/") + collection + "/");
  return at == std::string::npos ? std::string() : name.substr(0, at);
}

// Runs three passes, rings, then keys, then versions, because each child is checked against
// parents stored by the pass before. The order of the lists within the JSON text therefore doesn't
// matter.
core::Error ReadKeys(const json& root, State& s) {
  core::Error err = EachEntry(root, "key_rings", [&](const json& e) -> core::Error {
    auto name = Text(e, "name", true);
    if (!name.ok()) return name.error();
    s.key_rings.insert(*name);
    return {};
  });
  if (err) return err;
  err = EachEntry(root, "crypto_keys", [&](const json& e) -> core::Error {
    auto name = Text(e, "name", true);
    if (!name.ok()) return name.error();
    if (!s.key_rings.count(ParentOf(*name, "cryptoKeys"))) {
      return core::New(core::Sprintf("key %q has no key ring", *name));
    }
    CryptoKey k;
    k.name = *name;
    // Seeded keys count as SOFTWARE unless the entry names another level; purpose and algorithm
    // stay UNSPECIFIED when absent.
    k.protection_level = kms::SOFTWARE;
    if (core::Error e1 = ReadEnum(e, "purpose", &kms::CryptoKey::CryptoKeyPurpose_Parse, k.purpose)) return e1;
    if (core::Error e2 =
            ReadEnum(e, "algorithm", &kms::CryptoKeyVersion::CryptoKeyVersionAlgorithm_Parse, k.algorithm)) {
      return e2;
    }
    if (core::Error e3 = ReadEnum(e, "protection_level", &kms::ProtectionLevel_Parse, k.protection_level)) {
      return e3;
    }
    if (core::Error e4 = ReadPolicy(e, k.policy)) return e4;
    s.keys[k.name] = std::move(k);
    return {};
  });
  if (err) return err;
  return EachEntry(root, "key_versions", [&](const json& e) -> core::Error {
    auto name = Text(e, "name", true);
    if (!name.ok()) return name.error();
    auto key = s.keys.find(ParentOf(*name, "cryptoKeyVersions"));
    if (key == s.keys.end()) return core::New(core::Sprintf("version %q has no key", *name));
    KeyVersion v;
    v.name = *name;
    if (core::Error e1 = ReadEnum(e, "state", &kms::CryptoKeyVersion::CryptoKeyVersionState_Parse, v.state)) {
      return e1;
    }
    v.polls_left = e.value("pending_polls", 0);
    v.public_key_pem = e.value("public_key_pem", std::string());
    const std::string id = name->substr(name->rfind('/') + 1);
    // Keeps next_version above every seeded version number, in whatever order they are listed:
    // version 4 gives max(1, 5) = 5, and a later version 2 leaves it at 5. An id that is not a
    // number reads as 0 and changes nothing.
    key->second.next_version = std::max(key->second.next_version, std::atoi(id.c_str()) + 1);
    s.versions[v.name] = std::move(v);
    return {};
  });
}

core::Error ReadIdentities(const json& root, State& s) {
  core::Error err = EachEntry(root, "service_accounts", [&](const json& e) -> core::Error {
    auto email = Text(e, "email", true);
    auto project = Text(e, "project", true);
    if (!email.ok()) return email.error();
    if (!project.ok()) return project.error();
    // Unique ids come from a counter in the state, so accounts are numbered in file order.
    ServiceAccount a{*email, *project, e.value("display_name", std::string()), std::to_string(s.next_unique_id++)};
    s.accounts[a.email] = std::move(a);
    return {};
  });
  if (err) return err;
  err = EachEntry(root, "account_keys", [&](const json& e) -> core::Error {
    auto id = Text(e, "key_id", true);
    auto email = Text(e, "email", true);
    auto pem = Text(e, "public_key_pem", true);
    if (!id.ok()) return id.error();
    if (!email.ok()) return email.error();
    if (!pem.ok()) return pem.error();
    // Keys are stored by key ID alone, across all accounts, so a repeated ID replaces the earlier
    // key.
    s.account_keys[*id] = AccountKey{*id, *email, *pem};
    return {};
  });
  if (err) return err;
  return EachEntry(root, "authorized_users", [&](const json& e) -> core::Error {
    AuthorizedUser u;
    // Pairs each JSON member with the field it fills. All four are required, and the error names
    // the first one missing in this order.
    for (auto [key, field] :
         {std::pair{"email", &u.email}, std::pair{"client_id", &u.client_id},
          std::pair{"client_secret", &u.client_secret}, std::pair{"refresh_token", &u.refresh_token}}) {
      auto v = Text(e, key, true);
      if (!v.ok()) return v.error();
      *field = *v;
    }
    s.users.push_back(std::move(u));
    return {};
  });
}

core::Error ReadAppliances(const json& root, State& s) {
  return EachEntry(root, "appliances", [&](const json& e) -> core::Error {
    auto name = Text(e, "name", true);
    if (!name.ok()) return name.error();
    // Keeps the whole JSON entry; only "name" is checked, and other members such as "sessionId"
    // are stored as they are.
    s.appliances[*name] = e;
    return {};
  });
}

}  // namespace

core::Result<State> ParseState(const std::string& text) {
  // With exceptions off, malformed text yields a discarded value instead of a throw, so bad syntax
  // and a non-object root share one error.
  json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) return core::New("state file is not a JSON object");
  State s;
  // json::value() falls back to the default only when a member is absent; one that is present with
  // an unsuitable kind throws, and the catch turns that into an error result.
  try {
    s.service_account_domain = root.value("service_account_domain", std::string(kDefaultServiceAccountDomain));
    s.api_domain = root.value("api_domain", std::string(kDefaultApiDomain));
    // The order matters: ReadBuckets needs the projects already in `s`.
    for (auto read : {&ReadProjects, &ReadBuckets, &ReadKeys, &ReadIdentities, &ReadAppliances}) {
      if (core::Error err = read(root, s)) return err;
    }
  } catch (const json::exception& e) {
    // A member of the wrong JSON kind where a default was allowed.
    return core::New(e.what());
  }
  return s;
}

core::Result<State> LoadStateFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return core::New(core::Sprintf("cannot read state file %q", path));
  std::stringstream text;
  // An empty file puts no text in the stream, and ParseState then refuses it as not being a JSON
  // object.
  text << in.rdbuf();
  auto state = ParseState(text.str());
  if (!state.ok()) return core::Errorf("state file %q: %w", path, state.error());
  return state;
}

// The single binding names the project's owners as a group, so for "demo-proj" the member is
// "projectOwner:demo-proj".
Policy DefaultBucketPolicy(const std::string& project) {
  Policy p;
  p.bindings = {{"roles/storage.legacyBucketOwner", {"projectOwner:" + project}, nullptr}};
  return p;
}

// The static list is built once, on the first call, and the returned reference stays valid for the
// rest of the program.
const std::vector<std::string>& ProjectRightsRoles() {
  static const std::vector<std::string> roles = {"roles/owner", "roles/editor"};
  return roles;
}

// An unknown project gives false, just like a missing role, so callers answer both cases alike.
// The end() check must come first, as it guards the access to the policy.
bool HasProjectRights(const State& state, const std::string& project, const std::string& member) {
  auto it = state.projects.find(project);
  return it != state.projects.end() && it->second.policy.Binds(member, ProjectRightsRoles());
}

}  // namespace standin
