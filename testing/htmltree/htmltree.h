// For tests: reads a rendered page into a tree of elements and texts, so a
// test checks rows, cells, attributes and texts rather than substrings. The
// reader is strict: an end tag without its start tag, or an element left
// open at the end, is an error, which catches a template that breaks the
// page's nesting.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace htmltree {

struct Node {
  std::string tag;   // lower case; empty for a text node, "#document" for the root
  std::string text;  // a text node's text, character references decoded
  std::vector<std::pair<std::string, std::string>> attrs;  // names in lower case, values decoded
  std::vector<Node> children;

  bool IsText() const { return tag.empty(); }
  // The attribute's value, or nullopt.
  std::optional<std::string> Attr(std::string_view name) const;
  // The texts of all descendants, in document order.
  std::string Text() const;
  // The elements below this one named `tag`, in document order.
  std::vector<const Node*> FindAll(std::string_view tag) const;
  // The child elements (no texts).
  std::vector<const Node*> Elements() const;
};

// The page as a tree under a "#document" node.
core::Result<Node> Parse(std::string_view html);

// Replaces character references (&amp; &lt; &gt; &quot; &apos; &nbsp;
// &#N; &#xN;) by their characters; others stay as they are.
std::string DecodeReferences(std::string_view text);

}  // namespace htmltree
