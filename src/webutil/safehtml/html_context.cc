// A small HTML tokenizer: enough states to know, at every action, whether it
// prints into text, a quoted attribute value, or somewhere no action may print.
#include "webutil/safehtml/html_context.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace safehtml::internal {
namespace {

// Entries must be lower case, because the tokenizer lowers attribute names before they are looked
// up here.
constexpr std::array<std::string_view, 16> kUrlAttrs = {
    "action", "archive", "background", "cite", "classid", "codebase", "data", "formaction",
    "href",   "icon",    "longdesc",   "manifest", "poster", "profile", "src", "usemap"};
// The content of these elements is not scanned for tags; only the element's own end tag leads out
// of it.
constexpr std::array<std::string_view, 4> kRawTextElements = {"script", "style", "textarea", "title"};

bool isHTMLSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f'; }
bool isLetter(char ch) { return std::isalpha(static_cast<unsigned char>(ch)) != 0; }
char lower(char ch) { return static_cast<char>(std::tolower(static_cast<unsigned char>(ch))); }

// The prefix must already be lower case, since only the text is lowered. at must not exceed the
// text's size, or the unsigned subtraction would wrap.
bool startsWithNoCase(std::string_view text, size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[at + i]) != prefix[i]) return false;
  }
  return true;
}

AttrKind kindOf(std::string_view name) {
  // The prefix test covers the event handlers, such as onclick, without listing them. Values of
  // this kind get no escaper, so an action in them is refused even inside quotes.
  if (name.starts_with("on") || name == "style" || name == "srcdoc") return AttrKind::kUnsafe;
  if (std::find(kUrlAttrs.begin(), kUrlAttrs.end(), name) != kUrlAttrs.end()) return AttrKind::kUrl;
  return AttrKind::kPlain;
}

// Back between attributes: nothing of the last attribute is kept, so equal
// places compare equal.
Context leaveAttr(Context c) {
  c.state = State::kTag;
  c.attr.clear();
  c.attrKind = AttrKind::kPlain;
  c.quote = 0;
  c.valueEmpty = true;
  c.urlQuery = false;
  return c;
}

// '>' closes a tag: a start tag of a raw-text element opens its content.
Context closeTag(Context c) {
  // Decided before endTag is cleared below: "</script>" must lead back to text, not open script
  // content again.
  const bool raw = !c.endTag && std::find(kRawTextElements.begin(), kRawTextElements.end(), c.tag) != kRawTextElements.end();
  c = leaveAttr(c);
  c.state = raw ? State::kRawText : State::kText;
  // The name is kept for raw text, because Advance needs it to recognise the end tag and
  // EscaperFor to tell title and textarea from script and style.
  if (!raw) c.tag.clear();
  c.endTag = false;
  return c;
}

Context startAttr(Context c, char ch) {
  c.state = State::kAttrName;
  // assign replaces whatever name the previous attribute left behind.
  c.attr.assign(1, lower(ch));
  return c;
}

Context startValue(Context c, char quote) {
  c.state = State::kAttrValue;
  // The attribute's name is complete once its value begins, so it can be classified here, once per
  // value.
  c.attrKind = kindOf(c.attr);
  c.quote = quote;
  c.valueEmpty = true;
  c.urlQuery = false;
  return c;
}

}  // namespace

std::string Context::Describe() const {
  switch (state) {
    case State::kText: return "text";
    case State::kRawText: return "<" + tag + "> content";
    case State::kComment: return "a comment";
    case State::kDeclaration: return "a declaration";
    // quote is 0 for an unquoted value, which gets the same wording as the place just before a
    // value.
    case State::kAttrValue: return quote ? "the value of attribute " + attr : "an unquoted attribute value";
    case State::kBeforeValue: return "an unquoted attribute value";
    // Covers the tag name, the space between attributes and the attribute names.
    default: return "a tag";
  }
}

