// Object-storage requests.
#include "cloud/storage.h"

#include "cloud/endpoints.h"
#include "cloud/request_path.h"
#include "util/status/status.h"

namespace cloud::storage {

// Turns bucket and bucket-policy operations into REST calls and checks the answers before handing
// them on. A request method expands its path, makes the call, then reads the answer, and returns
// the first error it meets, so a path that cannot be expanded sends nothing. ListBuckets repeats
// the call page by page: ReadBucketPage moves a page's records into the shared list and returns
// the token that drives the next call.
core::Result<std::string> ReadBucketPage(Json page, std::vector<Json>& buckets) {
  if (auto items = page.find("items"); items != page.end()) {
    if (!items->is_array()) {
      return status::Error(status::kInternal, "the bucket list answer has items that are not a list");
    }
    for (Json& item : *items) {
      auto name = TextField(item, "name", "a bucket of the bucket list answer");
      if (!name.ok()) return name.error();
      // Records already appended stay in `buckets` when a later item fails, so a caller must drop
      // the list on error, as ListBuckets does.
      buckets.push_back(std::move(item));
    }
  }
  return TextField(page, "nextPageToken", "the bucket list answer");
}

core::Result<Client> Client::New(ClientOptions options) {
  auto rest = RestClient::New(DefaultEndpoints().storage, std::move(options));
  if (!rest.ok()) return rest.error();
  return Client(std::move(*rest));
}

core::Result<Json> Client::CreateBucket(const core::Context& ctx, std::string_view project, std::string_view name,
                                        std::string_view location) const {
  auto path = ExpandPath("b?project={project}", {project});
  if (!path.ok()) return path.error();
  // The name travels in the body, not the path, so ExpandPath never sees it and it is checked
  // here, before the request.
  if (name.empty()) return status::Error(status::kInvalidArgument, "empty bucket name");
  const Json body = {{"name", name}, {"location", location}, {"storageClass", kStandardStorageClass}};
  auto bucket = rest_.Call(ctx, "POST", *path, &body);
  if (!bucket.ok()) return bucket.error();
  // The answer is the bucket made: one that names no bucket made none.
  auto made = RequiredTextField(*bucket, "name", "the bucket create answer");
  if (!made.ok()) return made.error();
  return bucket;
}

core::Result<Json> Client::GetBucket(const core::Context& ctx, std::string_view name) const {
  auto path = ExpandPath("b/{bucket}", {name});
  if (!path.ok()) return path.error();
  auto bucket = rest_.Call(ctx, "GET", *path);
  if (!bucket.ok()) return bucket.error();
  auto read = RequiredTextField(*bucket, "name", "the bucket answer");
  if (!read.ok()) return read.error();
  return bucket;
}

core::Result<std::vector<Json>> Client::ListBuckets(const core::Context& ctx, std::string_view project,
                                                    std::string_view prefix) const {
  auto first = ExpandPath("b?project={project}", {project});
  if (!first.ok()) return first.error();
  // Added to the base path, so that later pages are asked for with the same filter as the first.
  if (!prefix.empty()) *first += "&prefix=" + EscapeSegment(prefix);
  std::vector<Json> buckets;
  std::string page_path = *first;
  while (true) {
    auto page = rest_.Call(ctx, "GET", page_path);
    if (!page.ok()) return page.error();
    auto next = ReadBucketPage(std::move(*page), buckets);
    if (!next.ok()) return next.error();
    if (next->empty()) return buckets;
    // Built from the base path, not the previous one, so tokens do not pile up: with project p and
    // prefix a, token t2 gives "b?project=p&prefix=a&pageToken=t2", and t3 then takes the place of
    // t2.
    page_path = *first + "&pageToken=" + EscapeSegment(*next);
  }
}

core::Result<IamPolicy> Client::GetBucketPolicy(const core::Context& ctx, std::string_view bucket) const {
  auto path = ExpandPath("b/{bucket}/iam?optionsRequestedPolicyVersion=3", {bucket});
  if (!path.ok()) return path.error();
  auto answer = rest_.Call(ctx, "GET", *path);
  if (!answer.ok()) return answer.error();
  return IamPolicy::FromAnswer(std::move(*answer), "the bucket policy answer");
}

core::Result<IamPolicy> Client::SetBucketPolicy(const core::Context& ctx, std::string_view bucket,
                                                const IamPolicy& policy) const {
  auto path = ExpandPath("b/{bucket}/iam", {bucket});
  if (!path.ok()) return path.error();
  auto answer = rest_.Call(ctx, "PUT", *path, &policy.json());
  if (!answer.ok()) return answer.error();
  // An error here comes after the service accepted the write, so it does not mean that the old
  // policy is still in place.
  return IamPolicy::FromAnswer(std::move(*answer), "the answer to the bucket policy write");
}

}  // namespace cloud::storage
