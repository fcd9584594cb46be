// The REST frame: logging, faults, token check, routing, answer.
#include "rest_frame.h"

#include <optional>
#include <thread>

#include "core/encoding.h"
#include "core/format.h"

namespace standin {
namespace {

// Form fields whose values are secrets: the log shows only that they were sent.
constexpr const char* kSecretFields[] = {"assertion", "refresh_token", "client_secret"};
// Replaces the whole value, so not even its length shows.
constexpr const char* kRedacted = "<redacted>";

// A form field decoded; a malformed escape is kept as sent.
std::string FormField(std::string_view text) {
  return core::PercentDecode(text, true).value_or(std::string(text));
}

// Keeps empty parts and returns at least one part: "/v1/b" gives "", "v1" and "b". The parts are
// views into `text`, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Splits each item at its first "=", so "a=b=c" gives "a" with "b=c", and an item without "=" gets
// an empty value. Splitting comes before decoding, so an escaped "&" or "=" stays inside its
// value. Repeated keys are all kept, in order.
std::multimap<std::string, std::string> ParsePairs(std::string_view text) {
  std::multimap<std::string, std::string> pairs;
  if (text.empty()) return pairs;
  for (std::string_view item : Split(text, '&')) {
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    pairs.emplace(FormField(item.substr(0, eq)),
                  eq == std::string_view::npos ? std::string() : FormField(item.substr(eq + 1)));
  }
  return pairs;
}

// Compares only the start of the value, so a trailing "; charset=UTF-8" still counts as a form.
bool IsForm(const httplib::Request& req) {
  return req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
}

// Builds the log entry from the request alone, before any fault or handler runs. The status stays
// 0 until Serve knows the answer.
LoggedRequest StartLog(const RestService& service, const httplib::Request& req, const std::string& raw_path,
                       const std::multimap<std::string, std::string>& query) {
  LoggedRequest entry;
  entry.service = service.name;
  entry.method = req.method;
  entry.path = raw_path;
  entry.query = query;
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    // Header names arrive in whatever case the client used, while HeaderMatters expects lower
    // case. The cast to unsigned char is needed because std::tolower is undefined for negative
    // values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "authorization")
      entry.authorization = true;
    else if (HeaderMatters(lower))
      entry.headers[lower] = value;
  }
  if (req.body.empty()) return entry;
  if (IsForm(req)) {
    nlohmann::json fields = nlohmann::json::object();
    for (const auto& [key, value] : ParsePairs(req.body)) fields[key] = value;
    // Masking happens before the fields move into the entry, so the entry never holds the plain
    // values of these form fields.
    for (const char* secret : kSecretFields) {
      if (fields.contains(secret)) fields[secret] = kRedacted;
    }
    entry.body = std::move(fields);
    return entry;
  }
  // With exceptions switched off, a parse failure gives a discarded value, and the body is then
  // logged as plain text.
  nlohmann::json parsed = nlohmann::json::parse(req.body, nullptr, false);
  entry.body = parsed.is_discarded() ? nlohmann::json(req.body) : parsed;
  return entry;
}

// A body given by the rule is sent as it is; otherwise the error takes the service's own shape.
// The status is read unchecked, so callers must make sure the rule has one, as Serve does.
Reply FaultReply(const RestService& service, const Fault& fault) {
  if (!fault.body.is_null()) return Reply{*fault.status, fault.body, {}};
  return ErrorReply(service.shape, *fault.status, fault.message.empty() ? "injected fault" : fault.message);
}

Reply Unauthenticated(const RestService& service) {
  Reply reply = ErrorReply(service.shape, 401,
                           "Request is missing required authentication credential. Expected OAuth 2 access "
                           "token, login cookie or other valid authentication credential.",
                           "required");
  reply.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"velmor-standin\"");
  return reply;
}