// Takes the context in which the previous text ended and returns the one after this text, so a
// template's pieces can be fed in turn with AfterAction applied between them.
Context Advance(Context c, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    switch (c.state) {
      case State::kText:
        if (ch != '<') break;
        // Tested before the shorter "<!", which also matches the start of a comment.
        if (text.substr(i).starts_with("<!--")) {
          c.state = State::kComment;
          // Together with the loop's own increment this steps over all four characters of the
          // opener.
          i += 3;
        } else if (text.substr(i).starts_with("<!")) {
          c.state = State::kDeclaration;
        } else if (text.substr(i).starts_with("</") && i + 2 < text.size() && isLetter(text[i + 2])) {
          c.state = State::kTagName;
          c.endTag = true;
          c.tag.clear();
          // Skips the slash, which the tag-name state would otherwise take as the end of an empty
          // name.
          ++i;
        } else if (i + 1 < text.size() && isLetter(text[i + 1])) {
          // A "<" followed by anything else, as in "a < b", stays plain text.
          c.state = State::kTagName;
          c.endTag = false;
          c.tag.clear();
        }
        break;
      case State::kTagName:
        if (ch == '>') {
          c = closeTag(c);
        } else if (isHTMLSpace(ch) || ch == '/') {
          // A slash ends the name as a space does, so "<br/>" yields the tag "br".
          c.state = State::kTag;
        } else {
          c.tag.push_back(lower(ch));
        }
        break;
      case State::kTag:
        if (ch == '>') c = closeTag(c);
        else if (!isHTMLSpace(ch) && ch != '/') c = startAttr(c, ch);
        break;
      case State::kAttrName:
        if (ch == '=') c.state = State::kBeforeValue;
        else if (ch == '>') c = closeTag(c);
        else if (isHTMLSpace(ch)) c.state = State::kAfterAttrName;
        else if (ch == '/') c = leaveAttr(c);
        else c.attr.push_back(lower(ch));
        break;
      case State::kAfterAttrName:
        if (ch == '=') c.state = State::kBeforeValue;
        else if (ch == '>') c = closeTag(c);
        else if (!isHTMLSpace(ch) && ch != '/') c = startAttr(c, ch);
        break;
      case State::kBeforeValue:
        if (ch == '"' || ch == '\'') {
          c = startValue(c, ch);
        } else if (ch == '>') {
          // A tag may end right after the equals sign, as in "<a href=>"; no value is started
          // then.
          c = closeTag(c);
        } else if (!isHTMLSpace(ch)) {
          c = startValue(c, 0);
          // This character already belongs to the value, so the empty mark set by startValue has
          // to be undone.
          c.valueEmpty = false;
        }
        break;
      case State::kAttrValue:
        // Only the quote that opened the value closes it: the apostrophe in title="it's" is data.
        if ((c.quote != 0 && ch == c.quote) || (c.quote == 0 && isHTMLSpace(ch))) {
          c = leaveAttr(c);
        } else if (c.quote == 0 && ch == '>') {
          c = closeTag(c);
        } else {
          c.valueEmpty = false;
          // Stays set until the value ends, so after the literal /s?q= an action is escaped as a
          // query part, while after /s/ it is treated as a piece of the path.
          if (ch == '?' || ch == '#') c.urlQuery = true;
        }
        break;
      case State::kRawText:
        // Other markup in raw text is ignored: "<b>" inside a script changes nothing.
        if (ch == '<' && startsWithNoCase(text, i, "</" + c.tag)) {
          c.state = State::kTagName;
          c.endTag = true;
          // Skips the slash and the name, which c.tag already holds. For "</title>" at position 0,
          // i becomes 6 and the loop moves it to 7, the closing bracket.
          i += 1 + c.tag.size();
        }
        break;
      case State::kComment:
        if (text.substr(i).starts_with("-->")) {
          c.state = State::kText;
          // With the loop's increment, scanning resumes after the closing bracket.
          i += 2;
        }
        break;
      case State::kDeclaration:
        if (ch == '>') c.state = State::kText;
        break;
    }
  }
  return c;
}

Escaper EscaperFor(const Context& c) {
  if (c.state == State::kText) return Escaper::kHtmlText;
  // Browsers decode character references in title and textarea, so HTML escaping works there. In
  // script and style they do not, so those fall through to kNone.
  if (c.state == State::kRawText && (c.tag == "title" || c.tag == "textarea")) return Escaper::kHtmlText;
  // Without quotes a printed space would end the value and start a new attribute, so an unquoted
  // position gets no escaper.
  if (c.state != State::kAttrValue || c.quote == 0) return Escaper::kNone;
  switch (c.attrKind) {
    case AttrKind::kPlain: return Escaper::kAttrValue;
    case AttrKind::kUrl:
      // Only what is printed at the very start of a URL can choose its scheme, so that position
      // gets the escaper that checks it.
      if (c.valueEmpty) return Escaper::kUrlStart;
      return c.urlQuery ? Escaper::kUrlPart : Escaper::kUrlNormal;
    case AttrKind::kUnsafe: return Escaper::kNone;
  }
  return Escaper::kNone;
}

Context AfterAction(Context c) {
  // An action counts as value content whatever it prints. In href="{a}{b}", with two actions a and
  // b, a gets kUrlStart and b gets kUrlNormal.
  if (c.state == State::kAttrValue) c.valueEmpty = false;
  return c;
}

}  // namespace safehtml::internal
