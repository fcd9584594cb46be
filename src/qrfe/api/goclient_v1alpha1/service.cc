// NewService, the service tree and the get call of the appliance API client.
#include "qrfe/api/goclient_v1alpha1/service.h"

#include <utility>

#include "core/format.h"
#include "qrfe/api/goclient_v1alpha1/api_error.h"

namespace goclient_v1alpha1 {
namespace {

// Sets up the client of the appliance API and carries out its get call. NewService runs the
// options over one ClientSettings, settles the HTTP client and the base URL, and builds a Service
// whose constructor creates the service tree. The tree nodes and the calls made from them hold a
// plain reference to that Service, so it has to outlive them. A call passes through Do, doRequest
// and send: Do checks the name and turns the answer into a record, doRequest builds headers and
// URL, and send merges in the headers of the context and hands the request to the HTTP client.
constexpr int kNoContent = 204;
constexpr int kNotModified = 304;
constexpr std::string_view kNameVariable = "{+name}";
constexpr std::string_view kApiClientHeader = "x-qorv-api-client";
constexpr std::string_view kGeneratorVersion = "0.273.0";
constexpr std::pair<std::string_view, std::string_view> kTemplateUnescapes[] = {
    {"%7B", "{"}, {"%7D", "}"}, {"%2A", "*"}};

// The runtime token of the API client header: language and language version.
std::string ApiClientHeaderValue() { return core::Sprintf("gl-cpp/%d gdcl/%s", __cplusplus, kGeneratorVersion); }

// Each search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, since it would match everywhere and the
// loop would not end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The endpoint the transport resolves: a full URL unchanged, a bare host
// merged into the default base path, else the universe-domain template.
std::string ResolveEndpoint(const ClientSettings& settings) {
  if (settings.endpoint.find("://") != std::string::npos) return settings.endpoint;
  if (!settings.endpoint.empty()) {
    std::string_view base = settings.default_endpoint;
    const size_t host_begin = base.find("://") + 3;
    const size_t host_end = base.find('/', host_begin);
    return std::string(base.substr(0, host_begin)) + settings.endpoint +
           std::string(host_end == std::string_view::npos ? std::string_view() : base.substr(host_end));
  }
  // The two branches differ in type, so the expression makes a new string, and the const reference
  // keeps that temporary alive to the end of the function.
  const std::string& domain =
      settings.universe_domain.empty() ? std::string(kDefaultUniverseDomain) : settings.universe_domain;
  return ReplaceAll(settings.default_endpoint_template, kUniverseDomainPlaceholder, domain);
}

bool HasControlCharacter(std::string_view url) {
  for (char c : url) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would count
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Only the name asked for is brought into canonical form, so this finds a header only if it was
// stored under its canonical key, as doRequest and send do.
bool HasHeader(const Header& header, std::string_view name) { return header.count(CanonicalHeaderKey(name)) > 0; }

}  // namespace

ClientOption WithEndpoint(std::string endpoint) {
  // The option owns its string and copies it into the settings, so it can be applied more than
  // once.
  return [endpoint = std::move(endpoint)](ClientSettings& s) { s.endpoint = endpoint; };
}
ClientOption WithScopes(std::vector<std::string> scopes) {
  return [scopes = std::move(scopes)](ClientSettings& s) { s.scopes = scopes; };
}
ClientOption WithUniverseDomain(std::string domain) {
  return [domain = std::move(domain)](ClientSettings& s) { s.universe_domain = domain; };
}
ClientOption WithHTTPClient(std::shared_ptr<HttpClient> client) {
  return [client = std::move(client)](ClientSettings& s) { s.http_client = client; };
}
ClientOption WithLogger(std::shared_ptr<Logger> logger) {
  return [logger = std::move(logger)](ClientSettings& s) { s.logger = logger; };
}

// The holder is a function-local static, made on the first call and shared by all callers.
// NewService obtains its client through it rather than by calling NewAuthorizedClient directly.
core::Replaceable<core::Result<std::shared_ptr<HttpClient>>(const core::Context&, const ClientSettings&)>&
AuthorizedClientOp() {
  static core::Replaceable<core::Result<std::shared_ptr<HttpClient>>(const core::Context&, const ClientSettings&)>
      op(NewAuthorizedClient);
  return op;
}

// ---- The service tree.

ProjectsService::ProjectsService(Service& s) : s(s), Locations(NewProjectsLocationsService(s)) {}

// Creates the child services at once, each with the same Service reference, so no pointer in the
// tree has to be checked before use.
ProjectsLocationsService::ProjectsLocationsService(Service& s)
    : s(s),
      Appliances(NewProjectsLocationsAppliancesService(s)),
      Operations(NewProjectsLocationsOperationsService(s)),
      Orders(NewProjectsLocationsOrdersService(s)),
      SavedAddresses(NewProjectsLocationsSavedAddressesService(s)) {}

ProjectsLocationsAppliancesService::ProjectsLocationsAppliancesService(Service& s)
    : s(s), Credentials(NewProjectsLocationsAppliancesCredentialsService(s)) {}

ProjectsLocationsAppliancesGetCall ProjectsLocationsAppliancesService::Get(std::string name) {
  return ProjectsLocationsAppliancesGetCall(s, std::move(name));
}

std::unique_ptr<ProjectsService> NewProjectsService(Service& s) { return std::make_unique<ProjectsService>(s); }
std::unique_ptr<ProjectsLocationsService> NewProjectsLocationsService(Service& s) {
  return std::make_unique<ProjectsLocationsService>(s);
}
std::unique_ptr<ProjectsLocationsAppliancesService> NewProjectsLocationsAppliancesService(Service& s) {
  return std::make_unique<ProjectsLocationsAppliancesService>(s);
}
std::unique_ptr<ProjectsLocationsAppliancesCredentialsService> NewProjectsLocationsAppliancesCredentialsService(
    Service& s) {
  return std::make_unique<ProjectsLocationsAppliancesCredentialsService>(s);
}
std::unique_ptr<ProjectsLocationsOperationsService> NewProjectsLocationsOperationsService(Service& s) {
  return std::make_unique<ProjectsLocationsOperationsService>(s);
}
std::unique_ptr<ProjectsLocationsOrdersService> NewProjectsLocationsOrdersService(Service& s) {
  return std::make_unique<ProjectsLocationsOrdersService>(s);
}
std::unique_ptr<ProjectsLocationsSavedAddressesService> NewProjectsLocationsSavedAddressesService(Service& s) {
  return std::make_unique<ProjectsLocationsSavedAddressesService>(s);
}

Service::Service(std::shared_ptr<HttpClient> client, std::shared_ptr<Logger> logger)
    : client(std::move(client)), logger(std::move(logger)), BasePath(kDefaultBasePath) {
  // Runs while the Service is still being constructed, which works because the node constructors
  // just store the reference and pass it on.
  Projects = NewProjectsService(*this);
}

std::string Service::userAgent() const {
  if (UserAgent.empty()) return std::string(kClientIdentification);
  return std::string(kClientIdentification) + " " + UserAgent;
}

core::Result<std::unique_ptr<Service>> NewService(const core::Context& ctx, std::vector<ClientOption> options) {
  ClientSettings settings;
  // Default scopes first, so that a scope option of the caller wins; the
  // default endpoints last, where they only fill what the caller left open.
  std::vector<ClientOption> all = {WithScopes({std::string(kCloudPlatformScope)})};
  for (ClientOption& option : options) all.push_back(std::move(option));
  // This option comes last and assigns without looking, but only to the default_ fields and
  // new_auth; endpoint, universe domain, scopes, client and logger stay as the caller left them.
  all.push_back([](ClientSettings& s) {
    s.default_endpoint = kDefaultBasePath;
    s.default_endpoint_template = kBasePathTemplate;
    s.default_mtls_endpoint = kMtlsBasePath;
    s.new_auth = true;
  });
  for (const ClientOption& option : all) option(settings);

  std::shared_ptr<HttpClient> client = settings.http_client;
  // A client from the options is used as it is, and the scopes then play no part here.
  if (!client) {
    auto authorised = AuthorizedClientOp()(ctx, settings);
    if (!authorised.ok()) return authorised.error();
    client = std::move(*authorised);
  }
  const std::string endpoint = ResolveEndpoint(settings);
  auto service = std::make_unique<Service>(std::move(client), settings.logger ? settings.logger : DefaultLogger());
  // The constructor has already set kDefaultBasePath, which stays in place if the endpoint
  // resolves to an empty string.
  if (!endpoint.empty()) service->BasePath = endpoint;
  return service;
}

// ---- The get call.

ProjectsLocationsAppliancesGetCall& ProjectsLocationsAppliancesGetCall::Context(const core::Context& ctx) {
  ctx_ = ctx;
  return *this;
}

core::Result<Appliance> ProjectsLocationsAppliancesGetCall::Do(const std::vector<CallOption>& options) {
  // Checked before anything is built or sent, because the name is put into the URL after dot
  // segments were removed, and its own would remain.
  if (core::Error err = CheckApplianceName(name)) return err;
  // Assigns the whole value list, so a later option with the same key replaces an earlier one.
  for (const CallOption& option : options) urlParams_[option.key] = option.values;

  auto response = doRequest("json");
  // A 304 brings no record, so it is returned as an error that carries the status and the headers
  // for the caller to inspect.
  if (response.ok() && response->status == kNotModified) {
    ApiError not_modified;
    not_modified.code = kNotModified;
    not_modified.header = response->header;
    return MakeApiError(std::move(not_modified));
  }
  if (!response.ok()) return response.error();
  if (core::Error err = CheckResponse(*response)) return err;

  Appliance appliance;
  appliance.ServerResponse.HTTPStatusCode = response->status;
  appliance.ServerResponse.Header = response->header;
  std::string_view body;
  // A 204 has no body, and reading an empty text as JSON would fail. The caller then gets a record
  // with just the status and headers filled in.
  if (response->status != kNoContent) {
    body = response->body;
    if (core::Error err = UnmarshalJSON(body, appliance)) return err;
  }
  // The check avoids building the log record when nobody reads it.
  if (s.logger->DebugEnabled()) {
    s.logger->Debug(ctx_.value_or(core::Context::Background()), "api response",
                    {{"serviceName", kApiName}, {"rpcName", kGetMethodName},
                     {"response", ResponseRecord(*response, body)}});
  }
  return appliance;
}

core::Result<HttpResponse> ProjectsLocationsAppliancesGetCall::doRequest(std::string_view alt) {
  HttpRequest request;
  request.method = "GET";
  request.header[CanonicalHeaderKey(kApiClientHeader)] = {ApiClientHeaderValue()};
  request.header[CanonicalHeaderKey("User-Agent")] = {s.userAgent()};
  // Assigns instead of appending, so an entry of header_ replaces the client header or User-Agent
  // set above.
  for (const auto& [key, values] : header_) request.header[CanonicalHeaderKey(key)] = values;
  if (!ifNoneMatch_.empty()) request.header[CanonicalHeaderKey("If-None-Match")] = {ifNoneMatch_};

  // Set after Do has stored the call options, so an option named alt or prettyPrint has no effect.
  urlParams_["alt"] = {std::string(alt)};
  urlParams_["prettyPrint"] = {"false"};
  // The resolved text keeps the template's braces and stars literal.
  std::string url = ResolveReference(s.BasePath, kGetPathTemplate);
  // Has to run before the query and the name are added, whose escapes must stay: a star in a query
  // value is written as %2A and would otherwise turn back into a star.
  for (const auto& [escaped, literal] : kTemplateUnescapes) url = ReplaceAll(std::move(url), escaped, literal);
  url += "?" + EncodeQuery(urlParams_);
  // The query and the name have their control characters escaped, so what this can still catch
  // comes from the base path.
  if (HasControlCharacter(url)) return core::Errorf("invalid request URL %q: control character", url);
  // The query writes braces as %7B and %7D, so a parameter holding "{+name}" is not mistaken for
  // the variable. For the name "projects/p/locations/l/appliances/a" the path ends in
  // "v1alpha1/projects/p/locations/l/appliances/a", with its slashes kept.
  const size_t variable = url.find(kNameVariable);
  if (variable != std::string::npos) url.replace(variable, kNameVariable.size(), ExpandReserved(name));
  request.url = std::move(url);

  // Logged before send runs, so headers taken from the context do not appear in this record.
  if (s.logger->DebugEnabled()) {
    s.logger->Debug(ctx_.value_or(core::Context::Background()), "api request",
                    {{"serviceName", kApiName}, {"rpcName", kGetMethodName}, {"request", RequestRecord(request)}});
  }
  return send(std::move(request));
}

core::Result<HttpResponse> ProjectsLocationsAppliancesGetCall::send(HttpRequest request) {
  const core::Context ctx = ctx_.value_or(core::Context::Background());
  if (ctx_.has_value()) {
    if (const Header* outgoing = OutgoingHeaders(*ctx_)) {
      for (const auto& [key, values] : *outgoing) {
        auto& target = request.header[CanonicalHeaderKey(key)];
        // Appends, so values that the call has already set under the same key are kept and come
        // first.
        target.insert(target.end(), values.begin(), values.end());
      }
    }
  }
  // Stands after the merge so that it covers headers from the call and from the context alike.
  if (HasHeader(request.header, "Accept-Encoding")) {
    return core::New("velmor api: custom Accept-Encoding headers not allowed");
  }
  auto response = s.client->Send(ctx, request);
  // When the caller's context has ended, its error is returned in place of the transport's, so
  // that a cancelled call can be told from a failed connection.
  if (!response.ok() && ctx_.has_value() && ctx.Err()) return ctx.Err();
  return response;
}

}  // namespace goclient_v1alpha1
