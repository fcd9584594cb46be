// The data a safe-HTML template reads: nil, text, integers, floating-point
// numbers, booleans, lists,
// records (named fields) and markup already known to be safe. Actions print a
// value's text form, escaped for the place in the page where the action
// stands; safe markup prints as it stands in element text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace safehtml {

class Value;
using List = std::vector<Value>;
using Record = std::map<std::string, Value, std::less<>>;

// Markup that is safe as it stands (made by a template or an escaper).
struct HTML {
  std::string markup;
};

class Value {
 public:
  Value() = default;
  Value(std::string text) : v_(std::move(text)) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  Value(const char* text) : v_(std::string(text)) {}
  Value(int64_t n) : v_(n) {}
  Value(int n) : v_(int64_t{n}) {}
  Value(double d) : v_(d) {}
  Value(bool b) : v_(b) {}
  Value(List list) : v_(std::make_shared<const List>(std::move(list))) {}
  Value(Record record) : v_(std::make_shared<const Record>(std::move(record))) {}
  Value(HTML html) : v_(std::move(html)) {}

  bool IsNil() const { return v_.index() == 0; }
  // Null unless the value is of that kind.
  const List* AsList() const;
  const Record* AsRecord() const;
  const HTML* AsHTML() const;
  const int64_t* AsInt() const;
  const double* AsFloat() const;

  // False for nil, empty text, 0, false, an empty list or record and empty
  // markup; true otherwise.
  bool Truth() const;
  // The printed form: text as is, integers in decimal, floating-point numbers
  // in their shortest exact form (%v), "true"/"false", lists as
  // "[a b]", records as "map[k:v]", markup as it stands, nil as "".
  std::string Text() const;

 private:
  std::variant<std::monostate, std::string, int64_t, bool, double, std::shared_ptr<const List>,
               std::shared_ptr<const Record>, HTML>
      v_;
};

}  // namespace safehtml
