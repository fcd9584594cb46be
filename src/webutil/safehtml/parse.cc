// The template parser: splits text and actions, parses pipelines, nests range
// bodies and tracks the HTML context through the literal text.
#include "webutil/safehtml/parse.h"

#include <algorithm>
#include <cctype>

#include "core/format.h"

namespace safehtml::internal {
namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

bool isSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isIdentifierChar(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; }

class Parser {
 public:
  Parser(std::string_view name, std::string_view text, const FuncMap& funcs)
      : name_(name), text_(text), funcs_(funcs) {}

  core::Result<Node> Run() {
    Node root;
    Context context;
    if (core::Error err = parseList(root, context, /*inRange=*/false)) return err;
    return root;
  }

 private:
  core::Error fail(std::string_view message) const {
    return core::Errorf("template: %s:%d: %s", name_, line_, message);
  }

  // Parses nodes into `list` until the end of the text or, inside a range, its
  // {{end}}.
  core::Error parseList(Node& list, Context& context, bool inRange) {
    while (pos_ < text_.size()) {
      const size_t open = text_.find(kOpen, pos_);
      const std::string_view literal = text_.substr(pos_, open == std::string_view::npos ? open : open - pos_);
      if (!literal.empty()) {
        Node text;
        text.kind = Node::Kind::kText;
        text.line = line_;
        text.text = std::string(literal);
        context = Advance(context, literal);
        list.children.push_back(std::move(text));
        line_ += static_cast<int>(std::count(literal.begin(), literal.end(), '\n'));
      }
      if (open == std::string_view::npos) break;
      const size_t close = text_.find(kClose, open + kOpen.size());
      if (close == std::string_view::npos) return fail("unclosed action");
      const std::string_view action = text_.substr(open + kOpen.size(), close - open - kOpen.size());
      pos_ = close + kClose.size();
      const int actionLine = line_;
      line_ += static_cast<int>(std::count(action.begin(), action.end(), '\n'));
      const std::string_view body = trim(action);
      if (body == "end") {
        if (!inRange) return fail("unexpected {{end}}");
        return {};
      }
      if (core::Error err = parseAction(list, context, body, actionLine)) return err;
    }
    if (inRange) return fail("unexpected EOF");
    return {};
  }

  core::Error parseAction(Node& list, Context& context, std::string_view body, int actionLine) {
    const bool isRange = body.starts_with("range") && (body.size() == 5 || isSpace(body[5]));
    Node node;
    node.kind = isRange ? Node::Kind::kRange : Node::Kind::kAction;
    node.line = actionLine;
    core::Result<Pipeline> pipeline = parsePipeline(isRange ? trim(body.substr(5)) : body);
    if (!pipeline.ok()) return pipeline.error();
    node.pipeline = std::move(*pipeline);
    if (isRange) {
      Context inBody = context;
      if (core::Error err = parseList(node, inBody, /*inRange=*/true)) return err;
      if (!(inBody == context)) {
        return fail(core::Sprintf("{{range}} body ends in %s but starts in %s", inBody.Describe(), context.Describe()));
      }
    } else {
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
        if (funcs_.find(p.function) == funcs_.end()) return fail(core::Sprintf("function %q not defined", p.function));
        rest.remove_prefix(n);
      } else {
        core::Result<Operand> operand = parseOperand(rest);
        if (!operand.ok()) return operand.error();
        p.operands.push_back(std::move(*operand));
      }
      first = false;
    }
    if (p.function.empty() && p.operands.size() != 1) {
      return fail(p.operands.empty() ? "missing value for command" : "too many operands without a function");
    }
    return p;
  }

  // Reads one operand from the front of rest.
  core::Result<Operand> parseOperand(std::string_view& rest) {
    Operand op;
    if (rest[0] == '"') {
      const size_t end = rest.find('"', 1);
      if (end == std::string_view::npos) return fail("unterminated quoted text");
      op.literal = true;
      op.text = std::string(rest.substr(1, end - 1));
      rest.remove_prefix(end + 1);
      return op;
    }
    if (rest[0] != '.') return fail(core::Sprintf("unexpected %q in operand", rest.substr(0, 1)));
    rest.remove_prefix(1);
    while (!rest.empty() && !isSpace(rest[0])) {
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

  std::string_view name_;
  std::string_view text_;
  const FuncMap& funcs_;
  size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

core::Result<Node> parseTemplate(std::string_view name, std::string_view text, const FuncMap& funcs) {
  return Parser(name, text, funcs).Run();
}

}  // namespace safehtml::internal
