// Object-storage REST client: bucket create, read and list, bucket IAM policy
// get and set.
#pragma once

#include <vector>

#include "cloud/iam_policy.h"
#include "cloud/rest_client.h"

namespace cloud::storage {

inline constexpr std::string_view kStandardStorageClass = "STANDARD";

// One page of a bucket listing: appends its buckets (each an object with a
// text name) to `buckets` and answers the next page's token (empty at the end).
core::Result<std::string> ReadBucketPage(Json page, std::vector<Json>& buckets);

class Client {
 public:
  static core::Result<Client> New(ClientOptions options = {});

  // POST b?project={project} with {name, location, storageClass "STANDARD"};
  // answers the bucket record. An existing bucket is an error (409).
  core::Result<Json> CreateBucket(const core::Context& ctx, std::string_view project, std::string_view name,
                                  std::string_view location) const;
  // GET b/{bucket}: the bucket record, which must hold its name. A bucket that
  // does not exist is NOT_FOUND (404); one the caller may not read, of any
  // project, is PERMISSION_DENIED (403).
  core::Result<Json> GetBucket(const core::Context& ctx, std::string_view name) const;
  // Every bucket of the project whose name starts with `prefix` (all of them
  // for an empty one), page after page, in the order listed; an error on any
  // page fails the whole listing.
  core::Result<std::vector<Json>> ListBuckets(const core::Context& ctx, std::string_view project,
                                              std::string_view prefix = "") const;
  // GET b/{bucket}/iam?optionsRequestedPolicyVersion=3: the policy as stored,
  // conditional bindings included (a policy that holds one is refused to a
  // reader asking for less), which IamPolicy writes back unchanged. An answer
  // that is not a whole policy with an etag is an error
  // (IamPolicy::FromAnswer), as is a write answered with one.
  core::Result<IamPolicy> GetBucketPolicy(const core::Context& ctx, std::string_view bucket) const;
  // PUT b/{bucket}/iam with the whole policy; answers the stored policy.
  core::Result<IamPolicy> SetBucketPolicy(const core::Context& ctx, std::string_view bucket,
                                          const IamPolicy& policy) const;
  // Releases nothing that outlives the client; kept for the run's clean-up.
  core::Error Close() { return core::Error(); }

  RestClient& rest() { return rest_; }

 private:
  explicit Client(RestClient rest) : rest_(std::move(rest)) {}
  RestClient rest_;
};

}  // namespace cloud::storage
