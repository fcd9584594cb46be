// Fault rules: requests matching a service, method and path pattern are answered
// with a chosen status and body, or delayed, for the first N matches or always.
// The rules come from a JSON file, a list of objects:
//   {"service": "storage", "method": "PUT", "path": "/storage/v1/b/*/iam",
//    "status": 503, "body": {...}, "message": "...", "delay_ms": 50, "times": 2}
// "raw_body" (REST) sends its text as the body exactly, an empty one included;
// "hang": true holds the request unanswered until the rules are replaced or
// the stand-in stops (a service that takes a call and never answers); a held
// request is not written to the request log.
// "then_grant": {"role": "...", "member": "..."} answers the request normally
// and then makes another writer's grant on the policy the request named (see
// ApplyLaterGrant), as when someone changes a policy between a client's read
// and its write.
// "*" in a pattern matches any run of characters; an absent field matches all.
// For key management the method is the RPC name, the path the request's
// resource name, and the status a canonical code (number or name).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace standin {

// A grant another writer makes right after a request is answered.
struct LaterGrant {
  std::string role;
  std::string member;
};

struct Fault {
  int delay_ms = 0;
  std::optional<int> status;  // absent: only delay, then answer normally
  nlohmann::json body;        // null: the service's own error shape
  std::optional<std::string> raw_body;
  std::string message;
  bool hang = false;
  std::optional<LaterGrant> then_grant;  // made once the request was answered with success
  uint64_t matched_in = 0;  // the rules' generation when it was matched
};

struct FaultRule {
  std::string service = "*";
  std::string method = "*";
  std::string path = "*";
  int times = 0;  // 0: always
  int matched = 0;
  Fault fault;
};

// Glob match with "*" as any run of characters.
bool GlobMatch(std::string_view pattern, std::string_view text);

class FaultRules {
 public:
  core::Error Load(const std::string& path);
  core::Error Parse(const std::string& text);
  // The fault for this request, counting the match; none when no rule applies.
  std::optional<Fault> Match(const std::string& service, const std::string& method, const std::string& path);
  // Holds the request of `fault` (a hanging one) until the rules are replaced
  // or Release runs, counting from its match: a release between the match
  // and this call is not missed.
  void Hold(const Fault& fault);
  // Lets every held request go on.
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable released_;
  uint64_t generation_ = 0;  // advanced whenever held requests are let go
  std::vector<FaultRule> rules_;
};

}  // namespace standin
