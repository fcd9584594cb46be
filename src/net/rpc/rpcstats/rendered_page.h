// For the page tests: a rendered page read back as a tree, with the
// statistics tables' rows as cells.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/rpc/rpcstats/rpcstats.h"
#include "testing/htmltree/htmltree.h"

namespace rpcstats::testing_page {

// The heading rows and the spacer row before the data rows of a group.
inline constexpr size_t kHeadRows = 3;

// A page read back: its text and tree.
struct Page {
  std::string html;
  htmltree::Node doc;

  // The tables of the page but the request-trace status table.
  std::vector<const htmltree::Node*> groups() const {
    std::vector<const htmltree::Node*> out;
    for (const htmltree::Node* t : doc.FindAll("table")) {
      if (t->Attr("frame") == "box") out.push_back(t);
    }
    return out;
  }
  // The data rows of a table, each as its cells.
  std::vector<std::vector<const htmltree::Node*>> rows(size_t group, size_t headRows = kHeadRows) const {
    std::vector<std::vector<const htmltree::Node*>> out;
    std::vector<const htmltree::Node*> trs = groups().at(group)->FindAll("tr");
    for (size_t i = headRows; i < trs.size(); ++i) out.push_back(trs[i]->FindAll("td"));
    return out;
  }
  std::vector<std::string> h2s() const {
    std::vector<std::string> out;
    for (const htmltree::Node* h : doc.FindAll("h2")) out.push_back(h->Text());
    return out;
  }
};

inline Page parsePage(std::string html) {
  core::Result<htmltree::Node> doc = htmltree::Parse(html);
  EXPECT_TRUE(doc.ok()) << doc.error().Message() << "\n" << html;
  return {html, doc.ok() ? std::move(*doc) : htmltree::Node{}};
}

}  // namespace rpcstats::testing_page
