// Endpoint defaults and their environment overrides.
#include "cloud/endpoints.h"

#include <algorithm>

#include "core/env.h"

namespace cloud {
namespace {

// One row per string field of Endpoints. The member pointer lets a single loop in
// Endpoints::FromEnvironment fill them all, so a field without a row would stay empty.
struct Setting {
  const char* variable;
  const char* default_value;
  std::string Endpoints::*field;
};

constexpr Setting kSettings[] = {
    {"PRENDIX_SERVICEUSAGE_ENDPOINT", "https://serviceusage.velmorapis.com/v1", &Endpoints::service_usage},
    {"PRENDIX_STORAGE_ENDPOINT", "https://storage.velmorapis.com/storage/v1", &Endpoints::storage},
    {"PRENDIX_IAM_ENDPOINT", "https://iam.velmorapis.com/v1", &Endpoints::iam},
    {"PRENDIX_RESOURCEMANAGER_ENDPOINT", "https://cloudresourcemanager.velmorapis.com/v1",
     &Endpoints::resource_manager},
    {"PRENDIX_STORAGETRANSFER_ENDPOINT", "https://storagetransfer.velmorapis.com/v1", &Endpoints::storage_transfer},
    {"PRENDIX_KMS_ENDPOINT", "cloudkms.velmorapis.com:443", &Endpoints::kms},
    {"PRENDIX_TOKEN_ENDPOINT", "https://oauth2.velmorapis.com/token", &Endpoints::token},
    {"PRENDIX_METADATA_ENDPOINT", "http://metadata.velmor.internal", &Endpoints::metadata},
    {"VELMOR_API_DOMAIN", "velmorapis.com", &Endpoints::api_domain},
    {"VELMOR_SERVICE_ACCOUNT_DOMAIN", "iam.velmorserviceaccount.com", &Endpoints::service_account_domain},
    {"VELMOR_APPLICATION_CREDENTIALS", "", &Endpoints::credentials_file},
};

// The value of `variable` through `lookup`, or from the process environment
// when there is no lookup; empty when unset.
std::string VariableValue(const std::function<const char*(const char*)>& lookup, const char* variable) {
  // An empty std::function is the default argument of both FromEnvironment functions and selects
  // the process environment.
  if (!lookup) return core::Getenv(variable);
  const char* value = lookup(variable);
  return value != nullptr ? value : "";
}

}  // namespace

// The size test comes first, so back() is never called on an empty string, and it stops at one
// character: "//" becomes "/", while "" stays "".
std::string WithoutTrailingSlashes(std::string address) {
  while (address.size() > 1 && address.back() == '/') address.pop_back();
  return address;
}

Endpoints Endpoints::FromEnvironment(const std::function<const char*(const char*)>& lookup) {
  Endpoints e;
  for (const Setting& s : kSettings) {
    std::string text = VariableValue(lookup, s.variable);
    // A variable that is set but empty counts as unset, so no variable can blank out a non-empty
    // default.
    if (text.empty()) text = s.default_value;
    // The credentials file is a path and is kept exactly as written; the other values, defaults
    // included, are trimmed.
    e.*s.field = s.field == &Endpoints::credentials_file ? text : WithoutTrailingSlashes(text);
  }
  return e;
}

const Endpoints& DefaultEndpoints() {
  // Initialised once, even with concurrent first callers. Later changes to the environment are not
  // seen.
  static const Endpoints kEndpoints = Endpoints::FromEnvironment();
  return kEndpoints;
}

RequestLimits RequestLimits::FromEnvironment(const std::function<const char*(const char*)>& lookup) {
  RequestLimits limits;
  // std::pair deduces const char* for literals of different lengths, so the three entries share
  // one type. body_bytes has no variable.
  for (auto [variable, field] : {std::pair{"PRENDIX_REQUEST_DEADLINE", &RequestLimits::deadline},
                                 std::pair{"PRENDIX_REQUEST_STALL_LIMIT", &RequestLimits::stall},
                                 std::pair{"PRENDIX_RETRY_WAIT_LIMIT", &RequestLimits::retry_wait}}) {
    const std::string value = VariableValue(lookup, variable);
    if (value.empty()) continue;
    auto parsed = core::ParseDuration(value);
    // The floor is one millisecond rather than zero because the cast below truncates: "999us"
    // would become 0 ms.
    if (!parsed.ok() || *parsed < std::chrono::milliseconds(1)) continue;
    limits.*field = std::chrono::duration_cast<std::chrono::milliseconds>(*parsed);
  }
  return limits;
}

core::Duration RequestLimits::RetryWait(core::Duration wait) const {
  // Zero means no limit. Without this test the minimum below would cut every wait to nothing.
  if (retry_wait <= std::chrono::milliseconds::zero()) return wait;
  return std::min<core::Duration>(wait, retry_wait);
}

const RequestLimits& DefaultRequestLimits() {
  static const RequestLimits kLimits = RequestLimits::FromEnvironment();
  return kLimits;
}

// Goes through DefaultEndpoints, so the first call fixes the endpoints for the whole process.
std::string ApiName(std::string_view service) { return std::string(service) + "." + DefaultEndpoints().api_domain; }

std::string ServiceAccountEmail(std::string_view account_id, std::string_view project) {
  return std::string(account_id) + "@" + std::string(project) + "." + DefaultEndpoints().service_account_domain;
}

}  // namespace cloud
