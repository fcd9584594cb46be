// A selection list: a label and items. On a terminal the arrow keys (or j/k)
// move the cursor and Enter chooses; without one the items are numbered and a
// number (or an item's text) is read from a line. On a terminal an item too
// long for its row shows its end, where names under one long parent differ.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace terminal {

// The texts of a selection that ended without a choice.
inline constexpr char kInterrupted[] = "^C";
inline constexpr char kEndOfInput[] = "^D";
inline constexpr char kNoItems[] = "no items to choose from";

class Select {
 public:
  // Rows shown at once (fewer in a low window); the list scrolls beyond them.
  static constexpr int kVisibleRows = 5;

  Select(std::string label, std::vector<std::string> items) : label_(std::move(label)), items_(std::move(items)) {}

  // The chosen item's index and text. An empty list is refused at once, as
  // nothing could ever be chosen from it.
  core::Result<std::pair<int, std::string>> Run() const;

  const std::string& label() const { return label_; }
  const std::vector<std::string>& items() const { return items_; }

 private:
  core::Result<std::pair<int, std::string>> RunOnTerminal() const;
  core::Result<std::pair<int, std::string>> RunOnLines() const;

  std::string label_;
  std::vector<std::string> items_;
};

}  // namespace terminal
