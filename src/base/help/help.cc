// The help index, its page template and handler.
#include "base/help/help.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/help/handler_table.h"
#include "base/hooks/process_exit.h"
#include "base/log/log.h"
#include "base/log/log_init.h"
#include "core/component.h"
#include "core/format.h"
#include "webutil/safehtml/template.h"

namespace help {
namespace {

constexpr std::string_view kPagePath = "/helpz";
// The names .Entries, .URL and .Doc must match the keys of the records built in pageData.
constexpr std::string_view kPageTemplate =
    "\n"
    "<!DOCTYPE html>\n"
    "<head>\n"
    "<link rel=\"stylesheet\" href=\"/statusz/style.css\">\n"
    "\t<title>Help</title>\n"
    "</head>\n"
    "\n"
    "<ul>\n"
    "{{range .Entries}}\n"
    "<li><a href=\"{{.URL}}\">{{.URL}}</a> <span class=\"desc\">{{.Doc}}</span></li>\n"
    "{{end}}\n"
    "</ul>\n";

// `mu` guards `entries`: Add takes it exclusively, and the readers take it shared and copy the
// vector out.
struct Index {
  std::shared_mutex mu;
  std::vector<Entry> entries;  // sorted by URL
};

Index& index() {
  // Constructed on first use, so an Add during another file's static initialisation finds a live
  // index.
  static Index i;
  return i;
}

// Parsed when the page is first served.
const safehtml::Template& pageTemplate() {
  // The initialiser runs once, even with concurrent first requests. The pointer is never deleted,
  // so the template stays usable while static objects are destroyed at exit.
  static const std::shared_ptr<const safehtml::Template>* page = [] {
    core::Result<std::shared_ptr<const safehtml::Template>> parsed = safehtml::Template::Parse("helpz", kPageTemplate);
    if (!parsed.ok()) hooks::Panic(parsed.error().Message());
    return new std::shared_ptr<const safehtml::Template>(*parsed);
  }();
  return **page;
}

safehtml::Value pageData(const std::vector<Entry>& entries) {
  safehtml::List list;
  for (const Entry& e : entries) list.push_back(safehtml::Record{{"URL", e.URL}, {"Doc", e.Doc}});
  return safehtml::Record{{"Entries", std::move(list)}};
}

}  // namespace

void Add(std::string url, safehtml::Value doc) {
  Index& i = index();
  std::unique_lock lock(i.mu);
  i.entries.push_back({std::move(url), std::move(doc)});
  // Sorting after each insertion keeps the order for the readers. Equal URLs are all kept, and the
  // stable sort leaves them in the order they were added.
  std::stable_sort(i.entries.begin(), i.entries.end(), [](const Entry& a, const Entry& b) { return a.URL < b.URL; });
}

std::vector<Entry> Entries() {
  Index& i = index();
  std::shared_lock lock(i.mu);
  return i.entries;
}

void ServeHelpz(std::string& response) {
  // Has to come before the lock below: initialisation calls Add, which takes the same mutex
  // exclusively and could not get it while this thread held it shared.
  InitHelp();
  Index& i = index();
  std::vector<Entry> entries;
  {
    std::shared_lock lock(i.mu);
    // Rendering works on a copy, so a slow page does not block Add.
    entries = i.entries;
  }
  if (core::Error err = pageTemplate().Execute(response, pageData(entries))) {
    logging::Errorf("go/server/help: couldn't execute template: %v", err);
  }
}

void InitHelp() {
  PRENDIX_COMPONENT_INIT("base/help") {
    // The log and the template library come first because ServeHelpz, registered next, uses both.
    logging::InitLog();
    safehtml::InitSafehtml();
    Handle(std::string(kPagePath), ServeHelpz);
    Add(std::string(kPagePath), "describes this server's HTTP endpoints.");
  };
}

}  // namespace help
