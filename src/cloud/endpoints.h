// Where the cloud clients connect and the provider's naming domains: defaults
// chosen here, each overridable by one environment variable (see ENDPOINTS.md).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/duration.h"

namespace cloud {

struct Endpoints {
  std::string service_usage;
  std::string storage;
  std::string iam;
  std::string resource_manager;
  std::string storage_transfer;
  std::string kms;  // gRPC target "host:port"
  std::string token;
  std::string metadata;
  std::string api_domain;
  std::string service_account_domain;
  std::string credentials_file;  // empty: not named

  // The defaults, each replaced by its variable when that is set and non-empty.
  // `lookup` answers a variable's value or null (the process environment by
  // default).
  static Endpoints FromEnvironment(const std::function<const char*(const char*)>& lookup = nullptr);
};

// The process's endpoints, read from the environment on first use.
const Endpoints& DefaultEndpoints();

// How long one request (REST or key-management RPC) may take: at most
// `deadline` in all, and a REST transfer that moves less than a byte a second
// for `stall` fails (libcurl counts whole seconds: at least 1 s). A retry loop
// of N attempts thus ends within N times the deadline, plus its waits, each
// at most `retry_wait` when that is set.
struct RequestLimits {
  std::chrono::milliseconds deadline{60'000};
  std::chrono::milliseconds stall{30'000};
  // The longest wait between two attempts of a retry loop over requests; zero
  // (the default): each loop's own waits.
  std::chrono::milliseconds retry_wait{0};
  // The most a response body may hold, however it is framed.
  size_t body_bytes = 64 * 1024 * 1024;

  // The defaults, each replaced by PRENDIX_REQUEST_DEADLINE,
  // PRENDIX_REQUEST_STALL_LIMIT or PRENDIX_RETRY_WAIT_LIMIT when that holds a
  // positive duration ("500ms", "2s"); other text keeps the default.
  static RequestLimits FromEnvironment(const std::function<const char*(const char*)>& lookup = nullptr);

  // `wait`, or `retry_wait` when that is set and shorter.
  core::Duration RetryWait(core::Duration wait) const;
};

// The process's request limits, read from the environment on first use.
const RequestLimits& DefaultRequestLimits();

// `address` without trailing "/" characters (a lone "/" stays).
std::string WithoutTrailingSlashes(std::string address);

// "<service>.<api domain>", the identifier of a cloud API.
std::string ApiName(std::string_view service);
// "<account id>@<project>.<service-account domain>", a service account's address.
std::string ServiceAccountEmail(std::string_view account_id, std::string_view project);

// The scope that grants access to the whole cloud platform.
inline constexpr std::string_view kCloudPlatformScope = "https://www.velmorapis.com/auth/cloud-platform";
// User agent of every request.
inline constexpr std::string_view kUserAgent = "prendix/1.0";

}  // namespace cloud
