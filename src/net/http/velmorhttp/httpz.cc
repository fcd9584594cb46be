// The "/httpz" page: every pattern of the registry's table, and whether it may
// be reached from outside.
#include <mutex>

#include "base/log/log.h"
#include "net/http/velmorhttp/internal.h"
#include "net/http/velmorhttp/velmorhttp.h"
#include "webutil/safehtml/template.h"

namespace velmorhttp {
namespace {

constexpr std::string_view kHttpzTemplate = R"(<html>
<head>
<title>httpz</title>
<style type="text/css">
body {
  font-family: sans-serif;
}
table#paths {
  margin: 1em;
}
table#paths td {
  padding-right: 1em;
}
</style>
</head>
<body>
<h1>httpz</h1>
<table id="paths">
{{range .Paths}}
<tr>
<td>{{.Path}}</td>
<td>{{if .External}}<b>externally accessible</b>{{end}}{{if .Internal}}internal{{end}}</td>
</tr>
{{end}}
</table>
</body>
</html>
)";

}  // namespace

namespace internal {
help::TemplateAccessor& HttpzTemplate() {
  // Allocated once and never freed, so the returned reference stays valid until the process ends.
  // The holder is given a function that parses, not a parsed template.
  static auto* holder =
      new help::TemplateAccessor(help::InternalTemplate([] { return safehtml::Template::Parse("httpz", kHttpzTemplate); }));
  return *holder;
}
}  // namespace internal

void Handler::HTTPZHandler(help::Response& response, const help::Request&) const {
  const std::vector<std::string> patterns = help::InternalRegisteredPatterns(mux_);
  safehtml::List paths;
  {
    // Guards allowExternal_ only: the patterns were already fetched into a local list. Being
    // shared, it lets several requests for the page read the map at once.
    std::shared_lock lock(mu_);
    for (const std::string& pattern : patterns) {
      // The lookup uses the pattern as registered, before "..." is added for display. A missing
      // entry and an entry set to false both count as internal.
      auto it = allowExternal_.find(pattern);
      const bool external = it != allowExternal_.end() && it->second;
      // External and Internal are opposites, so the template's two separate conditions fill the
      // cell exactly once.
      paths.push_back(safehtml::Record{{"Path", pattern.ends_with('/') ? pattern + "..." : pattern},
                                       {"External", external},
                                       {"Internal", !external}});
    }
  }
  response.headers["Content-Type"] = "text/html; charset=utf-8";
  if (core::Error err = internal::HttpzTemplate()()->Execute(response.body, safehtml::Record{{"Paths", paths}})) {
    logging::Errorf("httpz: Failed executing template: %v", err);
  }
}

}  // namespace velmorhttp
