// An error collector for ParseText that keeps the parser's first error, as
// "line:column: message" counted from 1, instead of letting the library write
// its errors to the process log.
#pragma once

#include <google/protobuf/io/tokenizer.h>

#include <string>

#include "core/error.h"
#include "core/format.h"

namespace prototextdetection {

class FirstError final : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, google::protobuf::io::ColumnNumber column, const std::string& message) override {
    if (!first_) first_ = core::Errorf("%d:%d: %s", line + 1, column + 1, message);
  }
  void AddWarning(int, google::protobuf::io::ColumnNumber, const std::string&) override {}

  // The first error; "malformed text" when the parser failed without one.
  core::Error first() const { return first_ ? first_ : core::Errorf("malformed text"); }

 private:
  core::Error first_;
};

}  // namespace prototextdetection
