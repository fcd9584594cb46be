// The stand-in's request log: one JSON object per line, in arrival order, with
// service, method, path, query, the headers that matter (authorisation only as
// "present"/"absent"), body and the status answered. Secrets never reach it.
#pragma once

#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "core/result.h"

namespace standin {

struct LoggedRequest {
  std::string service;
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;
  // Lower-case header names; only those that matter to the services.
  std::map<std::string, std::string> headers;
  bool authorization = false;
  nlohmann::json body;  // JSON when the body parses, else its text; null when empty
  int status = 0;

  // service, method, path, query, headers, body, status: in this order.
  nlohmann::ordered_json ToJson() const;
};

// True for the headers kept in the log besides authorisation: content type,
// user agent, entity tags and every "x-qorv-" header.
bool HeaderMatters(const std::string& lower_name);

class RequestLog {
 public:
  RequestLog() = default;
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // Appends to `path` (created when missing). Without a call nothing is written.
  core::Error Open(const std::string& path);
  // Writes one line and flushes it, so a reader sees every finished request.
  void Write(const LoggedRequest& entry);

 private:
  std::mutex mu_;
  std::FILE* file_ = nullptr;
};

}  // namespace standin
