// Template construction and execution: pipelines are evaluated against the
// current value and printed through the escaper chosen at parse time; named
// templates run on the value handed to them.
#include "webutil/safehtml/template.h"

#include <atomic>

#include "core/component.h"
#include "core/format.h"
#include "webutil/safehtml/escape.h"
#include "webutil/safehtml/parse.h"

namespace safehtml {
namespace {

using internal::Escaper;
using internal::Node;
using internal::Operand;
using internal::Pipeline;

// Calls of named templates nest at most this deep (a template calling itself).
constexpr int kMaxCallDepth = 1000;

// Returns null when no definition has the name. The pointer leads into root and lasts as long as
// it does.
const Node* findDefine(const Node& root, std::string_view name) {
  for (const Node& d : root.defines) {
    if (d.text == name) return &d;
  }
  return nullptr;
}

// Walks the node tree for one execution and appends to out_ as it goes. The current value, dot, is
// passed down as an argument, so a range or a call can change it for its body without having to
// restore it. The members refer to the caller's objects, so an Executor must not outlive them.
class Executor {
 public:
  Executor(const std::string& name, const FuncMap& funcs, const Node& root, std::string& out)
      : name_(name), funcs_(funcs), root_(root), out_(out) {}

  // The first error ends the walk and is handed up through each level. Text already appended to
  // out_ isn't taken back.
  core::Error Run(const Node& node, const Value& dot) {
    switch (node.kind) {
      case Node::Kind::kList:
        for (const Node& child : node.children) {
          if (core::Error err = Run(child, dot)) return err;
        }
        return {};
      case Node::Kind::kText:
        out_ += node.text;
        return {};
      case Node::Kind::kAction: {
        core::Result<Value> v = evaluate(node, dot);
        if (!v.ok()) return v.error();
        print(node.escaper, *v);
        return {};
      }
      case Node::Kind::kRange:
        return range(node, dot);
      case Node::Kind::kIf:
        return conditional(node, dot);
      case Node::Kind::kTemplate:
        return call(node, dot);
    }
    return {};
  }

 private:
  core::Error fail(const Node& node, std::string_view message) const {
    return core::Errorf("template: %s:%d: executing %q: %s", name_, node.line, node.pipeline.source, message);
  }

  core::Error range(const Node& node, const Value& dot) {
    core::Result<Value> v = evaluate(node, dot);
    if (!v.ok()) return v.error();
    // Nil counts as an empty list and prints nothing, while another value that isn't a list, such
    // as a text, is an error.
    if (v->IsNil()) return {};
    const List* list = v->AsList();
    if (list == nullptr) return fail(node, core::Sprintf("range can't iterate over %s", v->Text()));
    for (const Value& item : *list) {
      // The children are run one by one, because Run(node) would evaluate the range again. Each
      // item becomes dot, so fields of the outer value can't be reached from the body.
      for (const Node& child : node.children) {
        if (core::Error err = Run(child, item)) return err;
      }
    }
    return {};
  }

  // The body runs when the value is true: not nil, not empty, not 0, not false.
  core::Error conditional(const Node& node, const Value& dot) {
    core::Result<Value> v = evaluate(node, dot);
    if (!v.ok()) return v.error();
    if (!v->Truth()) return {};
    // Unlike range, the body keeps the outer dot: {{if .One}}{{.Text}}{{end}} reads both fields
    // from the same record.
    for (const Node& child : node.children) {
      if (core::Error err = Run(child, dot)) return err;
    }
    return {};
  }

  core::Error call(const Node& node, const Value& dot) {
    Value v;
    if (!node.pipeline.operands.empty()) {
      core::Result<Value> got = evaluate(node, dot);
      if (!got.ok()) return got.error();
      v = std::move(*got);
    }
    // Only calls of named templates count, not ranges or conditionals. depth_ is 0 for the first
    // call, so 1000 may be open at once and the next one fails, which bounds the recursion of a
    // template that calls itself.
    if (depth_ >= kMaxCallDepth) return fail(node, "exceeded maximum template depth");
    ++depth_;
    // The definition exists because Parser::Run rejects calls of unknown names. Its body sees v as
    // dot and nothing of the caller's value.
    core::Error err = Run(*findDefine(root_, node.text), v);
    --depth_;
    return err;
  }

