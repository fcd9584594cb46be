// Where in an HTML document a position lies, tracked across the literal text
// of a template so that each action is escaped for its place: element text,
// or the value of a quoted attribute (plain or URL). Every other place (inside
// a tag, script, style, comments, unquoted or event-handler attributes) takes
// no action.
#pragma once

#include <string>
#include <string_view>

namespace safehtml::internal {

enum class State {
  kText,           // element content
  kTagName,        // reading a tag's name
  kTag,            // inside a tag, between attributes
  kAttrName,       // reading an attribute's name
  kAfterAttrName,  // after an attribute name, before "=" or the next one
  kBeforeValue,    // after "=", before the value
  kAttrValue,      // inside an attribute value
  kRawText,        // content of script, style, title or textarea
  kComment,        // inside <!-- -->
  kDeclaration,    // inside <! ... > (a doctype)
};

enum class AttrKind { kPlain, kUrl, kUnsafe };

struct Context {
  State state = State::kText;
  std::string tag;          // lower-case name of the tag being read or the raw-text element
  bool endTag = false;      // the tag being read is an end tag
  std::string attr;         // lower-case name of the attribute being read
  AttrKind attrKind = AttrKind::kPlain;
  char quote = 0;           // '"' or '\'' in a quoted value, 0 when unquoted
  bool valueEmpty = true;   // nothing has been written to the value yet
  bool urlQuery = false;    // a URL value's literal text has reached its query or fragment

  bool operator==(const Context&) const = default;
  // A short description for error texts.
  std::string Describe() const;
};

// The context after `text` when it starts in `c`.
Context Advance(Context c, std::string_view text);

// How an action in `c` is escaped. In a URL value an action at the start is
// filtered by scheme; one before the query (a host, a path) is normalised, so
// its ":" and "/" keep their meaning; one in the query or fragment is
// percent-encoded whole.
enum class Escaper { kNone, kHtmlText, kAttrValue, kUrlStart, kUrlNormal, kUrlPart };
Escaper EscaperFor(const Context& c);

// The context after an action that printed in `c`.
Context AfterAction(Context c);

}  // namespace safehtml::internal
