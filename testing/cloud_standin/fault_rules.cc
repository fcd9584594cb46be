// Parsing and matching the fault rules.
#include "fault_rules.h"

#include <fstream>
#include <sstream>

#include "core/format.h"

namespace standin {
namespace {

// A status given as a number, or as the name of a canonical RPC code.
core::Result<int> ReadStatus(const nlohmann::json& j) {
  if (j.is_number_integer()) return j.get<int>();
  // A name's index is its numeric code, so the order must stay: "NOT_FOUND" is 5 and "UNAVAILABLE"
  // is 14.
  static const char* const kCodes[] = {
      "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
      "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
      "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
      "DATA_LOSS", "UNAUTHENTICATED"};
  if (j.is_string()) {
    for (int code = 0; code < static_cast<int>(std::size(kCodes)); ++code) {
      if (j.get<std::string>() == kCodes[code]) return code;
    }
  }
  return core::New(core::Sprintf("bad status %s", j.dump()));
}

// Fills one rule and stops at the first bad field. The checks that weigh fields against each other
// come last, once all of them are read. Unknown keys pass without an error.
core::Result<FaultRule> ReadRule(const nlohmann::json& j) {
  if (!j.is_object()) return core::New("a rule must be an object");
  FaultRule rule;
  // Each key is paired with the member it fills; an absent key keeps the default, which is "*" for
  // the three patterns.
  for (auto [key, field] : {std::pair{"service", &rule.service}, std::pair{"method", &rule.method},
                            std::pair{"path", &rule.path}, std::pair{"message", &rule.fault.message}}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_string()) return core::New(core::Sprintf("%q must be a text", key));
    *field = j[key].get<std::string>();
  }
  if (j.contains("status")) {
    auto status = ReadStatus(j["status"]);
    if (!status.ok()) return status.error();
    rule.fault.status = *status;
  }
  if (j.contains("body")) rule.fault.body = j["body"];
  if (j.contains("raw_body")) {
    if (!j["raw_body"].is_string()) return core::New("\"raw_body\" must be a text");
    rule.fault.raw_body = j["raw_body"].get<std::string>();
  }
  if (j.contains("hang")) {
    if (!j["hang"].is_boolean()) return core::New("\"hang\" must be true or false");
    rule.fault.hang = j["hang"].get<bool>();
  }
  if (j.contains("then_grant")) {
    const nlohmann::json& grant = j["then_grant"];
    // The object test must come first, since value() throws on other kinds. A missing key yields
    // null, which fails the text test just as a wrong type does.
    if (!grant.is_object() || !grant.value("role", nlohmann::json()).is_string() ||
        !grant.value("member", nlohmann::json()).is_string()) {
      return core::New("\"then_grant\" must be an object with a text role and a text member");
    }
    rule.fault.then_grant = LaterGrant{grant["role"].get<std::string>(), grant["member"].get<std::string>()};
  }
  for (auto [key, field] : {std::pair{"times", &rule.times}, std::pair{"delay_ms", &rule.fault.delay_ms}}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_number_integer() || j[key].get<int>() < 0) {
      return core::New(core::Sprintf("%q must be a count", key));
    }
    *field = j[key].get<int>();
  }
  // Tests whether a status was given, not its value, so "OK" (0) counts as one.
  if (!rule.fault.status && rule.fault.delay_ms == 0 && !rule.fault.hang && !rule.fault.then_grant) {
    return core::New("a rule needs a status, a delay, a hang or a later grant");
  }
  // The grant follows a request the service answered itself.
  if (rule.fault.then_grant && (rule.fault.status || rule.fault.hang)) {
    return core::New("\"then_grant\" takes neither a status nor a hang");
  }
  if (rule.fault.raw_body && !rule.fault.status) return core::New("\"raw_body\" needs a status");
  return rule;
}

}  // namespace

// Keeps one point to fall back to: the last "*" seen and where its run ends. On a mismatch that
// run grows by one character and matching restarts after the star. For "a*bc" on "abbc", the star
// first takes nothing, "c" fails on the second "b", then the star takes one "b" and "bc" fits.
bool GlobMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // Tested before the literal case, so a "*" in the pattern stays a wildcard even where the text
    // holds a "*" too.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

core::Error FaultRules::Parse(const std::string& text) {
  // With exceptions turned off, malformed JSON comes back as a discarded value.
  nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_array()) return core::New("fault rules must be a JSON list");
  // Gathered aside, so one bad rule leaves the current rules, their counts and the held requests
  // untouched.
  std::vector<FaultRule> rules;
  for (size_t i = 0; i < root.size(); ++i) {
    auto rule = ReadRule(root[i]);
    if (!rule.ok()) return core::Errorf("fault rule %d: %w", i, rule.error());
    rules.push_back(std::move(*rule));
  }
  {
    std::lock_guard lock(mu_);
    rules_ = std::move(rules);
    // Advanced under the same lock as the swap, so Match cannot stamp a new rule's fault with the
    // old generation.
    ++generation_;
  }
  released_.notify_all();
  return {};
}

void FaultRules::Hold(const Fault& fault) {
  std::unique_lock lock(mu_);
  // Compares generations instead of relying on the notification: a fault stamped 3 returns at once
  // if the generation is already 4. The wait gives up the mutex, so Match and Parse can run
  // meanwhile.
  released_.wait(lock, [&] { return generation_ != fault.matched_in; });
}

// The rules stay in place, so a later request matching the same hanging rule is held anew.
void FaultRules::Release() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  released_.notify_all();
}

core::Error FaultRules::Load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return core::New(core::Sprintf("cannot read fault file %q", path));
  std::stringstream text;
  text << in.rdbuf();
  if (core::Error err = Parse(text.str())) return core::Errorf("fault file %q: %w", path, err);
  return {};
}

// The first rule in list order with matches left wins, and only its count goes up. A rule with
// "times": 2 can thus stand before a broader one and give way to it on the third request.
std::optional<Fault> FaultRules::Match(const std::string& service, const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  for (FaultRule& rule : rules_) {
    if (rule.times > 0 && rule.matched >= rule.times) continue;
    if (!GlobMatch(rule.service, service) || !GlobMatch(rule.method, method) || !GlobMatch(rule.path, path)) {
      continue;
    }
    ++rule.matched;
    // A copy, so the caller can go on using it after Parse has replaced the rules.
    Fault fault = rule.fault;
    fault.matched_in = generation_;
    return fault;
  }
  return std::nullopt;
}

}  // namespace standin
