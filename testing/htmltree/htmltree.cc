// The reader: tags, attributes, texts, comments and the document type; the
// contents of style and script elements are kept as text.
#include "testing/htmltree/htmltree.h"

#include <array>
#include <cctype>

#include "core/ascii.h"
#include "core/format.h"

namespace htmltree {
namespace {

// Turns a page's text into a tree of nodes in one pass from left to right. The run loop adds the
// text before each '<' and then hands over to the branch for a comment, a declaration, an end tag
// or a start tag, which moves the shared position past what it read. A stack of open elements
// decides where new nodes go and which end tag may come next; the first error ends the run.
// Queries on the finished tree are depth-first walks or plain scans of one node.
constexpr std::array<std::string_view, 14> kVoidElements = {"area", "base", "br",   "col",   "embed",  "hr",    "img",
                                                           "input", "link", "meta", "param", "source", "track", "wbr"};

bool isVoid(std::string_view tag) {
  for (std::string_view v : kVoidElements) {
    if (v == tag) return true;
  }
  return false;
}

bool isRawText(std::string_view tag) { return tag == "style" || tag == "script"; }

bool isSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f'; }

bool isNameChar(char ch) {
  return !isSpace(ch) && ch != '>' && ch != '/' && ch != '=' && ch != '"' && ch != '\'' && ch != '<';
}

// Each continuation byte takes 6 bits and the lead byte the rest: 0x20AC gives E2 82 AC. The
// caller keeps cp at or below 0x10FFFF, so four bytes are enough.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Reader {
 public:
  explicit Reader(std::string_view html) : html_(html) {}

  core::Result<Node> Run() {
    Node root;
    root.tag = "#document";
    // Pointers into the tree, root first, innermost open element last. Only the last one gets new
    // children, and growing its vector moves just those children, which are closed and off the
    // stack, so the pointers kept here stay valid.
    std::vector<Node*> open = {&root};
    while (pos_ < html_.size()) {
      const size_t lt = html_.find('<', pos_);
      addText(*open.back(), html_.substr(pos_, lt == std::string_view::npos ? lt : lt - pos_));
      if (lt == std::string_view::npos) break;
      pos_ = lt;
      // Tested before "<!", which a comment also begins with: the declaration branch would stop at
      // a '>' inside the comment.
      if (html_.substr(pos_).starts_with("<!--")) {
        const size_t end = html_.find("-->", pos_ + 4);
        if (end == std::string_view::npos) return core::Errorf("unclosed comment at %d", pos_);
        pos_ = end + 3;
      } else if (html_.substr(pos_).starts_with("<!")) {
        const size_t end = html_.find('>', pos_);
        if (end == std::string_view::npos) return core::Errorf("unclosed declaration at %d", pos_);
        pos_ = end + 1;
      } else if (html_.substr(pos_).starts_with("</")) {
        if (core::Error err = endTag(open)) return err;
      } else {
        if (core::Error err = startTag(open)) return err;
      }
    }
    // The root is never popped, so a size of 1 means every element was closed.
    if (open.size() > 1) return core::Errorf("element <%s> is not closed", open.back()->tag);
    return root;
  }

 private:
  static void addText(Node& parent, std::string_view raw, bool decode = true) {
    if (raw.empty()) return;
    Node text;
    text.text = decode ? DecodeReferences(raw) : std::string(raw);
    parent.children.push_back(std::move(text));
  }

  std::string readName() {
    const size_t start = pos_;
    while (pos_ < html_.size() && isNameChar(html_[pos_])) ++pos_;
    return core::AsciiLower(html_.substr(start, pos_ - start));
  }

  void skipSpace() {
    while (pos_ < html_.size() && isSpace(html_[pos_])) ++pos_;
  }

  core::Error endTag(std::vector<Node*>& open) {
    pos_ += 2;
    const std::string name = readName();
    skipSpace();
    if (pos_ >= html_.size() || html_[pos_] != '>') return core::Errorf("bad end tag </%s>", name);
    ++pos_;
    // With only the root left there is nothing to close; the message then names #document.
    if (open.size() < 2 || open.back()->tag != name) {
      return core::Errorf("end tag </%s> does not close <%s>", name, open.back()->tag);
    }
    open.pop_back();
    return {};
  }

