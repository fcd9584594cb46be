// The object-storage REST service: bucket create, read and list, bucket IAM
// policy read and write, with the storage service's error shape.
#include <algorithm>
#include <cctype>

#include "core/format.h"
#include "paging.h"
#include "services.h"

namespace standin {
namespace {

// Both length bounds are inclusive: names of 3 and of 63 characters pass.
constexpr size_t kMinBucketName = 3;
constexpr size_t kMaxBucketName = 63;
constexpr int kMaxPageSize = 1000;

Reply Error(int status, const std::string& reason, const std::string& message) {
  return StorageError(status, reason, message);
}

// The length check must come first, because front() and back() are undefined on an empty string.
// "a.b" passes; "-ab" fails on its first character and "aBc" on its upper-case letter.
bool ValidBucketName(const std::string& name) {
  if (name.size() < kMinBucketName || name.size() > kMaxBucketName) return false;
  auto alnum = [](char c) {
    // The cast matters: the cctype functions are undefined for negative char values, which
    // non-ASCII bytes can be.
    return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c));
  };
  if (!alnum(name.front()) || !alnum(name.back())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '-' || c == '_' || c == '.'; });
}

// Expects the bucket's project to be in the state, as at() throws otherwise; ReadBuckets and
// CreateBucket both check this before storing a bucket. The metageneration and etag are fixed and
// do not follow policy changes.
nlohmann::json BucketJson(const State& state, const Bucket& b) {
  return {{"kind", "storage#bucket"}, {"id", b.name},
          {"name", b.name},           {"projectNumber", std::to_string(state.projects.at(b.project).number)},
          {"location", b.location},   {"storageClass", b.storage_class},
          {"metageneration", "1"},    {"etag", "CAE="}};
}

Reply Forbidden(const Call& call, const std::string& permission, const std::string& what) {
  return Error(403, "forbidden", core::Sprintf("%s does not have %s access to %s.", call.member, permission, what));
}

