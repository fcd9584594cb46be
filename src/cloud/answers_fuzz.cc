// Fuzz target of the cloud-answer readers: any answer body, with any status,
// reads into a value or fails with an error, never a crash or an exception.
// The readers: the JSON answer itself, service accounts, the transfer agent,
// bucket pages, operations (any JSON object), the REST and key-management
// policies with their changes, and the token answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cloud/iam.h"
#include "cloud/iam_policy.h"
#include "cloud/kms_client.h"
#include "cloud/rest_client.h"
#include "cloud/serviceusage.h"
#include "cloud/storage.h"
#include "cloud/storagetransfer.h"
#include "cloud/token_endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte picks the status: mostly successes, sometimes errors.
  const long status = size > 0 && data[0] % 4 == 0 ? 400 + data[0] % 200 : 200;
  cloud::HttpResponse response;
  response.status = status;
  response.body = std::string(text.substr(size > 0 ? 1 : 0));

  (void)cloud::ReadTokenAnswer(response);
  (void)cloud::ErrorFromAnswer(response).Message();
  auto answer = cloud::ReadAnswer("GET", "http://127.0.0.1/x", response);
  if (!answer.ok()) return 0;
  if (!answer->is_object()) std::abort();

  (void)cloud::serviceusage::ReadOperation(*answer, "the operation").Message();
  (void)cloud::iam::ReadServiceAccount(*answer);
  (void)cloud::storagetransfer::ReadServiceAgent(*answer);
  std::vector<cloud::Json> buckets;
  (void)cloud::storage::ReadBucketPage(*answer, buckets);
  auto policy = cloud::IamPolicy::FromAnswer(*answer, "the policy answer");
  if (policy.ok()) {
    policy->AddMember("roles/storage.admin", "serviceAccount:a@p.example");
    policy->AppendBinding("roles/owner", {"user:b@p.example"});
    if (policy->Members("roles/storage.admin").empty()) std::abort();
    (void)policy->version();
    // A policy read whole is written back: it must still be a whole policy.
    if (!cloud::IamPolicy::FromAnswer(policy->json(), "the changed policy").ok()) std::abort();
    (void)policy->json().dump();
  }

  // The key-management policy: the same bytes as a wire-form answer.
  cloud::kms::v1::Policy kms_policy;
  if (kms_policy.ParseFromArray(data, static_cast<int>(size))) {
    cloud::kms::AddMember(kms_policy, "roles/cloudkms.publicKeyViewer", "serviceAccount:a@p.example");
  }
  return 0;
}
