// Writing the request log as JSON lines.
#include "request_log.h"

#include <cerrno>
#include <cstring>

#include "core/format.h"

namespace standin {

nlohmann::json LoggedRequest::ToJson() const {
  nlohmann::json q = nlohmann::json::object();
  for (const auto& [key, value] : query) {
    if (!q.contains(key)) {
      q[key] = value;
    } else {
      if (!q[key].is_array()) q[key] = nlohmann::json::array({q[key]});
      q[key].push_back(value);
    }
  }
  nlohmann::json h = nlohmann::json(headers);
  h["authorization"] = authorization ? "present" : "absent";
  return {{"service", service}, {"method", method}, {"path", path}, {"query", q},
          {"headers", h},       {"body", body},     {"status", status}};
}

bool HeaderMatters(const std::string& lower_name) {
  return lower_name == "content-type" || lower_name == "user-agent" || lower_name == "if-none-match" ||
         lower_name == "if-match" || lower_name.rfind("x-qorv-", 0) == 0;
}

RequestLog::~RequestLog() {
  if (file_) std::fclose(file_);
}

core::Error RequestLog::Open(const std::string& path) {
  std::lock_guard lock(mu_);
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (!f) return core::New(core::Sprintf("opening request log %q: %s", path, std::strerror(errno)));
  if (file_) std::fclose(file_);
  file_ = f;
  return {};
}

void RequestLog::Write(const LoggedRequest& entry) {
  // Invalid UTF-8 in a body must not stop the log: it is replaced, not thrown.
  const std::string line =
      entry.ToJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mu_);
  if (!file_) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

}  // namespace standin
