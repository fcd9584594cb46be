// Debug records of a call, with every secret redacted, and the default logger.
#include "qrfe/api/goclient_v1alpha1/debug_record.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "qrfe/api/goclient_v1alpha1/json_members.h"

namespace goclient_v1alpha1 {
namespace {

using nlohmann::json;

constexpr std::string_view kRedacted = "REDACTED";
// Header names whose values are credentials.
constexpr std::array<std::string_view, 2> kSecretHeaders = {"Authorization", "Proxy-Authorization"};
// Members of an answer whose values are secrets of the appliance; matched
// ignoring letter case, as reading matches them.
constexpr std::array<std::string_view, 2> kSecretMembers = {"attestationPasscode", "finalizationCode"};

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kOff = 4 };

Level ParseLevel(const char* text) {
  if (text == nullptr) return Level::kOff;
  const std::string_view level = text;
  if (internal::KeysMatchIgnoringCase(level, "debug")) return Level::kDebug;
  if (internal::KeysMatchIgnoringCase(level, "info")) return Level::kInfo;
  if (internal::KeysMatchIgnoringCase(level, "warn")) return Level::kWarn;
  if (internal::KeysMatchIgnoringCase(level, "error")) return Level::kError;
  return Level::kOff;
}

class StandardErrorLogger : public Logger {
 public:
  explicit StandardErrorLogger(Level level) : level_(level) {}
  bool DebugEnabled() const override { return level_ == Level::kDebug; }
  void Debug(const core::Context&, std::string_view message, const json& attributes) override {
    if (!DebugEnabled()) return;
    json record = attributes;
    record["severity"] = "DEBUG";
    record["message"] = message;
    const std::string line = record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  Level level_;
  std::mutex mu_;
};

json HeaderRecord(const Header& header) {
  json out = json::object();
  for (const auto& [name, values] : header) {
    bool secret = false;
    for (std::string_view s : kSecretHeaders) secret = secret || internal::KeysMatchIgnoringCase(name, s);
    out[name] = secret ? json::array({kRedacted}) : json(values);
  }
  return out;
}

bool IsSecretMember(std::string_view name) {
  for (std::string_view s : kSecretMembers) {
    if (internal::KeysMatchIgnoringCase(name, s)) return true;
  }
  return false;
}

// Walks the value with an explicit stack: an answer may nest deeply in
// members the records skip.
void RedactSecrets(json& root) {
  std::vector<json*> pending = {&root};
  while (!pending.empty()) {
    json* value = pending.back();
    pending.pop_back();
    if (value->is_object()) {
      for (auto& [name, member] : value->items()) {
        if (IsSecretMember(name)) {
          member = kRedacted;
        } else {
          pending.push_back(&member);
        }
      }
    } else if (value->is_array()) {
      for (json& item : *value) pending.push_back(&item);
    }
  }
}

}  // namespace

std::shared_ptr<Logger> DefaultLogger() {
  return std::make_shared<StandardErrorLogger>(ParseLevel(std::getenv(std::string(kLoggingLevelVariable).c_str())));
}

json RequestRecord(const HttpRequest& request) {
  return json{{"method", request.method}, {"url", request.url}, {"headers", HeaderRecord(request.header)}};
}

json ResponseRecord(const HttpResponse& response, std::string_view body) {
  json out{{"status", response.status}, {"headers", HeaderRecord(response.header)}};
  if (body.empty()) return out;
  json parsed;
  try {
    parsed = json::parse(body);
  } catch (const json::exception&) {
    // A body that is not JSON cannot be searched for secrets: leave it out.
    out["body"] = "(not JSON, omitted)";
    return out;
  }
  RedactSecrets(parsed);
  out["body"] = parsed.dump(-1, ' ', false, json::error_handler_t::replace);
  return out;
}

}  // namespace goclient_v1alpha1
