// Object-storage requests.
#include "cloud/storage.h"

#include "cloud/endpoints.h"
#include "cloud/request_path.h"
#include "util/status/status.h"

namespace cloud::storage {

core::Result<Client> Client::New(ClientOptions options) {
  auto rest = RestClient::New(DefaultEndpoints().storage, std::move(options));
  if (!rest.ok()) return rest.error();
  return Client(std::move(*rest));
}

core::Result<Json> Client::CreateBucket(const core::Context& ctx, std::string_view project, std::string_view name,
                                        std::string_view location) const {
  auto path = ExpandPath("b?project={project}", {project});
  if (!path.ok()) return path.error();
  if (name.empty()) return status::Error(status::kInvalidArgument, "empty bucket name");
  const Json body = {{"name", name}, {"location", location}, {"storageClass", kStandardStorageClass}};
  return rest_.Call(ctx, "POST", *path, &body);
}

core::Result<std::vector<Json>> Client::ListBuckets(const core::Context& ctx, std::string_view project) const {
  auto first = ExpandPath("b?project={project}", {project});
  if (!first.ok()) return first.error();
  std::vector<Json> buckets;
  std::string page_path = *first;
  while (true) {
    auto page = rest_.Call(ctx, "GET", page_path);
    if (!page.ok()) return page.error();
    if (auto items = page->find("items"); items != page->end() && items->is_array()) {
      for (Json& item : *items) buckets.push_back(std::move(item));
    }
    auto next = page->find("nextPageToken");
    if (next == page->end() || !next->is_string() || next->get<std::string>().empty()) return buckets;
    page_path = *first + "&pageToken=" + EscapeSegment(next->get<std::string>());
  }
}

core::Result<IamPolicy> Client::GetBucketPolicy(const core::Context& ctx, std::string_view bucket) const {
  auto path = ExpandPath("b/{bucket}/iam", {bucket});
  if (!path.ok()) return path.error();
  auto answer = rest_.Call(ctx, "GET", *path);
  if (!answer.ok()) return answer.error();
  return IamPolicy(std::move(*answer));
}

core::Result<IamPolicy> Client::SetBucketPolicy(const core::Context& ctx, std::string_view bucket,
                                                const IamPolicy& policy) const {
  auto path = ExpandPath("b/{bucket}/iam", {bucket});
  if (!path.ok()) return path.error();
  auto answer = rest_.Call(ctx, "PUT", *path, &policy.json());
  if (!answer.ok()) return answer.error();
  return IamPolicy(std::move(*answer));
}

}  // namespace cloud::storage