// Runs the handler of the first route that matches; 404 when none does.
Reply Dispatch(const RestService& service, Backend& backend, Call& call, const std::string& raw_path) {
  // Routes are tried in order and the first match wins. A known path with another method falls
  // through to the 404 below, not to a 405.
  for (const Route& route : service.routes) {
    if (route.method != call.req.method) continue;
    if (!MatchRoute(route.pattern, raw_path, call.args)) continue;
    // The body is parsed only once a route has matched, so bad JSON sent to an unknown path gets
    // 404, not 400. An empty body leaves call.body null.
    if (!call.req.body.empty() && !IsForm(call.req)) {
      call.body = nlohmann::json::parse(call.req.body, nullptr, false);
      if (call.body.is_discarded())
        return ErrorReply(service.shape, 400, "Invalid JSON payload received.", "parseError");
    }
    if (IsForm(call.req)) {
      // emplace keeps the first value when a field is repeated.
      for (const auto& [key, value] : ParsePairs(call.req.body)) call.form.emplace(key, value);
    }
    // Held for the whole handler, so a handler must not lock backend.mu again: std::mutex is not
    // recursive. Parsing is already done by now, outside the lock.
    std::lock_guard lock(backend.mu);
    // Turns a json type error into a 400 instead of letting it leave the server callback. State a
    // handler changed before throwing is not rolled back.
    try {
      return route.handler(backend, call);
    } catch (const nlohmann::json::exception& e) {
      // A member of the wrong JSON kind, met while reading the body.
      return ErrorReply(service.shape, 400, core::Sprintf("Invalid JSON payload received. %s", e.what()), "parseError");
    }
  }
  return ErrorReply(service.shape, 404, core::Sprintf("The requested URL %s was not found on this server.", raw_path),
                    "notFound");
}

// Takes one request from log entry to answer. The fault rule is looked up before the token check,
// so an injected error also reaches callers without a valid token. Hung requests are the one case
// that leaves no log line.
void Serve(const RestService& service, Backend& backend, const httplib::Request& req, httplib::Response& res) {
  const size_t q = req.target.find('?');
  const std::string raw_path = req.target.substr(0, q);
  // Positional initialisation in the order of Call's fields: req, args, query, body, form, member,
  // base_url. A field added or moved in Call must be matched here.
  Call call{
      req,     {}, ParsePairs(q == std::string::npos ? std::string_view() : std::string_view(req.target).substr(q + 1)),
      nullptr, {}, "",
      ""};
  // Uses the host the client itself addressed, so links built from it lead back to the same
  // server.
  call.base_url = std::string(backend.options.tls ? "https" : "http") + "://" + req.get_header_value("Host", 0);
  LoggedRequest entry = StartLog(service, req, raw_path, call.query);

  Reply reply;
  std::optional<Fault> fault = backend.faults.Match(service.name, req.method, raw_path);
  // Sleeps without holding backend.mu, so other requests go on meanwhile. A rule with only a delay
  // then continues to the normal handling below.
  if (fault && fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
  if (fault && fault->hang) {
    // Never answered: its client has given up by the time it is let go, and
    // it is not logged, so that it cannot show up among a later test's requests.
    backend.faults.Hold(*fault);
    res.status = 503;
    return;
  }
  // Sends the text untouched, so a rule can answer with something that is not valid JSON, which a
  // Reply could not express. Such a rule must also carry a status. The later grant is not made on
  // this path.
  if (fault && fault->raw_body) {
    res.status = *fault->status;
    res.set_content(*fault->raw_body, "application/json; charset=UTF-8");
    entry.status = *fault->status;
    backend.log.Write(entry);
    return;
  }
  // An injected status replaces the handler altogether: no token is checked and the request
  // changes no state.
  if (fault && fault->status) {
    reply = FaultReply(service, *fault);
  } else if (service.needs_token) {
    auto member = backend.tokens.Lookup(BearerToken(req.get_header_value("Authorization")), core::Now());
    if (!member) {
      reply = Unauthenticated(service);
    } else {
      call.member = *member;
      reply = Dispatch(service, backend, call, raw_path);
    }
  } else {
    reply = Dispatch(service, backend, call, raw_path);
  }

  // Made after the reply is built, so this answer does not show the grant but the client's next
  // request meets it. An answer of 300 or above leaves the policy alone.
  if (fault && reply.status < 300) ApplyLaterGrant(backend, *fault, service.name, raw_path);

  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name.c_str(), value);
  // dump throws on invalid UTF-8 by default; here it is replaced, so such text still gets an
  // answer.
  res.set_content(reply.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json; charset=UTF-8");
  entry.status = reply.status;
  // Written before the callback returns and the response goes out, so a client that has its answer
  // can already find the line in the log.
  backend.log.Write(entry);
}

}  // namespace

