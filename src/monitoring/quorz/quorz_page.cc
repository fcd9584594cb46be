// The /quorz page: its text and HTML formatters and the request steps.
#include <memory>
#include <optional>

#include <re2/re2.h>

#include "base/help/handler_table.h"
#include "core/format.h"
#include "monitoring/quorz/quorz.h"
#include "monitoring/quorz/registry.h"
#include "net/rpc/aclreg/label_acl.h"

namespace quorz {
namespace {

// Continues the head element that htmlFormatter::header opens, then opens the body and tt elements
// that footer closes. The span rules keep a documentation div hidden until the pointer is over its
// variable.
constexpr std::string_view kHtmlHead =
    "<link rel=\"shortcut icon\" href=\"/favicon.ico\">\n"
    "<style type=\"text/css\">\n"
    "span { position: relative; cursor: hand; }\n"
    "span b { text-decoration: none; color: #CC3300; }\n"
    "span div { display: none; z-index: 999; position: absolute; top: 2em; left: 80px; "
    "border: 1px solid #3333CC; padding: 1px; background-color: #CCCCFF; font-size: smaller; width: 400; }\n"
    "span:hover div { display: block; }\n"
    "body { padding-bottom: 100px; }\n"
    "</style>\n"
    "</head>\n<body>\n<tt>\n";

// & ' < > " as entities.
std::string escape(std::string_view text) {
  // Works in one pass over the input, so the ampersand of an inserted entity isn't escaped again:
  // a<b becomes a&lt;b. Bytes of multi-byte characters take the default case and pass through
  // unchanged.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// A listing calls header first, then entry or str for each line, then footer. Callers pass raw
// text; escaping is left to the implementation, because only the HTML form needs it.
class quorzFormatter {
 public:
  virtual ~quorzFormatter() = default;
  virtual void entry(help::Response& w, const std::string& name, const Var& variable) = 0;
  virtual void footer(help::Response& w) = 0;
  virtual void header(help::Response& w, const std::string& title) = 0;
  virtual void str(help::Response& w, const std::string& text) = 0;
};

class textFormatter final : public quorzFormatter {
 public:
  void entry(help::Response& w, const std::string& name, const Var& variable) override {
    w.body += core::Sprintf("%v %v\n", name, variable.String());
  }
  void footer(help::Response&) override {}
  void header(help::Response& w, const std::string&) override {
    w.headers["Content-Type"] = "text/plain; charset=utf-8";
  }
  void str(help::Response& w, const std::string& text) override { w.body += text + "\n"; }
};

class htmlFormatter final : public quorzFormatter {
 public:
  explicit htmlFormatter(bool includeDoc) : includeDoc_(includeDoc) {}
  void entry(help::Response& w, const std::string& name, const Var& variable) override {
    // Var and Documented are unrelated bases, so this is a cross-cast at run time; it gives null
    // for a variable that doesn't also derive from Documented.
    const auto* documented = dynamic_cast<const Documented*>(&variable);
    // An empty Doc() falls back to the plain form, which avoids an empty pop-up.
    if (includeDoc_ && documented != nullptr && !documented->Doc().empty()) {
      w.body += core::Sprintf("<span><b>%s</b><div>%s</div></span>&nbsp;%s<br>\n", escape(name),
                              escape(documented->Doc()), escape(variable.String()));
    } else {
      w.body += core::Sprintf("<b>%v</b> %v<br>\n", escape(name), escape(variable.String()));
    }
  }
  void footer(help::Response& w) override { w.body += "</tt>\n</body></html>\n"; }
  void header(help::Response& w, const std::string& title) override {
    w.headers["Content-Type"] = "text/html; charset=utf-8";
    w.body += core::Sprintf("<html><head><title>%s</title>\n", escape(title));
    w.body += kHtmlHead;
  }
  void str(help::Response& w, const std::string& text) override { w.body += escape(text) + "\n"; }

 private:
  bool includeDoc_;
};

std::unique_ptr<quorzFormatter> formatterFor(const std::string& output) {
  // The match is exact. Any other value, including none or an unknown one such as xml, selects
  // HTML without documentation.
  if (output == "text") return std::make_unique<textFormatter>();
  return std::make_unique<htmlFormatter>(output == "htmldoc");
}

// Step 8: show, list or change a flag. The change is made after CanChangeFlag
// (which takes flagMu itself) has answered.
void flagBranch(help::Response& w, const help::Request& request, const std::string& name,
                const std::optional<std::string>& value) {
  // The presence of a value makes this a change, so an empty value still counts as one.
  if (value) {
    // The access check and setFlag both return something that tests true on failure, whereas
    // CanChangeFlag returns true on permission. Both permission checks must come before setFlag.
    if (aclreg::LabelACL().CheckAccessHTTP(request, "admin")) {
      return errorReply(w, "Setting flag value is disallowed due to LabelACL.");
    }
    if (!CanChangeFlag(name, kQuorzPage)) return errorReply(w, "Setting flag value is disallowed.");
    if (setFlag(name, *value)) return errorReply(w, "(Command-line flag does not exist.)");
    w.body += core::Sprintf("%s set to %s", name, *value);
    return;
  }
  if (name.empty()) {
    w.body += flagListing();
    return;
  }
  // An empty optional means there is no such flag; a flag whose value is the empty string still
  // prints a blank line.
  const std::optional<std::string> current = flagValue(name);
  if (!current) return errorReply(w, core::Sprintf("Flag %s not found", name));
  w.body += *current + "\n";
}

// Step 10: the variables named by `var`.
void namedVars(help::Response& w, quorzFormatter& formatter, const Registry& r, const std::string& names) {
  formatter.header(w, "Variables: " + names);
  // A colon anywhere selects the list form, even with one name: with x equal to 1, the text output
  // for "x:" is "x 1", while "x" gives just "1".
  if (names.find(':') != std::string::npos) {
    size_t start = 0;
    // Equality is allowed because substr accepts a start equal to the size. For "x::" the pieces
    // are "x", "" and "", after which start is 4, past the size of 3, and the loop ends. Empty
    // pieces are skipped.
    while (start <= names.size()) {
      size_t end = names.find(':', start);
      if (end == std::string::npos) end = names.size();
      const std::string name = names.substr(start, end - start);
      start = end + 1;
      if (name.empty()) continue;
      const auto found = r.vars.find(name);
      if (found != r.vars.end()) {
        formatter.entry(w, name, *found->second);
      } else {
        formatter.str(w, core::Sprintf("%s (Variable not found)", name));
      }
    }
  } else if (const auto found = r.vars.find(names); found != r.vars.end()) {
    formatter.str(w, found->second->String());
  } else {
    w.body += "(Variable not found)\n";
  }
  formatter.footer(w);
}

}  // namespace

void Handler(help::Response& w, const help::Request& request) {
  // Runs before the registry lock is taken, and an unset hook tests false.
  if (const auto& hook = HandlerHook()) hook(request);
  const std::optional<std::string> value = request.FormValue("value");
  const std::optional<std::string> flagName = request.FormValue("flag");
  const std::string var = request.FormValue("var").value_or("");
  const std::string varregexp = request.FormValue("varregexp").value_or("");
  const std::unique_ptr<quorzFormatter> formatter = formatterFor(request.FormValue("output").value_or(""));
  // The default for replies that never reach a formatter's header, such as flag values and
  // listings; the HTML header overwrites it.
  w.headers["Content-Type"] = "text/plain; charset=utf-8";
  // An empty var or varregexp counts as absent, but flag counts whenever present, because "flag="
  // asks for the list of flags.
  const int selectors = (var.empty() ? 0 : 1) + (varregexp.empty() ? 0 : 1) + (flagName ? 1 : 0);

  Registry& r = registry();
  // Shared, so pages can be served together while Publish waits. It is held while each variable's
  // String() runs, so a String() that published a variable would block on its own thread's lock.
  std::shared_lock lock(r.mutex);
  if (selectors > 1) {
    return errorReply(w, "Can specify only one of 'var=' or 'varregexp=' or 'flag=' parameters");
  }
  if (flagName) return flagBranch(w, request, *flagName, value);
  // Reached only without a flag, so a value alone or beside var or varregexp is refused: exported
  // variables can't be changed from the page.
  if (value) return errorReply(w, "Cannot set variables");
  if (!var.empty()) return namedVars(w, *formatter, r, var);
  if (!varregexp.empty()) {
    RE2::Options options;
    // A bad pattern is the requester's mistake and is reported in the reply, so RE2 is kept from
    // logging it too.
    options.set_log_errors(false);
    const RE2 re(varregexp, options);
    // Checked before header is called, so an error reply doesn't follow a half-written page.
    if (!re.ok()) return errorReply(w, core::Sprintf("Regexp %#q failed to compile: %v", varregexp, re.error()));
    formatter->header(w, "Matching Variables");
    // Walks the list instead of the map to keep publication order; the map would sort by name.
    for (const KeyValue& kv : r.orderedVars) {
      // The match is unanchored, so "x" selects every name containing an x; "^x$" selects only x
      // itself.
      if (RE2::PartialMatch(kv.Key, re)) formatter->entry(w, kv.Key, *kv.Value);
    }
    formatter->footer(w);
    return;
  }
  formatter->header(w, "All Variables");
  for (const KeyValue& kv : r.orderedVars) formatter->entry(w, kv.Key, *kv.Value);
  formatter->footer(w);
}

}  // namespace quorz
