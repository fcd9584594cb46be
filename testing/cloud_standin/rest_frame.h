// The frame every REST service of the stand-in runs in: request log, fault
// rules, bearer-token check, routing by path segments and the JSON answer.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "access_tokens.h"
#include "fault_rules.h"
#include "request_log.h"
#include "rest_reply.h"
#include "state.h"

namespace standin {

struct Options {
  size_t page_size = 1000;   // default page size of every list call
  int key_enable_polls = 2;  // public-key reads a new key's first version answers FAILED_PRECONDITION
  bool tls = false;
};

// Everything the services share. `mu` guards `state`; handlers run with it held.
struct Backend {
  std::mutex mu;
  State state;
  AccessTokens tokens;
  FaultRules faults;
  RequestLog log;
  Options options;
};

// One request as a handler sees it.
struct Call {
  const httplib::Request& req;
  std::vector<std::string> args;  // decoded path segments captured by the route
  std::multimap<std::string, std::string> query;
  nlohmann::json body;                      // the JSON body; null when there is none
  std::map<std::string, std::string> form;  // a form-encoded body
  std::string member;                       // the caller, e.g. "serviceAccount:x@p.domain"
  std::string base_url;                     // scheme://host[:port] the request came to

  std::string Query(const std::string& key) const;
};

using Handler = std::function<Reply(Backend&, Call&)>;

// A route: the HTTP method and a path pattern of "/"-separated segments, where
// "{}" captures one whole segment and "{}:verb" a segment ending in ":verb".
struct Route {
  std::string method;
  std::string pattern;
  Handler handler;
};

enum class ErrorShape { kApi, kStorage, kOAuth };

struct RestService {
  std::string name;  // as in the request log and the fault rules
  ErrorShape shape = ErrorShape::kApi;
  bool needs_token = true;
  std::vector<Route> routes;
};

// An error answer in the service's shape; `reason` is used where the shape has one.
Reply ErrorReply(ErrorShape shape, int status, const std::string& message, const std::string& reason = "");

// Matches `path` (raw, percent-encoded) against `pattern`; the captures are decoded.
bool MatchRoute(const std::string& pattern, const std::string& path, std::vector<std::string>& captures);

// Serves `service` on `server`.
void Mount(httplib::Server& server, const RestService& service, Backend& backend);

// The policy a request names: a bucket's ("storage", "/storage/v1/b/{}/iam"),
// a project's ("resourcemanager", "/v1/projects/{}:getIamPolicy" or
// ":setIamPolicy") or a key's ("kms", the key's resource name); null for any
// other request and for a resource that does not exist.
Policy* PolicyOfRequest(State& state, const std::string& service, const std::string& path);

// Makes the later grant of `fault` (when it has one) on the policy the
// answered request named, under the state lock.
void ApplyLaterGrant(Backend& backend, const Fault& fault, const std::string& service, const std::string& path);

}  // namespace standin
