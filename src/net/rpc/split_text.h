// Cutting a flag's text at a separator, as the RPC core's list flags read it.
#pragma once

#include <string_view>
#include <vector>

namespace rpc {

// `text` cut at every `sep`, empty pieces kept; an empty text gives one empty
// piece.
inline std::vector<std::string_view> splitText(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  for (size_t at = text.find(sep); at != std::string_view::npos; at = text.find(sep)) {
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  pieces.push_back(text);
  return pieces;
}

}  // namespace rpc
