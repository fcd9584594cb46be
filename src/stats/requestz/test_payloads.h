// What the request-trace tests log: a plain-text payload, and the record
// behind a trace handle.
#pragma once

#include <string>
#include <utility>

#include "stats/requestz/internal.h"

namespace requestz::testing_payloads {

class Text final : public Payload {
 public:
  explicit Text(std::string s) : s_(std::move(s)) {}
  std::string String() const override { return s_; }

 private:
  std::string s_;
};

inline trace* Rec(Trace* t) { return static_cast<trace*>(t); }

}  // namespace requestz::testing_payloads
