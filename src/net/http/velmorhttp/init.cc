// The component's start-up: templates, prepared values and the registrations
// of its own pages and of the request-trace and tracing control pages.
#include "base/help/help.h"
#include "base/log/log_init.h"
#include "core/component.h"
#include "net/http/velmorhttp/internal.h"
#include "net/http/velmorhttp/velmorhttp.h"
#include "net/rpc/aclreg/rateaclz.h"
#include "perftools/tracing/trace/trace.h"
#include "stats/requestz/requestz.h"
#include "webutil/safehtml/template.h"

namespace velmorhttp {

void InitVelmorhttp() {
  PRENDIX_COMPONENT_INIT("net/http/velmorhttp") {
    logging::InitLog();
    safehtml::InitSafehtml();
    help::InitHelp();
    requestz::InitRequestz();
    trace::InitTrace();
    // The template holders; a normal run never parses them.
    internal::HttpzTemplate();
    internal::PrettyTemplate();
    internal::Prepare();
    help::DefaultHandlers().Handle("/httpz", [](help::Response& response, const help::Request& request) {
      DefaultHandler().HTTPZHandler(response, request);
    });
    help::Add("/httpz", "shows information about registered HTTP handlers.");
    DefaultHandler().HandleDebugging("/rateaclz", aclreg::RateACLZ);
    help::Add("/rateaclz", "prints the RateACL configuration and statistics.");
    DefaultHandler().HandleDebugging("/requestz", requestz::Handler);
    help::Add("/requestz", "prints traces for Rillet RPCs and other requests involving this server.");
    DefaultHandler().HandleDebugging("/tracez", trace::ZHandler);
    help::Add("/tracez", "provides temporary control over tracing behavior at runtime.");
  };
}

}  // namespace velmorhttp
