// Parsing of template text into nodes, with each action's escaper chosen from
// the HTML context in which it stands.
#pragma once

#include <string_view>

#include "core/result.h"
#include "webutil/safehtml/node.h"
#include "webutil/safehtml/template.h"

namespace safehtml::internal {

core::Result<Node> parseTemplate(std::string_view name, std::string_view text, const FuncMap& funcs);

}  // namespace safehtml::internal
