// The patterns and templates, compiled on first use.
#include "net/rpc/startup_patterns.h"

#include <re2/re2.h>

#include <string_view>

#include "base/log/log.h"
#include "production/machine_locality/prodhostname/labels.h"
#include "webutil/safehtml/template.h"

namespace rpc {
namespace {

// Never destroyed, like every process-wide value of the core.
const re2::RE2& compiledPattern(const std::string& pattern) {
  // Quiet keeps RE2 from logging the failure itself, so the FATAL record below is its one report.
  // The object is never freed, so the returned reference stays valid for the life of the process.
  const auto* re = new re2::RE2(pattern, re2::RE2::Quiet);
  if (!re->ok()) logging::Fatalf("rpc: pattern %q does not compile: %s", pattern, re->error());
  return *re;
}

std::shared_ptr<const safehtml::Template> parsedTemplate(std::string name, std::string_view text) {
  core::Result<std::shared_ptr<const safehtml::Template>> t = safehtml::Template::Parse(name, text);
  if (!t.ok()) logging::Fatalf("rpc: template %q does not parse: %v", name, t.error());
  return *t;
}

}  // namespace

const re2::RE2& hostPortPattern() {
  // The host part may be empty or hold colons: ":80" and "::1:80" match, "host:http" does not.
  static const re2::RE2& re = compiledPattern(R"(^\S*:\d+$)");
  return re;
}

const re2::RE2& dnsAddrRE() {
  // The group opened at the end of the first piece closes in the last one, around the quoted
  // domain. "a.3.job.x.user.cell.pellar" gives "a", "3", "job.x", "user" and "cell".
  static const re2::RE2& re =
      compiledPattern(R"(^(?:([^.]+)\.)?(\d+)\.(.+)\.([^.]+)\.([^.]+)\.pellar(?:)" +
                      re2::RE2::QuoteMeta(std::string(".") + prodhostname::labels::kProdDomain) + R"()?\.?$)");
  return re;
}

std::shared_ptr<const safehtml::Template> linkTmpl() {
  // The heap-held pointer keeps one reference for good, so the template outlives every copy handed
  // out.
  static const auto* t =
      new std::shared_ptr<const safehtml::Template>(parsedTemplate("link", R"(<a href="/requestz?rid={{.ID}}&exp=1">{{.Title}}</a>)"));
  return *t;
}

std::shared_ptr<const safehtml::Template> flowTmpl() {
  static const auto* t = new std::shared_ptr<const safehtml::Template>(
      parsedTemplate("flow", "<i>RPC: [Stream Flow] Available Tokens:{{.AvailableTokens}}</i>"));
  return *t;
}

const std::map<std::string, std::string>& knownPrefixesWithModule() {
  static const auto* table = new std::map<std::string, std::string>();
  return *table;
}

const std::set<std::string>& allowlistedUsers() {
  // Nothing fills the set and callers get it const, so every lookup misses.
  static const auto* users = new std::set<std::string>();
  return *users;
}

}  // namespace rpc