// Rights are checked before the body, so a caller without them gets 403 even when the body is
// malformed.
Reply CreateBucket(Backend& b, Call& call) {
  const std::string project = call.Query("project");
  if (project.empty()) return Error(400, "required", "Required parameter: project");
  // Also refuses a project that doesn't exist, so the caller sees 403 and not 404.
  if (!HasProjectRights(b.state, project, call.member)) {
    return Forbidden(call, "storage.buckets.create", "the Velmor Cloud project");
  }
  // is_object() has to be tested first, since value() throws on any other JSON kind.
  if (!call.body.is_object() || !call.body.value("name", nlohmann::json()).is_string()) {
    return Error(400, "required", "Required field: name");
  }
  const std::string name = call.body["name"].get<std::string>();
  if (!ValidBucketName(name)) return Error(400, "invalid", core::Sprintf("Invalid bucket name: '%s'", name));
  // Buckets are keyed by name alone, so a name is taken across all projects. Both cases are 409;
  // only the message tells whether the bucket belongs to the project in the request.
  if (auto it = b.state.buckets.find(name); it != b.state.buckets.end()) {
    return Error(409, "conflict",
                 it->second.project == project
                     ? "Your previous request to create the named bucket succeeded and you already own it."
                     : "The requested bucket name is not available. The bucket namespace is shared by all users "
                       "of the system. Please select a different name and try again.");
  }
  std::string location = call.body.value("location", std::string("US"));
  // Locations are stored in upper case, so "us-east1" is returned as "US-EAST1".
  std::transform(location.begin(), location.end(), location.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  Bucket bucket{name, project, location, call.body.value("storageClass", std::string("STANDARD")),
                DefaultBucketPolicy(project)};
  // The lookup above found no such name, so this always inserts. The reply reads it->second
  // because `bucket` has been moved from.
  auto [it, inserted] = b.state.buckets.emplace(name, std::move(bucket));
  return Reply{200, BucketJson(b.state, it->second), {}};
}

Reply ListBuckets(Backend& b, Call& call) {
  const std::string project = call.Query("project");
  if (project.empty()) return Error(400, "required", "Required parameter: project");
  if (!HasProjectRights(b.state, project, call.member)) {
    return Forbidden(call, "storage.buckets.list", "the Velmor Cloud project");
  }
  size_t page_size = b.options.page_size;
  if (const std::string max = call.Query("maxResults"); !max.empty()) {
    const int n = std::atoi(max.c_str());
    // atoi gives 0 for text that isn't a number, so "abc" is refused here together with zero and
    // negative values.
    if (n <= 0) return Error(400, "invalid", core::Sprintf("Invalid value for maxResults: %s", max));
    // The smallest of the three limits wins: with a configured page size of 50, maxResults=5000 is
    // cut to 1000 and then to 50. `n` is known to be positive, so the cast to size_t can't wrap.
    page_size = std::min(page_size, static_cast<size_t>(std::min(n, kMaxPageSize)));
  }
  const std::string prefix = call.Query("prefix");
  // Holds pointers into the map, which stay valid because nothing here changes the buckets. The
  // map's name order also gives the pages a stable order.
  std::vector<const Bucket*> matching;
  for (const auto& [name, bucket] : b.state.buckets) {
    // rfind with position 0 is a starts-with test; an empty prefix matches every name.
    if (bucket.project == project && name.rfind(prefix, 0) == 0) matching.push_back(&bucket);
  }
  auto page = PageOf(matching.size(), page_size, call.Query("pageToken"));
  if (!page.ok()) return Error(400, "invalid", page.error().Message());
  nlohmann::json reply = {{"kind", "storage#buckets"}};
  // "items" is created by the first push_back, so a page without buckets has no such member.
  for (size_t i = page->begin; i < page->end; ++i) reply["items"].push_back(BucketJson(b.state, *matching[i]));
  if (!page->next_token.empty()) reply["nextPageToken"] = page->next_token;
  return Reply{200, reply, {}};
}

// Returns a pointer into the state itself, so a handler's changes through it are kept; null means
// there is no such bucket.
Bucket* FindBucket(Backend& b, const std::string& name) {
  auto it = b.state.buckets.find(name);
  return it == b.state.buckets.end() ? nullptr : &it->second;
}

// A missing bucket is 404 to any caller; an existing one the caller may not
// work with is 403, whichever project holds it.
Reply GetBucket(Backend& b, Call& call) {
  // args[0] is the path segment matched by "{}" in the route.
  Bucket* bucket = FindBucket(b, call.args[0]);
  if (!bucket) return Error(404, "notFound", "The specified bucket does not exist.");
  if (!HasProjectRights(b.state, bucket->project, call.member)) {
    return Forbidden(call, "storage.buckets.get", "the Velmor Cloud Storage bucket");
  }
  return Reply{200, BucketJson(b.state, *bucket), {}};
}

nlohmann::json BucketPolicyJson(const Bucket& bucket) {
  nlohmann::json j = PolicyToJson(bucket.policy);
  j["kind"] = "storage#policy";
  j["resourceId"] = "projects/_/buckets/" + bucket.name;
  return j;
}

Reply GetBucketPolicy(Backend& b, Call& call) {
  Bucket* bucket = FindBucket(b, call.args[0]);
  if (!bucket) return Error(404, "notFound", "The specified bucket does not exist.");
  if (!HasProjectRights(b.state, bucket->project, call.member)) {
    return Forbidden(call, "storage.buckets.getIamPolicy", "the Velmor Cloud Storage bucket");
  }
  // A version that is not a number reads as 0; CheckPolicyRead decides whether the stored policy
  // may be returned for the version asked for.
  const int requested = std::atoi(call.Query("optionsRequestedPolicyVersion").c_str());
  if (core::Error err = CheckPolicyRead(bucket->policy, requested)) return Error(400, "invalid", err.Message());
  return Reply{200, BucketPolicyJson(*bucket), {}};
}

// Nothing is stored until the body has been parsed and its policy checked, so a 400 leaves the
// bucket's policy as it was.
Reply SetBucketPolicy(Backend& b, Call& call) {
  Bucket* bucket = FindBucket(b, call.args[0]);
  if (!bucket) return Error(404, "notFound", "The specified bucket does not exist.");
  if (!HasProjectRights(b.state, bucket->project, call.member)) {
    return Forbidden(call, "storage.buckets.setIamPolicy", "the Velmor Cloud Storage bucket");
  }
  auto incoming = PolicyFromJson(call.body);
  if (!incoming.ok()) return Error(400, "invalid", incoming.error().Message());
  if (core::Error err = CheckPolicyWrite(incoming->policy)) return Error(400, "invalid", err.Message());
  // Refuses a write whose etag is no longer current, which keeps one caller from overwriting
  // another's change unseen; the reply is then 412.
  if (!ApplyPolicyWrite(bucket->policy, std::move(*incoming))) {
    return Error(412, "conditionNotMet", "Precondition Failed");
  }
  // Built from the stored policy after the write, not from the request body.
  return Reply{200, BucketPolicyJson(*bucket), {}};
}

}  // namespace

RestService StorageService() {
  return RestService{"storage",
                     ErrorShape::kStorage,
                     true,
                     {{"POST", "/storage/v1/b", CreateBucket},
                      {"GET", "/storage/v1/b", ListBuckets},
                      {"GET", "/storage/v1/b/{}", GetBucket},
                      {"GET", "/storage/v1/b/{}/iam", GetBucketPolicy},
                      {"PUT", "/storage/v1/b/{}/iam", SetBucketPolicy}}};
}

}  // namespace standin
