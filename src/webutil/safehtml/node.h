// The parsed form of a template: text, printing actions and range loops.
#pragma once

#include <string>
#include <vector>

#include "webutil/safehtml/html_context.h"

namespace safehtml::internal {

// One operand: "." (dot), ".A.B" (a field path) or a quoted text.
struct Operand {
  bool literal = false;
  std::string text;                 // the literal's text
  std::vector<std::string> fields;  // empty for dot
};

// A value to compute: one operand, or a function applied to operands.
struct Pipeline {
  std::string function;  // empty: the value of `operands[0]`
  std::vector<Operand> operands;
  std::string source;    // the action's text, for messages
};

struct Node {
  enum class Kind { kList, kText, kAction, kRange };
  Kind kind = Kind::kList;
  int line = 0;
  std::string text;       // kText
  Pipeline pipeline;      // kAction, kRange
  Escaper escaper = Escaper::kNone;  // kAction
  std::vector<Node> children;        // kList, kRange (the body)
};

}  // namespace safehtml::internal
