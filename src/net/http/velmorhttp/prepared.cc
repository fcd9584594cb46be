// Values made at start-up for serving pages: the security headers, the
// security-signals header and the error page. Nothing in this program serves
// a page, so nothing reads them.
#include "core/ascii.h"
#include "core/env.h"
#include "core/format.h"
#include "net/http/velmorhttp/internal.h"
#include "pellar/taskenv/taskenv.h"
#include "webutil/safehtml/template.h"

namespace velmorhttp::internal {
namespace {

constexpr std::string_view kPrettyTemplate = R"(<html>
<head>
<title>Error</title>
</head>
<body>
<h1>{{.ResponseCode}} {{.ResponseString}}</h1>
<p>{{.ResponseText}}</p>
<p>{{.ExtraErrorMessage}}</p>
</body>
</html>
)";

Prepared& prepared() {
  static auto* values = new Prepared;
  return *values;
}

}  // namespace

help::TemplateAccessor& PrettyTemplate() {
  static auto* holder = new help::TemplateAccessor(
      help::InternalTemplate([] { return safehtml::Template::Parse("pretty", kPrettyTemplate); }));
  return *holder;
}

const Prepared& PreparedValues() { return prepared(); }

void Prepare() {
  Prepared& p = prepared();
  for (const auto& [name, value] : {std::pair<std::string_view, std::string_view>{"X-Content-Type-Options", "nosniff"},
                                    {"X-XSS-Protection", "0"},
                                    {"X-Frame-Options", "SAMEORIGIN"}}) {
    p.secHeaders[core::CanonicalHeaderKey(name)] = value;
  }
  p.securitySignalsHeader = "X-Velmor-Security-Signals";
  p.securitySignals = core::Sprintf("ENV=pellar,ENV_DEBUG=pellar_user:%s;pellar_job:%s", pellarletlib::PellarUser(),
                                    pellarletlib::PellarJob());
  p.inPellarTask = !core::Getenv("PELLAR_TASK_HANDLE").empty();
}

}  // namespace velmorhttp::internal
