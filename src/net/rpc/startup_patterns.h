// The RPC core's patterns and page templates. Each is compiled on its first
// use, once, so starting the tool compiles none; one that does not compile is
// a FATAL record.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

namespace re2 {
class RE2;
}
namespace safehtml {
class Template;
}

namespace rpc {

// "^\S*:\d+$": a host and a numeric port.
const re2::RE2& hostPortPattern();
// A cluster task's DNS name, anchored at both ends. Groups: an optional first
// label, the task index (digits), the job name (may hold dots), the user and
// the cell; then the cluster manager's label "pellar", optionally the maker's
// production domain, and an optional final dot.
const re2::RE2& dnsAddrRE();
// Template "link": a link to the request trace of {{.ID}} titled {{.Title}}.
std::shared_ptr<const safehtml::Template> linkTmpl();
// Template "flow": a stream's available flow-control tokens.
std::shared_ptr<const safehtml::Template> flowTmpl();

// In-house address prefixes and the build modules that resolve them; empty
// here (the maker's own names).
const std::map<std::string, std::string>& knownPrefixesWithModule();
// Users exempt from the proxy-flag check; empty here, so nobody is exempt.
const std::set<std::string>& allowlistedUsers();

}  // namespace rpc
