// The REST client of the appliance ordering API, version v1alpha1: the
// service tree rooted in `Service`, built by `NewService`, and the one prepared
// call that reads an appliance order.
//
//   auto s = NewService(ctx, {WithEndpoint(endpoint)});
//   auto appliance = (*s)->Projects->Locations->Appliances->Get(name).Context(ctx).Do();
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/replaceable.h"
#include "core/result.h"
#include "qrfe/api/goclient_v1alpha1/debug_record.h"
#include "qrfe/api/goclient_v1alpha1/records.h"
#include "qrfe/api/goclient_v1alpha1/request_url.h"
#include "qrfe/api/goclient_v1alpha1/transport.h"

namespace goclient_v1alpha1 {

inline constexpr std::string_view kApiName = "rezezaappliance";
inline constexpr std::string_view kGetMethodName = "rezezaappliance.projects.locations.appliances.get";
inline constexpr std::string_view kGetPathTemplate = "v1alpha1/{+name}";
inline constexpr std::string_view kClientIdentification = "velmor-api-client/0.5";
inline constexpr std::string_view kDefaultBasePath = "https://rezezaappliance.velmorapis.com/";
inline constexpr std::string_view kUniverseDomainPlaceholder = "UNIVERSE_DOMAIN";
inline constexpr std::string_view kBasePathTemplate = "https://rezezaappliance.UNIVERSE_DOMAIN/";
inline constexpr std::string_view kMtlsBasePath = "https://rezezaappliance.mtls.velmorapis.com/";
inline constexpr std::string_view kDefaultUniverseDomain = "velmorapis.com";
inline constexpr std::string_view kCloudPlatformScope = "https://www.velmorapis.com/auth/cloud-platform";

// What the client options settle, applied in order (a later option wins).
struct ClientSettings {
  std::vector<std::string> scopes;
  std::string endpoint;
  std::string default_endpoint;
  std::string default_endpoint_template;
  std::string default_mtls_endpoint;
  std::string universe_domain;
  bool new_auth = false;
  std::shared_ptr<HttpClient> http_client;
  std::shared_ptr<Logger> logger;
};

using ClientOption = std::function<void(ClientSettings&)>;

// The base URL of the service: a full URL ("https://host/path") is taken as
// given, a bare host replaces the host of the default base path.
ClientOption WithEndpoint(std::string endpoint);
ClientOption WithScopes(std::vector<std::string> scopes);
ClientOption WithUniverseDomain(std::string domain);
// Sends through `client` as it is, without adding credentials.
ClientOption WithHTTPClient(std::shared_ptr<HttpClient> client);
ClientOption WithLogger(std::shared_ptr<Logger> logger);

// Builds the authorised HTTP client (bearer tokens from the default
// credentials with the settings' scopes) when no client option gives one: by
// default the cloud layer's HTTPS transport (NewAuthorizedClient).
core::Result<std::shared_ptr<HttpClient>> NewAuthorizedClient(const core::Context& ctx, const ClientSettings& settings);
core::Replaceable<core::Result<std::shared_ptr<HttpClient>>(const core::Context&, const ClientSettings&)>&
AuthorizedClientOp();

// A query parameter of one call.
struct CallOption {
  std::string key;
  std::vector<std::string> values;
};

class Service;
class ProjectsLocationsAppliancesGetCall;

class ProjectsLocationsAppliancesCredentialsService {
 public:
  explicit ProjectsLocationsAppliancesCredentialsService(Service& s) : s(s) {}
  Service& s;
};

class ProjectsLocationsAppliancesService {
 public:
  explicit ProjectsLocationsAppliancesService(Service& s);
  // Prepares reading the appliance `name` ("projects/%s/locations/%s/appliances/%s");
  // sends nothing.
  ProjectsLocationsAppliancesGetCall Get(std::string name);
  Service& s;
  std::unique_ptr<ProjectsLocationsAppliancesCredentialsService> Credentials;
};

class ProjectsLocationsOperationsService {
 public:
  explicit ProjectsLocationsOperationsService(Service& s) : s(s) {}
  Service& s;
};

class ProjectsLocationsOrdersService {
 public:
  explicit ProjectsLocationsOrdersService(Service& s) : s(s) {}
  Service& s;
};

class ProjectsLocationsSavedAddressesService {
 public:
  explicit ProjectsLocationsSavedAddressesService(Service& s) : s(s) {}
  Service& s;
};

class ProjectsLocationsService {
 public:
  explicit ProjectsLocationsService(Service& s);
  Service& s;
  std::unique_ptr<ProjectsLocationsAppliancesService> Appliances;
  std::unique_ptr<ProjectsLocationsOperationsService> Operations;
  std::unique_ptr<ProjectsLocationsOrdersService> Orders;
  std::unique_ptr<ProjectsLocationsSavedAddressesService> SavedAddresses;
};

class ProjectsService {
 public:
  explicit ProjectsService(Service& s);
  Service& s;
  std::unique_ptr<ProjectsLocationsService> Locations;
};

std::unique_ptr<ProjectsService> NewProjectsService(Service& s);
std::unique_ptr<ProjectsLocationsService> NewProjectsLocationsService(Service& s);
std::unique_ptr<ProjectsLocationsAppliancesService> NewProjectsLocationsAppliancesService(Service& s);
std::unique_ptr<ProjectsLocationsAppliancesCredentialsService> NewProjectsLocationsAppliancesCredentialsService(
    Service& s);
std::unique_ptr<ProjectsLocationsOperationsService> NewProjectsLocationsOperationsService(Service& s);
std::unique_ptr<ProjectsLocationsOrdersService> NewProjectsLocationsOrdersService(Service& s);
std::unique_ptr<ProjectsLocationsSavedAddressesService> NewProjectsLocationsSavedAddressesService(Service& s);

// The client. Not changed after NewService, except that an owner may set
// UserAgent before the first call; the tree may be shared between tasks.
class Service {
 public:
  Service(std::shared_ptr<HttpClient> client, std::shared_ptr<Logger> logger);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::shared_ptr<HttpClient> client;
  std::shared_ptr<Logger> logger;
  std::string BasePath;
  std::string UserAgent;
  std::unique_ptr<ProjectsService> Projects;

  // The client identification, then a blank and UserAgent when it is set.
  std::string userAgent() const;
};

core::Result<std::unique_ptr<Service>> NewService(const core::Context& ctx, std::vector<ClientOption> options);

// One prepared get request; used once, by one task.
class ProjectsLocationsAppliancesGetCall {
 public:
  ProjectsLocationsAppliancesGetCall(Service& s, std::string name) : s(s), name(std::move(name)) {}

  ProjectsLocationsAppliancesGetCall& Context(const core::Context& ctx);
  // Reads the appliance: the record, or an error (never both).
  core::Result<Appliance> Do(const std::vector<CallOption>& options = {});

 private:
  friend struct GetCallTestPeer;
  core::Result<HttpResponse> doRequest(std::string_view alt);
  core::Result<HttpResponse> send(HttpRequest request);

  Service& s;
  std::string name;
  UrlParams urlParams_;
  std::string ifNoneMatch_;
  std::optional<core::Context> ctx_;
  Header header_;
};

}  // namespace goclient_v1alpha1