  core::Error startTag(std::vector<Node*>& open) {
    ++pos_;
    Node element;
    element.tag = readName();
    if (element.tag.empty()) return core::Errorf("bad start tag at %d", pos_);
    while (true) {
      skipSpace();
      if (pos_ >= html_.size()) return core::Errorf("unclosed tag <%s>", element.tag);
      if (html_[pos_] == '>') break;
      // Skips the slash alone, so both exits leave the position at '>'. The slash closes nothing:
      // a div written this way still needs its end tag.
      if (html_.substr(pos_).starts_with("/>")) {
        ++pos_;
        break;
      }
      std::string name = readName();
      // An '=', a quote, a '<' or a slash not followed by '>' yields no name; returning here also
      // keeps the loop from spinning in place.
      if (name.empty()) return core::Errorf("bad attribute in <%s>", element.tag);
      skipSpace();
      // Stays empty for an attribute without '=', which Attr then reports as an empty string, not
      // as nullopt.
      std::string value;
      if (pos_ < html_.size() && html_[pos_] == '=') {
        ++pos_;
        skipSpace();
        if (pos_ < html_.size() && (html_[pos_] == '"' || html_[pos_] == '\'')) {
          const char quote = html_[pos_];
          const size_t end = html_.find(quote, pos_ + 1);
          if (end == std::string_view::npos) return core::Errorf("unclosed attribute %s", name);
          value = DecodeReferences(html_.substr(pos_ + 1, end - pos_ - 1));
          pos_ = end + 1;
        } else {
          // An unquoted value ends only at a space or '>', so slashes belong to it, as in
          // href=/q?a=1.
          const size_t start = pos_;
          while (pos_ < html_.size() && !isSpace(html_[pos_]) && html_[pos_] != '>') ++pos_;
          value = DecodeReferences(html_.substr(start, pos_ - start));
        }
      }
      element.attrs.emplace_back(std::move(name), std::move(value));
    }
    ++pos_;  // '>'
    Node& parent = *open.back();
    parent.children.push_back(std::move(element));
    Node& added = parent.children.back();
    // Never put on the stack, so a void element takes no children and an end tag for it is
    // refused.
    if (isVoid(added.tag)) return {};
    if (isRawText(added.tag)) {
      // The content up to the end tag becomes one undecoded text, so a '<' or '&' in a script
      // starts nothing. The element is pushed and the position left at its "</", where endTag
      // expects to begin; endTag then pops it.
      const std::string close = "</" + added.tag;
      const size_t end = html_.find(close, pos_);
      if (end == std::string_view::npos) return core::Errorf("element <%s> is not closed", added.tag);
      addText(added, html_.substr(pos_, end - pos_), /*decode=*/false);
      pos_ = end;
      open.push_back(&added);
      return endTag(open);
    }
    open.push_back(&added);
    return {};
  }

  std::string_view html_;
  size_t pos_ = 0;
};

void collectText(const Node& node, std::string& out) {
  if (node.IsText()) out += node.text;
  for (const Node& child : node.children) collectText(child, out);
}

// Adds a match before its descendants, which gives document order; the start node itself is not
// tested. The pointers lead into the tree and hold only while it lives unchanged.
void collect(const Node& node, std::string_view tag, std::vector<const Node*>& out) {
  for (const Node& child : node.children) {
    if (child.tag == tag) out.push_back(&child);
    collect(child, tag, out);
  }
}

}  // namespace

std::optional<std::string> Node::Attr(std::string_view name) const {
  // The first of duplicate attributes wins; the reader keeps them all in page order.
  for (const auto& [key, value] : attrs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string Node::Text() const {
  std::string out;
  collectText(*this, out);
  return out;
}

std::vector<const Node*> Node::FindAll(std::string_view tag) const {
  std::vector<const Node*> out;
  collect(*this, tag, out);
  return out;
}

std::vector<const Node*> Node::Elements() const {
  std::vector<const Node*> out;
  for (const Node& child : children) {
    if (!child.IsText()) out.push_back(&child);
  }
  return out;
}

core::Result<Node> Parse(std::string_view html) { return Reader(html).Run(); }

std::string DecodeReferences(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"}};
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t amp = text.find('&', pos);
    const size_t semi = amp == std::string_view::npos ? amp : text.find(';', amp);
    if (semi == std::string_view::npos) break;
    out += text.substr(pos, amp - pos);
    const std::string_view name = text.substr(amp + 1, semi - amp - 1);
    if (name.find_first_of("& \t\n<") != std::string_view::npos) {
      out += '&';  // not a reference: the name would run into other text
      // Goes on right after this '&', so one inside the rejected name still gets its turn: in "& b
      // &amp;" the second is decoded.
      pos = amp + 1;
      continue;
    }
    bool decoded = false;
    if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      uint32_t cp = 0;
      // At most six digits keep cp far from overflow, but FFFFFF still exceeds the last code
      // point, hence the range check below.
      bool ok = !digits.empty() && digits.size() <= 6;
      for (char ch : digits) {
        if (hex ? !std::isxdigit(static_cast<unsigned char>(ch)) : !std::isdigit(static_cast<unsigned char>(ch))) ok = false;
        if (!ok) break;
        // For x3c: 3, then 3 * 16 + 12 = 60, which is '<'.
        cp = cp * (hex ? 16 : 10) +
             static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : (std::tolower(ch) - 'a' + 10));
      }
      if (ok && cp <= 0x10FFFF) {
        appendUtf8(out, cp);
        decoded = true;
      }
    } else {
      for (const auto& [n, chars] : kNamed) {
        if (n == name) {
          out += chars;
          decoded = true;
          break;
        }
      }
    }
    if (!decoded) out += text.substr(amp, semi - amp + 1);
    // Decoded output is not scanned again: "&amp;amp;" becomes "&amp;".
    pos = semi + 1;
  }
  out += text.substr(pos);
  return out;
}

}  // namespace htmltree
