// Splitting of comma-separated flag values.
#include "base/log/split.h"

namespace logging {

// Cuts the text at each separator into views, so the caller's text must outlive the result; "a,,b"
// gives "a" and "b".
std::vector<std::string_view> SplitNonEmpty(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace logging
