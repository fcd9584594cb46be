// Bridge from the appliance API client's HTTP seam to the cloud transport.
#include "offline/customer_onboard/prendix/setup/appliance_client.h"

#include "cloud/default_credentials.h"
#include "cloud/endpoints.h"
#include "cloud/http_transport.h"
#include "cloud/token.h"
#include "core/format.h"
#include "offline/customer_onboard/prendix/perm/order.h"

namespace prendix {
namespace {

class CloudHttpClient final : public goclient_v1alpha1::HttpClient {
 public:
  CloudHttpClient(std::shared_ptr<cloud::HttpTransport> transport, std::shared_ptr<cloud::TokenSource> tokens)
      : transport_(std::move(transport)), tokens_(std::move(tokens)) {}

  core::Result<goclient_v1alpha1::HttpResponse> Send(const core::Context& ctx,
                                                     const goclient_v1alpha1::HttpRequest& request) override {
    auto token = tokens_->Fetch(ctx);
    if (!token.ok()) return token.error();
    cloud::HttpRequest out;
    out.method = request.method;
    out.url = request.url;
    for (const auto& [name, values] : request.header) {
      for (const std::string& v : values) out.headers.emplace_back(name, v);
    }
    out.headers.emplace_back("Authorization", "Bearer " + std::string(token->access_token.Reveal()));
    auto answer = transport_->Send(ctx, out);
    if (!answer.ok()) return answer.error();
    goclient_v1alpha1::HttpResponse response;
    response.status = static_cast<int>(answer->status);
    response.body = std::move(answer->body);
    return response;
  }

 private:
  std::shared_ptr<cloud::HttpTransport> transport_;
  std::shared_ptr<cloud::TokenSource> tokens_;
};

}  // namespace

void InstallApplianceTransport() {
  goclient_v1alpha1::AuthorizedClientOp().Replace(
      [](const core::Context&, const goclient_v1alpha1::ClientSettings& settings)
          -> core::Result<std::shared_ptr<goclient_v1alpha1::HttpClient>> {
        auto transport = std::make_shared<cloud::HttpTransport>();
        auto tokens = cloud::FindDefaultCredentials(cloud::DefaultEndpoints(), settings.scopes, transport);
        if (!tokens.ok()) return tokens.error();
        return std::shared_ptr<goclient_v1alpha1::HttpClient>(std::make_shared<CloudHttpClient>(transport, *tokens));
      });
}

core::Error CheckApplianceName(std::string_view name) {
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view segment = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") {
      return core::Errorf("invalid appliance name %q: empty, \".\" or \"..\" path segment", name);
    }
    if (slash == std::string_view::npos) return core::Error();
    start = slash + 1;
  }
}

core::Error InitFlags(const core::Context& ctx, goclient_v1alpha1::Service& la, perm::Flags& flags) {
  // A name is sent as the request path: it must not step out of its place.
  if (core::Error err = CheckApplianceName(flags.ApplianceResource)) {
    return core::Errorf("error in fetching appliance resource: %v", err);
  }
  auto order = la.Projects->Locations->Appliances->Get(flags.ApplianceResource).Context(ctx).Do();
  if (!order.ok()) return core::Errorf("error in fetching appliance resource: %v", order.error());
  perm::ApplyOrder(*order, flags);
  return core::Error();
}

}  // namespace prendix
