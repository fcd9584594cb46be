// Text forms of template values.
#include "webutil/safehtml/value.h"

#include "core/format.h"

namespace safehtml {

// Reads a template value out of the variant that holds it, through typed accessors, a truth test
// and a printed form. The accessors return a pointer into storage the value owns or shares, so the
// pointer must not outlive it. Truth and Text try the kinds one after another, and only nil
// reaches their last line.
const List* Value::AsList() const {
  auto* p = std::get_if<std::shared_ptr<const List>>(&v_);
  return p ? p->get() : nullptr;
}

const Record* Value::AsRecord() const {
  auto* p = std::get_if<std::shared_ptr<const Record>>(&v_);
  return p ? p->get() : nullptr;
}

const HTML* Value::AsHTML() const { return std::get_if<HTML>(&v_); }
const int64_t* Value::AsInt() const { return std::get_if<int64_t>(&v_); }
const double* Value::AsFloat() const { return std::get_if<double>(&v_); }

bool Value::Truth() const {
  if (auto* s = std::get_if<std::string>(&v_)) return !s->empty();
  if (const HTML* h = AsHTML()) return !h->markup.empty();
  if (auto* n = std::get_if<int64_t>(&v_)) return *n != 0;
  // NaN is unequal to 0 and so counts as true, while -0.0 counts as false.
  if (auto* d = std::get_if<double>(&v_)) return *d != 0;
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  if (const List* list = AsList()) return !list->empty();
  if (const Record* record = AsRecord()) return !record->empty();
  return false;
}

std::string Value::Text() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  if (const HTML* h = AsHTML()) return h->markup;
  if (auto* n = std::get_if<int64_t>(&v_)) return std::to_string(*n);
  if (auto* d = std::get_if<double>(&v_)) return core::Sprintf("%v", *d);
  if (auto* b = std::get_if<bool>(&v_)) return *b ? "true" : "false";
  std::string out;
  if (const List* list = AsList()) {
    out = "[";
    for (size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out += ' ';
      // Elements print through this same function, so lists nest: 1 followed by a list of "a"
      // gives "[1 [a]]", without quotes.
      out += (*list)[i].Text();
    }
    return out + "]";
  }
  if (const Record* record = AsRecord()) {
    out = "map[";
    bool first = true;
    // A Record is a sorted map, so fields print in key order, not in the order they were added.
    for (const auto& [key, value] : *record) {
      if (!first) out += ' ';
      out += key;
      out += ':';
      out += value.Text();
      first = false;
    }
    return out + "]";
  }
  return out;
}

}  // namespace safehtml
