// Style rules shared by the debug pages that list traces in a "reqs" table
// (one row per event: when, elapsed, what).
#pragma once

#include <string>
#include <string_view>

namespace help {

inline constexpr std::string_view kTraceTableStyle = R"(table#reqs {
  margin-top: 1em;
}
table#reqs.expanded tr.first {
  font-weight: bold;
}
table#reqs td {
  font-family: monospace;
  vertical-align: top;
}
table#reqs td.when {
  text-align: right;
  white-space: nowrap;
}
table#reqs td.elapsed {
  padding: 0 0.5em;
  text-align: right;
  white-space: pre;
  width: 10em;
}
)";

// A page's template text with the style rules above between `head` (which
// ends inside its <style> element) and `tail`.
inline std::string WithTraceTableStyle(std::string_view head, std::string_view tail) {
  std::string text(head);
  text += kTraceTableStyle;
  text += tail;
  return text;
}

}  // namespace help
