// Writing the request log as JSON lines.
#include "request_log.h"

#include <cerrno>
#include <cstring>

#include "core/format.h"

namespace standin {

nlohmann::ordered_json LoggedRequest::ToJson() const {
  nlohmann::json q = nlohmann::json::object();
  for (const auto& [key, value] : query) {
    if (!q.contains(key)) {
      q[key] = value;
    } else {
      if (!q[key].is_array()) q[key] = nlohmann::json::array({q[key]});
      q[key].push_back(value);
    }
  }
  nlohmann::ordered_json h;
  h["authorization"] = authorization ? "present" : "absent";
  for (const auto& [name, value] : headers) h[name] = value;
  // Fields in a fixed order, so a line reads the same way every time.
  nlohmann::ordered_json out;
  out["service"] = service;
  out["method"] = method;
  out["path"] = path;
  out["query"] = nlohmann::ordered_json(q);
  out["headers"] = std::move(h);
  out["body"] = nlohmann::ordered_json(body);
  out["status"] = status;
  return out;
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
  const std::string line = entry.ToJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mu_);
  if (!file_) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

}  // namespace standin