// A missing key and an empty value both give "", so a handler cannot tell them apart here.
std::string Call::Query(const std::string& key) const {
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

// An empty reason falls back to "invalid" for storage and "invalid_request" for OAuth. The common
// API shape drops the reason, so a handler that wants one there must call ApiError itself.
Reply ErrorReply(ErrorShape shape, int status, const std::string& message, const std::string& reason) {
  switch (shape) {
    case ErrorShape::kStorage:
      return StorageError(status, reason.empty() ? "invalid" : reason, message);
    case ErrorShape::kOAuth:
      return OAuthError(status, reason.empty() ? "invalid_request" : reason, message);
    case ErrorShape::kApi:
      break;
  }
  return ApiError(status, message);
}

// Compares segment by segment. With the pattern "/v1/projects/{}:getIamPolicy", the path
// "/v1/projects/demo-proj:getIamPolicy" leaves the suffix ":getIamPolicy" to match and captures
// "demo-proj". Both sides must have the same number of segments.
bool MatchRoute(const std::string& pattern, const std::string& path, std::vector<std::string>& captures) {
  const auto want = Split(pattern, '/');
  // Split while still encoded, so an escaped slash (%2F) stays within its segment and turns into
  // "/" only in the capture.
  const auto got = Split(path, '/');
  if (want.size() != got.size()) return false;
  std::vector<std::string> found;
  for (size_t i = 0; i < want.size(); ++i) {
    std::string_view w = want[i], g = got[i];
    if (w.substr(0, 2) != "{}") {
      if (w != g) return false;
      continue;
    }
    const std::string_view suffix = w.substr(2);  // "" or ":verb"
    // "<=" also refuses an empty capture: "/storage/v1/b//iam" does not match
    // "/storage/v1/b/{}/iam".
    if (g.size() <= suffix.size() || g.substr(g.size() - suffix.size()) != suffix) return false;
    const std::string_view value = g.substr(0, g.size() - suffix.size());
    // With a verb, the value may hold no further colon. A plain "{}" does accept colons, so it can
    // also take a segment that ends in a verb; route order then decides.
    if (!suffix.empty() && value.find(':') != std::string_view::npos) return false;
    std::optional<std::string> decoded = core::PercentDecode(value);
    if (!decoded) return false;
    found.push_back(std::move(*decoded));
  }
  // Assigned only on success, so a failed match leaves the caller's captures as they were.
  captures = std::move(found);
  return true;
}

// The pointer leads into `state`, so the caller must hold the backend's lock for as long as it
// uses it.
Policy* PolicyOfRequest(State& state, const std::string& service, const std::string& path) {
  std::vector<std::string> captures;
  if (service == "storage" && MatchRoute("/storage/v1/b/{}/iam", path, captures)) {
    auto bucket = state.buckets.find(captures[0]);
    return bucket == state.buckets.end() ? nullptr : &bucket->second.policy;
  }
  if (service == "resourcemanager" && (MatchRoute("/v1/projects/{}:getIamPolicy", path, captures) ||
                                       MatchRoute("/v1/projects/{}:setIamPolicy", path, captures))) {
    auto project = state.projects.find(captures[0]);
    return project == state.projects.end() ? nullptr : &project->second.policy;
  }
  // For kms the path already is the key's resource name, so it is looked up directly, without a
  // pattern.
  if (service == "kms") {
    auto key = state.keys.find(path);
    return key == state.keys.end() ? nullptr : &key->second.policy;
  }
  return nullptr;
}

void ApplyLaterGrant(Backend& backend, const Fault& fault, const std::string& service, const std::string& path) {
  if (!fault.then_grant) return;
  // Takes the lock itself, so it must be called without it; Serve calls it after Dispatch has
  // released its own.
  std::lock_guard lock(backend.mu);
  if (Policy* policy = PolicyOfRequest(backend.state, service, path)) {
    GrantOnPolicy(*policy, fault.then_grant->role, fault.then_grant->member);
  }
}

// The callback keeps references to `service` and `backend`, so both must outlive the server.
void Mount(httplib::Server& server, const RestService& service, Backend& backend) {
  auto handler = [&service, &backend](const httplib::Request& req, httplib::Response& res) {
    Serve(service, backend, req, res);
  };
  // One catch-all per method: routing is ours, by path segment.
  constexpr const char* kAll = ".*";
  server.Get(kAll, handler);
  server.Post(kAll, handler);
  server.Put(kAll, handler);
  server.Patch(kAll, handler);
  server.Delete(kAll, handler);
}

}  // namespace standin
