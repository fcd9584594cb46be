// The template parser: splits text and actions, parses pipelines, nests range
// and if bodies and named templates, and tracks the HTML context through the literal
// text.
#include "webutil/safehtml/parse.h"

#include <algorithm>
#include <cctype>

#include "core/format.h"

namespace safehtml::internal {
namespace {

// The first "}}" after an opening "{{" ends the action, even between quotes, so a quoted operand
// can't hold one.
constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

bool isTemplateSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isTemplateSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isTemplateSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The cast is needed because isalnum is undefined for the negative values that a plain char may
// take with non-ASCII bytes.
bool isIdentifierChar(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; }

// True when body is the keyword alone or followed by white space.
bool startsWithKeyword(std::string_view body, std::string_view keyword) {
  // The size test comes first, so the index is read only when a character follows the keyword.
  // "range .X" matches "range", while "ranges" doesn't and is read as a function name.
  return body.starts_with(keyword) && (body.size() == keyword.size() || isTemplateSpace(body[keyword.size()]));
}

// A single forward pass over text_: pos_, line_ and depth_ are shared by the recursive parseList
// calls, so a nested body picks up where its opening action ended. The HTML context is passed as
// an argument instead, because a body's end must be compared with its start. One Parser serves one
// Run().
class Parser {
 public:
  Parser(std::string_view name, std::string_view text, const FuncMap& funcs)
      : name_(name), text_(text), funcs_(funcs) {}

  core::Result<Node> Run() {
    Node root;
    Context context;
    if (core::Error err = parseList(root, context, /*inBlock=*/false)) return err;
    root.defines = std::move(defines_);
    // Calls are checked after the whole text is read, so a template may be called before its
    // definition, or from inside its own body. Executor::call relies on this check when it
    // dereferences the definition it finds.
    for (const auto& [name, line] : calls_) {
      auto defined = [&name](const Node& d) { return d.text == name; };
      if (std::none_of(root.defines.begin(), root.defines.end(), defined)) {
        line_ = line;
        return fail(core::Sprintf("no such template %q", name));
      }
    }
    return root;
  }

 private:
  core::Error fail(std::string_view message) const {
    return core::Errorf("template: %s:%d: %s", name_, line_, message);
  }

  // Parses nodes into `list` until the end of the text or, inside a range or a
  // definition, its {{end}}.
  core::Error parseList(Node& list, Context& context, bool inBlock) {
    while (pos_ < text_.size()) {
      const size_t open = text_.find(kOpen, pos_);
      // Without another "{{" the count is npos, and substr takes the rest of the text.
      const std::string_view literal = text_.substr(pos_, open == std::string_view::npos ? open : open - pos_);
      if (!literal.empty()) {
        Node text;
        text.kind = Node::Kind::kText;
        text.line = line_;
        text.text = std::string(literal);
        // The context runs on from one literal to the next, with parseAction updating it between
        // them. In <a href="/find?q={{.}}"> the literal before the action decides how its value is
        // escaped.
        context = Advance(context, literal);
        list.children.push_back(std::move(text));
        line_ += static_cast<int>(std::count(literal.begin(), literal.end(), '\n'));
      }
      if (open == std::string_view::npos) break;
      const size_t close = text_.find(kClose, open + kOpen.size());
      if (close == std::string_view::npos) return fail("unclosed action");
      const std::string_view action = text_.substr(open + kOpen.size(), close - open - kOpen.size());
      pos_ = close + kClose.size();
      // The node keeps the line on which its "{{" stands. line_ moves on at once, past any line
      // breaks inside the action, so that the following text is counted from the right place.
      const int actionLine = line_;
      line_ += static_cast<int>(std::count(action.begin(), action.end(), '\n'));
      const std::string_view body = trim(action);
      if (body == "end") {
        // The block's own parseList call consumes its {{end}}, so one that reaches the top level
        // closes nothing.
        if (!inBlock) return fail("unexpected {{end}}");
        return {};
      }
      if (core::Error err = parseAction(list, context, body, actionLine)) return err;
    }
    if (inBlock) return fail("unexpected EOF");
    return {};
  }

