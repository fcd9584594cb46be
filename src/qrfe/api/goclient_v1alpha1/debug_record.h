// The two debug records of a call ("api request", "api response") and the
// logger that receives them. The records never carry a secret: authorisation
// headers and the appliance's passcode and finalization code are redacted.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "qrfe/api/goclient_v1alpha1/transport.h"

namespace goclient_v1alpha1 {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool DebugEnabled() const = 0;
  // One debug record: a message and its attributes.
  virtual void Debug(const core::Context& ctx, std::string_view message, const nlohmann::json& attributes) = 0;
};

// The environment variable that sets the default logger's level.
inline constexpr std::string_view kLoggingLevelVariable = "VELMOR_SDK_LOGGING_LEVEL";

// Silent unless kLoggingLevelVariable is set; then JSON records from that level
// up ("debug", "info", "warn", "error") on standard error.
std::shared_ptr<Logger> DefaultLogger();

// The request as the records show it: method, URL and headers.
nlohmann::json RequestRecord(const HttpRequest& request);
// The response as the records show it: status, headers and the body read.
nlohmann::json ResponseRecord(const HttpResponse& response, std::string_view body);

}  // namespace goclient_v1alpha1
