// Parsing and printing of enum-valued flags through the enum's descriptor.
#include "net/proto2/protoflag/enum_flag.h"

#include <algorithm>

#include <google/protobuf/descriptor.h>

#include "core/ascii.h"
#include "core/format.h"
#include "core/schema/schema_names.h"

namespace protoflag {
namespace {

// Only ASCII a to z change, whatever the locale: "Blue" gives "BLUE", while digits, spaces and
// newlines stay and so defeat the exact match in parseEnumValue.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool isDisallowed(const std::vector<int>& disallowed, int number) {
  return std::binary_search(disallowed.begin(), disallowed.end(), number);
}

}  // namespace

core::Result<int> parseEnumValue(const google::protobuf::EnumDescriptor* type, std::string_view text,
                                 const std::vector<int>& disallowed) {
  const google::protobuf::EnumValueDescriptor* found = type->FindValueByName(upper(text));
  // Refusal goes by number, so disallowing one name also refuses its aliases; a disallowed name
  // gets the same error as an unknown one.
  if (found != nullptr && !isDisallowed(disallowed, found->number())) return found->number();
  std::string names;
  for (int i = 0; i < type->value_count(); ++i) {
    const google::protobuf::EnumValueDescriptor* v = type->value(i);
    if (isDisallowed(disallowed, v->number())) continue;
    // Tested on the text so far rather than on i, since the first values may have been skipped.
    if (!names.empty()) names += ", ";
    names += core::AsciiLower(v->name());
  }
  return core::New(core::Sprintf("valid values are: %q", names));
}

enumFlag::enumFlag(DescriptorFn type, int def, std::vector<int> disallowed)
    : type_(type), def_(def), disallowed_(std::move(disallowed)) {
  // parseEnumValue searches this list by halving, so it must be sorted before any Set; unique
  // drops only adjacent equals, hence the sort first: {2, 0, 2} becomes {0, 2}.
  std::sort(disallowed_.begin(), disallowed_.end());
  disallowed_.erase(std::unique(disallowed_.begin(), disallowed_.end()), disallowed_.end());
}

core::Error enumFlag::Set(std::string_view text) {
  core::Result<int> parsed = parseEnumValue(type_(), text, disallowed_);
  if (!parsed.ok()) return parsed.error();
  store(*parsed);
  return {};
}

std::string enumFlag::String() const { return core::schema::EnumValueName(type_(), number()); }

std::string enumFlag::DefaultText() const { return core::schema::EnumValueName(type_(), def_); }

}  // namespace protoflag
