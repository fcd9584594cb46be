// Page tokens of the list calls: an opaque text that names where the next page
// starts, so a client that follows them sees every item exactly once.
#pragma once

#include <cstddef>
#include <string>

#include "core/result.h"

namespace standin {

struct PageSpan {
  size_t begin = 0;
  size_t end = 0;
  std::string next_token;  // empty on the last page
};

// The items [begin, end) of `total` for a page of at most `page_size` items
// starting at `token` (empty: the first page); an error for a token that this
// server did not hand out.
core::Result<PageSpan> PageOf(size_t total, size_t page_size, const std::string& token);

}  // namespace standin