  // The quoted name at the front of rest.
  core::Result<std::string> parseName(std::string_view& rest, std::string_view keyword) {
    rest = trim(rest);
    // Besides giving the clearer message, this test meets parseOperand's need for a non-empty rest
    // and makes sure that it takes the quoted branch. The name is cut from the caller's rest,
    // which then holds whatever follows it.
    if (rest.empty() || rest[0] != '"') return fail(core::Sprintf("missing name in {{%s}}", keyword));
    core::Result<Operand> name = parseOperand(rest);
    if (!name.ok()) return name.error();
    return name->text;
  }

  // {{define "name"}}...{{end}}: at the top level only; the body starts and
  // ends in element text.
  core::Error parseDefine(std::string_view rest, int actionLine) {
    if (depth_ > 0) return fail("{{define}} inside another block");
    core::Result<std::string> name = parseName(rest, "define");
    if (!name.ok()) return name.error();
    if (!trim(rest).empty()) return fail(core::Sprintf("unexpected %q in {{define}}", trim(rest)));
    // Checking before the body is parsed is enough: definitions can't nest, so the body can't add
    // a name. It also keeps names unique for findDefine.
    for (const Node& d : defines_) {
      if (d.text == *name) return fail(core::Sprintf("multiple definition of template %q", *name));
    }
    Node body;
    body.line = actionLine;
    body.text = *name;
    // The body starts from a fresh text context, whatever surrounds the definition. The
    // surrounding list and its context stay untouched, since a definition prints nothing where it
    // stands.
    Context inBody;
    ++depth_;
    core::Error err = parseList(body, inBody, /*inBlock=*/true);
    --depth_;
    if (err) return err;
    if (!(inBody == Context())) {
      return fail(core::Sprintf("{{define %q}} body ends in %s but starts in text", *name, inBody.Describe()));
    }
    defines_.push_back(std::move(body));
    return {};
  }

  // {{template "name" pipeline}}: only where element text may stand.
  core::Error parseTemplateCall(Node& list, const Context& context, std::string_view rest, int actionLine) {
    // The context is const here and needs no update after the call: a definition's body has to
    // start and end in element text, so the caller's literal text goes on as before.
    if (EscaperFor(context) != Escaper::kHtmlText) {
      return fail(core::Sprintf("{{template}} stands in %s, where only element text may be", context.Describe()));
    }
    core::Result<std::string> name = parseName(rest, "template");
    if (!name.ok()) return name.error();
    Node node;
    node.kind = Node::Kind::kTemplate;
    node.line = actionLine;
    node.text = *name;
    if (!trim(rest).empty()) {
      core::Result<Pipeline> pipeline = parsePipeline(trim(rest));
      if (!pipeline.ok()) return pipeline.error();
      node.pipeline = std::move(*pipeline);
    }
    calls_.emplace_back(*name, actionLine);
    list.children.push_back(std::move(node));
    return {};
  }

  // Keywords are tried before function names, so a function called "if", "range", "define" or
  // "template" can't be reached from a template. {{end}} never arrives here, as parseList handles
  // it. On success a definition goes to defines_, and the other kinds are appended to list.
  core::Error parseAction(Node& list, Context& context, std::string_view body, int actionLine) {
    if (startsWithKeyword(body, "define")) return parseDefine(body.substr(6), actionLine);
    if (startsWithKeyword(body, "template")) return parseTemplateCall(list, context, body.substr(8), actionLine);
    const bool isRange = startsWithKeyword(body, "range");
    const bool isIf = startsWithKeyword(body, "if");
    Node node;
    node.kind = isRange ? Node::Kind::kRange : isIf ? Node::Kind::kIf : Node::Kind::kAction;
    node.line = actionLine;
    core::Result<Pipeline> pipeline =
        parsePipeline(isRange ? trim(body.substr(5)) : isIf ? trim(body.substr(2)) : body);
    if (!pipeline.ok()) return pipeline.error();
    node.pipeline = std::move(*pipeline);
    if (isRange || isIf) {
      // The body may be left out: it must end in the context it starts in.
      Context inBody = context;
      // A raised depth_ makes parseDefine refuse a definition inside this body.
      ++depth_;
      core::Error err = parseList(node, inBody, /*inBlock=*/true);
      --depth_;
      if (err) return err;
      // The whole context is compared, not just the state. {{range .}}{{.}}{{end}} filling an
      // empty href fails although both ends are described alike, because the value is no longer at
      // its start after the first pass.
      if (!(inBody == context)) {
        return fail(core::Sprintf("{{%s}} body ends in %s but starts in %s", isRange ? "range" : "if",
                                  inBody.Describe(), context.Describe()));
      }
    } else {
      // The escaper must be read before AfterAction changes the context, since a URL value treats
      // an action at its start differently from a later one.
      node.escaper = EscaperFor(context);
      if (node.escaper == Escaper::kNone) {
        return fail(core::Sprintf("{{%s}} stands in %s, where no value may be printed", node.pipeline.source,
                                  context.Describe()));
      }
      context = AfterAction(context);
    }
    list.children.push_back(std::move(node));
    return {};
  }

