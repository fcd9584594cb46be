// Within the component and its tests: the page templates and the values
// prepared at start-up.
#pragma once

#include <map>
#include <string>

#include "base/help/lazy_template.h"

namespace velmorhttp::internal {

// The "/httpz" page.
help::TemplateAccessor& HttpzTemplate();
// The error page "pretty": ResponseCode, ResponseString, ResponseText and
// ExtraErrorMessage.
help::TemplateAccessor& PrettyTemplate();

// Made at start-up for serving, which this program never does: the security
// headers of a page (names in canonical form), the security-signals header
// with its value, and whether the process runs as a cluster task.
struct Prepared {
  std::map<std::string, std::string> secHeaders;
  std::string securitySignalsHeader;
  std::string securitySignals;
  bool inPellarTask = false;
};
const Prepared& PreparedValues();
void Prepare();

}  // namespace velmorhttp::internal
