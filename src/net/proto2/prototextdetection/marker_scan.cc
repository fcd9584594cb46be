// Tokens (names, bracketed names, quoted strings, comments, nesting), a stack
// of message types, and the marker test after each field name.
#include "net/proto2/prototextdetection/marker_scan.h"

#include <google/protobuf/descriptor.h>

#include "core/ascii.h"

namespace prototextdetection {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

constexpr std::string_view kColonMarker = ": \t ";
constexpr std::string_view kBareMarker = " \t ";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDelimiter(char c) { return std::string_view(",;{}<>[]:#\"'").find(c) != std::string_view::npos; }

// The message type a field name leads into, or null (scalars, unknown names).
const Descriptor* MessageTypeOf(const Descriptor* type, std::string_view name) {
  if (type == nullptr) return nullptr;
  if (name.starts_with('[')) {
    std::string_view inner = name.substr(1, name.size() >= 2 ? name.size() - 2 : 0);
    while (!inner.empty() && IsSpace(inner.front())) inner.remove_prefix(1);
    while (!inner.empty() && IsSpace(inner.back())) inner.remove_suffix(1);
    const auto* pool = type->file()->pool();
    if (const size_t slash = inner.rfind('/'); slash != std::string_view::npos) {
      return pool->FindMessageTypeByName(std::string(inner.substr(slash + 1)));
    }
    const FieldDescriptor* ext = pool->FindExtensionByPrintableName(type, std::string(inner));
    return ext == nullptr ? nullptr : ext->message_type();
  }
  const FieldDescriptor* field = type->FindFieldByName(std::string(name));
  if (field == nullptr) {
    // A group is written under its type's name.
    field = type->FindFieldByLowercaseName(core::AsciiLower(name));
    if (field != nullptr && (field->type() != FieldDescriptor::TYPE_GROUP || field->message_type()->name() != name)) {
      field = nullptr;
    }
  }
  return field == nullptr ? nullptr : field->message_type();
}

class Scanner {
 public:
  Scanner(std::string_view text, const Descriptor* top) : text_(text) { stack_.push_back({top, false, nullptr}); }

  std::vector<Marker> Run() {
    while (SkipSpaceAndComments()) {
      if (stack_.back().list) {
        ListStep();
      } else {
        MessageStep();
      }
    }
    return std::move(markers_);
  }

 private:
  struct Frame {
    const Descriptor* type;     // the message read here (null: unknown)
    bool list;                  // inside "[...]" of a repeated field's values
    const Descriptor* element;  // a list's element type
  };

  // Skips blanks and "#" comments; false at the end of the text.
  bool SkipSpaceAndComments() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (IsSpace(c)) {
        ++pos_;
      } else if (c == '#') {
        const size_t eol = text_.find('\n', pos_);
        pos_ = eol == std::string_view::npos ? text_.size() : eol + 1;
      } else {
        return true;
      }
    }
    return false;
  }

  void Pop() {
    if (stack_.size() > 1) stack_.pop_back();
  }

  // A quoted string with its escapes; ends at its closing quote or the text's end.
  void SkipString() {
    const char quote = text_[pos_++];
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '\\') {
        ++pos_;
      } else if (c == quote) {
        return;
      }
    }
    pos_ = text_.size();
  }

  // A scalar value (string, number, identifier), or one stray character.
  void SkipValue() {
    const char c = text_[pos_];
    if (c == '"' || c == '\'') {
      SkipString();
      return;
    }
    const size_t start = pos_;
    while (pos_ < text_.size() && !IsSpace(text_[pos_]) && !IsDelimiter(text_[pos_])) ++pos_;
    if (pos_ == start) ++pos_;
  }

  // A field name at the current position ("name" or "[ext.name]"); empty when
  // there is none.
  std::string_view ReadName() {
    const char c = text_[pos_];
    const size_t start = pos_;
    if (c == '[') {
      const size_t close = text_.find(']', pos_);
      pos_ = close == std::string_view::npos ? text_.size() : close + 1;
      return text_.substr(start, pos_ - start);
    }
    if (!IsNameStart(c)) return {};
    while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // The marker test, right after a field name: ": \t ", or " \t " followed
  // directly by a value (no colon).
  bool MarkerFollows() const {
    const std::string_view rest = text_.substr(pos_);
    if (rest.starts_with(kColonMarker)) return true;
    if (!rest.starts_with(kBareMarker) || rest.size() == kBareMarker.size()) return false;
    const char next = rest[kBareMarker.size()];
    return next != ':' && !IsSpace(next);
  }

  void ListStep() {
    const char c = text_[pos_];
    if (c == ']') {
      ++pos_;
      Pop();
    } else if (c == ',') {
      ++pos_;
    } else if (c == '{' || c == '<') {
      ++pos_;
      stack_.push_back({stack_.back().element, false, nullptr});
    } else {
      SkipValue();
    }
  }

  void MessageStep() {
    const char c = text_[pos_];
    if (c == '}' || c == '>') {
      ++pos_;
      Pop();
      return;
    }
    if (c == '{' || c == '<') {  // a message without a name: malformed, keep the nesting
      ++pos_;
      stack_.push_back({nullptr, false, nullptr});
      return;
    }
    const std::string_view name = ReadName();
    if (name.empty()) {
      SkipValue();
      return;
    }
    const Descriptor* holder = stack_.back().type;
    if (MarkerFollows()) markers_.push_back({holder == nullptr ? "" : holder->full_name(), std::string(name)});
    const Descriptor* value_type = MessageTypeOf(holder, name);
    if (!SkipSpaceAndComments()) return;
    if (text_[pos_] == ':') {
      ++pos_;
      if (!SkipSpaceAndComments()) return;
    }
    const char v = text_[pos_];
    if (v == '{' || v == '<') {
      ++pos_;
      stack_.push_back({value_type, false, nullptr});
    } else if (v == '[') {
      ++pos_;
      stack_.push_back({nullptr, true, value_type});
    } else if (v == '"' || v == '\'' || !IsDelimiter(v)) {
      SkipValue();
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::vector<Frame> stack_;
  std::vector<Marker> markers_;
};

}  // namespace

std::vector<Marker> FindMarkers(std::string_view text, const Descriptor* top) { return Scanner(text, top).Run(); }

}  // namespace prototextdetection