  // Splits the source at white space into an optional leading function name and its operands.
  // 'join .Entries "&" .Empty' gives the function join with three operands, and ".A" gives no
  // function and one operand. A name is looked for in first place alone, so in "f g" the g is
  // rejected as an operand.
  core::Result<Pipeline> parsePipeline(std::string_view source) {
    Pipeline p;
    p.source = std::string(source);
    std::string_view rest = source;
    bool first = true;
    while (!(rest = trim(rest)).empty()) {
      if (first && isIdentifierChar(rest[0]) && !std::isdigit(static_cast<unsigned char>(rest[0]))) {
        size_t n = 0;
        while (n < rest.size() && isIdentifierChar(rest[n])) ++n;
        p.function = std::string(rest.substr(0, n));
        // Executor::evaluate looks the function up without testing the result, so an unknown name
        // has to be stopped here.
        if (funcs_.find(p.function) == funcs_.end()) return fail(core::Sprintf("function %q not defined", p.function));
        rest.remove_prefix(n);
      } else {
        core::Result<Operand> operand = parseOperand(rest);
        if (!operand.ok()) return operand.error();
        p.operands.push_back(std::move(*operand));
      }
      first = false;
    }
    // Without a function there must be exactly one operand, which evaluate returns as the value.
    if (p.function.empty() && p.operands.size() != 1) {
      return fail(p.operands.empty() ? "missing value for command" : "too many operands without a function");
    }
    return p;
  }

  // Reads one operand from the front of rest.
  core::Result<Operand> parseOperand(std::string_view& rest) {
    Operand op;
    if (rest[0] == '"') {
      // There are no escapes: the text ends at the next quote, and a backslash is an ordinary
      // character.
      const size_t end = rest.find('"', 1);
      if (end == std::string_view::npos) return fail("unterminated quoted text");
      op.literal = true;
      op.text = std::string(rest.substr(1, end - 1));
      rest.remove_prefix(end + 1);
      return op;
    }
    if (rest[0] != '.') return fail(core::Sprintf("unexpected %q in operand", rest.substr(0, 1)));
    rest.remove_prefix(1);
    // For ".A.B" the leading dot is gone, then A is read, its dot dropped, and B read, giving the
    // fields A and B. A lone "." skips the loop and leaves fields empty, which stands for the
    // current value.
    while (!rest.empty() && !isTemplateSpace(rest[0])) {
      size_t n = 0;
      while (n < rest.size() && isIdentifierChar(rest[n])) ++n;
      if (n == 0) return fail(core::Sprintf("unexpected %q in operand", rest.substr(0, 1)));
      op.fields.emplace_back(rest.substr(0, n));
      rest.remove_prefix(n);
      if (!rest.empty() && rest[0] == '.') rest.remove_prefix(1);
      else break;
    }
    return op;
  }

  // The views and the reference belong to the caller and must outlive Run(). The nodes copy their
  // text into strings, so the finished tree doesn't point into text_.
  std::string_view name_;
  std::string_view text_;
  const FuncMap& funcs_;
  size_t pos_ = 0;
  int line_ = 1;
  int depth_ = 0;  // of range bodies and definitions around the position
  std::vector<Node> defines_;
  std::vector<std::pair<std::string, int>> calls_;  // called names with their lines
};

}  // namespace

core::Result<Node> parseTemplate(std::string_view name, std::string_view text, const FuncMap& funcs) {
  return Parser(name, text, funcs).Run();
}

}  // namespace safehtml::internal
