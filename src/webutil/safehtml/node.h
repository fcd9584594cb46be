// The parsed form of a template: text, printing actions, range loops,
// conditionals, calls of
// named templates and the named templates defined beside the main one.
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
  enum class Kind { kList, kText, kAction, kRange, kIf, kTemplate };
  Kind kind = Kind::kList;
  int line = 0;
  std::string text;       // kText; the template's name for kTemplate and a definition
  Pipeline pipeline;      // kAction, kRange, kIf, kTemplate (no operand: nil)
  Escaper escaper = Escaper::kNone;  // kAction
  std::vector<Node> children;        // kList, kRange, kIf (the body)
  std::vector<Node> defines;         // the root: named templates, each a kList
};

}  // namespace safehtml::internal
