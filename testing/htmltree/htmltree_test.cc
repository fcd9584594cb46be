// The reader's tree, its references and the nesting faults it refuses.
#include "testing/htmltree/htmltree.h"

#include <gtest/gtest.h>

namespace htmltree {
namespace {

// Checks the reader from three sides: one page read into a tree and queried, five inputs it has to
// refuse, and a string whose unknown references must survive decoding. Each test builds its own
// input and shares no state.
TEST(HtmlTreeTest, ReadsElementsAttributesAndTexts) {
  core::Result<Node> doc = Parse(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><style>a > b { x: 1 }</style></head>"
      "<body><!-- note --><P CLASS='a b'>x &amp; y&#34;&#x3c;&nbsp;<br>z<a href=/q?a=1&amp;b=2>l</a></P></body></html>");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  std::vector<const Node*> ps = doc->FindAll("p");
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0]->Attr("class"), "a b");
  EXPECT_EQ(ps[0]->Attr("id"), std::nullopt);
  EXPECT_EQ(ps[0]->Text(), "x & y\"<\xC2\xA0zl");
  std::vector<const Node*> children = ps[0]->Elements();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->tag, "br");
  EXPECT_EQ(children[1]->Attr("href"), "/q?a=1&b=2");
  EXPECT_EQ(doc->FindAll("style")[0]->Text(), "a > b { x: 1 }");
  EXPECT_EQ(doc->FindAll("meta")[0]->Attr("charset"), "utf-8");
}

TEST(HtmlTreeTest, RefusesBrokenNesting) {
  // In turn: crossed tags, a missing end tag, an end tag with only the root open, a quote that
  // never closes, and raw text without its end tag.
  for (const char* html : {"<p><b>x</p></b>", "<div>", "</p>", "<p x=\"1>", "<style>x"}) {
    EXPECT_FALSE(Parse(html).ok()) << html;
  }
}

TEST(HtmlTreeTest, LeavesUnknownReferences) {
  EXPECT_EQ(DecodeReferences("a &bogus; &#xZZ; & b &amp;amp;"), "a &bogus; &#xZZ; & b &amp;");
}

}  // namespace
}  // namespace htmltree
