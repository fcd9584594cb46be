// The RPC methods that are never debug-logged: one expression, compiled once
// by its first user and searched (not anchored) in a method or span name. The debug-log span asks it before it makes a span or delivers an entry.
#pragma once

#include <string_view>

namespace re2 {
class RE2;
}

namespace marblotconstants {

// The always-ignored expression: "/" or "Sent.", then one of the methods of
// the in-house infrastructure that debug logging itself would call.
const re2::RE2& AlwaysIgnoredRPCMethodRegex();
// Whether the expression has been compiled yet; for tests.
bool AlwaysIgnoredRegexCompiled();

// True when the expression finds a match anywhere in `name`.
bool IsAlwaysIgnored(std::string_view name);

// Brings up the component. The expression is a fixed text: it is compiled by
// its first user (this program makes no span), not here.
void InitMarblotconstants();

}  // namespace marblotconstants