  // Follows the fields one by one through nested records. In .X.Y with X a text, X is found, but
  // the text is no record, so the error names Y. A field missing from a record is an error too,
  // not nil.
  core::Result<Value> operand(const Node& node, const Operand& op, const Value& dot) const {
    if (op.literal) return Value(op.text);
    const Value* v = &dot;
    for (const std::string& field : op.fields) {
      const Record* record = v->AsRecord();
      // The iterator is left unset when there is no record. The null test on the next line comes
      // first, so it is then never compared.
      auto it = record ? record->find(field) : Record::const_iterator();
      if (record == nullptr || it == record->end()) return fail(node, core::Sprintf("can't evaluate field %s", field));
      v = &it->second;
    }
    return *v;
  }

  core::Result<Value> evaluate(const Node& node, const Value& dot) const {
    const Pipeline& p = node.pipeline;
    std::vector<Value> args;
    for (const Operand& op : p.operands) {
      core::Result<Value> v = operand(node, op, dot);
      if (!v.ok()) return v.error();
      args.push_back(std::move(*v));
    }
    // parsePipeline guarantees one operand when there is no function, so front() has something to
    // return.
    if (p.function.empty()) return args.front();
    // The name was checked at parse time against the same map that Template now holds, so find()
    // succeeds.
    core::Result<Value> result = funcs_.find(p.function)->second(args);
    if (!result.ok()) return fail(node, core::Sprintf("error calling %s: %v", p.function, result.error()));
    return result;
  }

  void print(Escaper escaper, const Value& v) {
    const std::string text = v.Text();
    switch (escaper) {
      case Escaper::kHtmlText:
        // Element text is the one place where an HTML value goes out unescaped. In an attribute
        // its markup is escaped like other text, since a quote in it could end the value.
        if (v.AsHTML() != nullptr) out_ += text;
        else internal::EscapeHtml(out_, text);
        break;
      case Escaper::kAttrValue: internal::EscapeHtml(out_, text); break;
      case Escaper::kUrlStart: internal::EscapeUrlStart(out_, text); break;
      case Escaper::kUrlNormal: internal::EscapeUrlNormal(out_, text); break;
      case Escaper::kUrlPart: internal::EscapeUrlPart(out_, text); break;
      // The parser rejects an action without an escaper, so none is printed this way.
      case Escaper::kNone: break;
    }
  }

  const std::string& name_;
  const FuncMap& funcs_;
  const Node& root_;
  std::string& out_;
  int depth_ = 0;
};

}  // namespace

// Public because std::make_shared, which Parse uses, can't call a private constructor.
Template::Template(std::string name, FuncMap funcs, std::shared_ptr<const internal::Node> root)
    : name_(std::move(name)), funcs_(std::move(funcs)), root_(std::move(root)) {}

namespace {
// Atomic so that parallel Parse calls don't lose counts. Relaxed order is enough, as no other data
// is published through it.
std::atomic<int> templatesParsed{0};
}  // namespace

int internal::ParseCount() { return templatesParsed.load(std::memory_order_relaxed); }

core::Result<std::shared_ptr<const Template>> Template::Parse(std::string name, std::string_view text, FuncMap funcs) {
  // Counted before parsing, so failed attempts are included.
  templatesParsed.fetch_add(1, std::memory_order_relaxed);
  // Parsing has to come before the moves below, because the parser reads name and funcs in place.
  core::Result<Node> root = internal::parseTemplate(name, text, funcs);
  if (!root.ok()) return root.error();
  return std::make_shared<const Template>(std::move(name), std::move(funcs),
                                          std::make_shared<const Node>(std::move(*root)));
}

core::Error Template::Execute(std::string& out, const Value& data) const {
  // A new Executor for each run starts the call depth at 0 and leaves the template itself
  // unchanged.
  return Executor(name_, funcs_, *root_, out).Run(*root_, data);
}

core::Error Template::ExecuteTemplate(std::string& out, std::string_view name, const Value& data) const {
  const Node* define = findDefine(*root_, name);
  if (define == nullptr) return core::Errorf("template: no template %q associated with template %q", name, name_);
  // The whole root is still passed, so the definition can call the templates defined beside it.
  return Executor(name_, funcs_, *root_, out).Run(*define, data);
}

void InitSafehtml() {
  PRENDIX_COMPONENT_INIT("webutil/safehtml") {};
}

}  // namespace safehtml
