// Non-template parts of the JSON record rules: field names, error texts, the
// JSON-string integer and the float texts, and the two steering lists.
#include "qrfe/api/goclient_v1alpha1/json_members.h"

#include <algorithm>
#include <charconv>

#include "core/format.h"

namespace goclient_v1alpha1::internal {
namespace {

// Supplies the untemplated steps behind WriteRecord and ReadRecord. On writing, MarksOf turns a
// record's two lists into lookups that Forced and Null answer for each member. On reading,
// KeysMatchIgnoringCase finds a member when no exact key does, and the Read functions check the
// JSON kind before taking the value. Failures come back as core::Error values that name the field
// or text where they can.
constexpr std::string_view kNaN = "NaN";
constexpr std::string_view kInfinity = "Infinity";
constexpr std::string_view kNegativeInfinity = "-Infinity";

bool Contains(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string FieldNameOf(std::string_view key) {
  std::string field(key);
  // ForceSendFields and NullFields are matched against this form, so key "finalizationCode" is
  // listed as "FinalizationCode". Only a leading ASCII letter changes.
  if (!field.empty() && field[0] >= 'a' && field[0] <= 'z') field[0] = static_cast<char>(field[0] - 'a' + 'A');
  return field;
}

std::string_view KindName(const InJson& json) {
  switch (json.type()) {
    case InJson::value_t::null: return "null";
    case InJson::value_t::boolean: return "bool";
    case InJson::value_t::string: return "string";
    case InJson::value_t::array: return "array";
    case InJson::value_t::object: return "object";
    // Signed, unsigned and floating-point values are separate kinds in the library; error texts
    // call them all "number".
    default: return "number";
  }
}

core::Error MismatchError(const InJson& json, const Where& where) {
  return core::Errorf("json: cannot read %s into field %s.%s", KindName(json), where.record, where.field);
}

core::Error NotAnObject(const InJson& json, std::string_view record) {
  return core::Errorf("json: cannot read %s into a value of type %s", KindName(json), record);
}

core::Error ReadInt64Text(const InJson& json, int64_t& out, const Where& where) {
  if (!json.is_string()) {
    return core::Errorf("json: field %s.%s takes an integer as a JSON string, not %s", where.record, where.field,
                        KindName(json));
  }
  const std::string& text = json.get_ref<const std::string&>();
  const char* begin = text.data();
  const char* end = begin + text.size();
  int64_t value = 0;
  auto [rest, ec] = std::from_chars(begin, end, value);
  // Both tests are needed: ec catches empty, non-numeric and out-of-range text, while rest catches
  // a tail, as in "12x", where 12 parses and "x" remains. On failure out keeps its earlier value.
  if (ec != std::errc() || rest != end) {
    return core::Errorf("json: invalid integer %q in field %s.%s", text, where.record, where.field);
  }
  out = value;
  return core::Error();
}

core::Error ReadFloat(const InJson& json, double& out, const Where& where) {
  if (json.is_number()) {
    out = json.get<double>();
    return core::Error();
  }
  if (!json.is_string()) return MismatchError(json, where);
  const std::string& text = json.get_ref<const std::string&>();
  // The three texts match exactly, letter case included; a quoted number such as "1.5" is an
  // error.
  if (text == kNaN) {
    out = std::numeric_limits<double>::quiet_NaN();
  } else if (text == kInfinity) {
    out = std::numeric_limits<double>::infinity();
  } else if (text == kNegativeInfinity) {
    out = -std::numeric_limits<double>::infinity();
  } else {
    return core::Errorf("bad float string %q", text);
  }
  return core::Error();
}

// JSON has no literal for these values: they are written as the texts that
// reading accepts, so a record reads back what it wrote.
OutJson WriteFloat(double v) {
  // The library would dump a non-finite number as null, which reading skips, so the value would be
  // lost.
  if (std::isnan(v)) return OutJson(kNaN);
  if (std::isinf(v)) return OutJson(v > 0 ? kInfinity : kNegativeInfinity);
  return OutJson(v);
}

core::Error NullFieldNotEmpty(std::string_view field) {
  return core::Errorf("field %q in NullFields has non-empty value", field);
}

bool Marks::Forced(std::string_view field) const { return Contains(force, field); }
bool Marks::Null(std::string_view field) const { return Contains(null_fields, field); }

// The marks hold views into the strings of lists, so they must not outlive it or a change to it.
Marks MarksOf(const RecordLists& lists) {
  Marks marks;
  for (const std::string& name : lists.ForceSendFields) marks.force.push_back(name);
  for (const std::string& entry : lists.NullFields) {
    std::string_view name = entry;
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos) {
      marks.null_fields.push_back(name);
    } else {
      // Splits at the first dot only: "Labels.a.b" marks key "a.b" of field "Labels".
      marks.null_keys[name.substr(0, dot)].push_back(name.substr(dot + 1));
    }
  }
  return marks;
}

// The parser's texts start with a bracketed exception identifier that says
// nothing to a reader; the rest names the position and the fault.
core::Error ParseError(std::string_view what) {
  const size_t close = what.find("] ");
  // Drops the bracket, its contents and the space after it; text without that prefix stays whole.
  if (what.starts_with("[") && close != std::string_view::npos) what.remove_prefix(close + 2);
  return core::Errorf("json: %s", what);
}

bool KeysMatchIgnoringCase(std::string_view a, std::string_view b) {
  // Equal lengths keep the b[i] below in range. Bytes outside A to Z must match exactly, whatever
  // the locale.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace goclient_v1alpha1::internal
