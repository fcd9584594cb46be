// The component's start-up registrations, the "/httpz" page and the values
// prepared for serving.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "base/help/help.h"
#include "core/scoped_env.h"
#include "net/http/velmorhttp/internal.h"
#include "net/http/velmorhttp/velmorhttp.h"
#include "testing/htmltree/htmltree.h"

namespace velmorhttp {

// Handler names this struct as a friend, which is how the tests reach its private map. It takes
// the lock exclusively because HTTPZHandler reads the map under a shared lock.
struct HandlerTestAccess {
  static void AllowExternal(Handler& handler, const std::string& pattern) {
    std::unique_lock lock(handler.mu_);
    handler.allowExternal_[pattern] = true;
  }
};

namespace {

// The rows of a rendered "/httpz" page: path and access cell, the cell's
// bold text marked with "*".
std::vector<std::pair<std::string, std::string>> httpzRows(const std::string& body) {
  core::Result<htmltree::Node> doc = htmltree::Parse(body);
  // ASSERT macros cannot be used in a function that returns a value, so each failed expectation
  // here is followed by an explicit return or continue that keeps the code below from using a bad
  // result.
  EXPECT_TRUE(doc.ok()) << body;
  if (!doc.ok()) return {};
  std::vector<const htmltree::Node*> tables = doc->FindAll("table");
  EXPECT_EQ(tables.size(), 1u);
  if (tables.size() != 1) return {};
  EXPECT_EQ(tables[0]->Attr("id"), "paths");
  std::vector<std::pair<std::string, std::string>> rows;
  for (const htmltree::Node* tr : tables[0]->FindAll("tr")) {
    std::vector<const htmltree::Node*> cells = tr->FindAll("td");
    EXPECT_EQ(cells.size(), 2u);
    if (cells.size() != 2) continue;
    std::string access = cells[1]->Text();
    if (!cells[1]->FindAll("b").empty()) access = "*" + access;
    rows.emplace_back(cells[0]->Text(), access);
  }
  return rows;
}

TEST(HttpzTest, StartUpRegistersTheFourPagesWithTheirHelpLines) {
  // Each test that needs the pages calls this itself, so it can also run alone. Repeating the call
  // in one process must not register the pages again, since a pattern registered twice stops the
  // process.
  InitVelmorhttp();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"/httpz", "shows information about registered HTTP handlers."},
      {"/rateaclz", "prints the RateACL configuration and statistics."},
      {"/requestz", "prints traces for Rillet RPCs and other requests involving this server."},
      {"/tracez", "provides temporary control over tracing behavior at runtime."},
  };
  const std::vector<help::Entry> entries = help::Entries();
  for (const auto& [url, doc] : want) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(help::HTTPHandlerOf(url));
    auto it = std::find_if(entries.begin(), entries.end(), [&](const help::Entry& e) { return e.URL == url; });
    // Fatal, unlike the check above, because the next line dereferences the iterator.
    ASSERT_NE(it, entries.end());
    EXPECT_EQ(it->Doc.Text(), doc);
  }
  help::Response rateaclz;
  // The request passes through the wrapper of HandleDebugging. It carries no requester, and
  // reaches the page because label checks are off by default.
  help::HTTPHandlerOf("/rateaclz")(rateaclz, help::Request{.query = "verbose=1", .form = ""});
  EXPECT_NE(rateaclz.body.find("RateACLs are not enabled; RateACL checks failing open."), std::string::npos);
}

TEST(HttpzTest, DefaultPageListsEveryPatternSortedAndInternal) {
  InitVelmorhttp();
  help::Response response;
  help::HTTPHandlerOf("/httpz")(response, help::Request{});
  std::vector<std::pair<std::string, std::string>> want;
  // The expected rows are built from the same pattern list the page reads, so patterns registered
  // by other components or tests in this process do not upset the comparison.
  for (const std::string& pattern : help::InternalRegisteredPatterns(help::DefaultHandlers())) {
    want.emplace_back(pattern.ends_with('/') ? pattern + "..." : pattern, "internal");
  }
  EXPECT_EQ(httpzRows(response.body), want);
  const auto find = [&](std::string_view path) {
    return std::count_if(want.begin(), want.end(), [&](const auto& row) { return row.first == path; });
  };
  // The comparison above would also hold if a page were missing from the table, so the component's
  // own four are counted separately.
  for (std::string_view path : {"/httpz", "/rateaclz", "/requestz", "/tracez"}) EXPECT_EQ(find(path), 1) << path;
}

TEST(HttpzTest, OwnRegistryMarksExternalPatternsAndEscapes) {
  // A table of its own keeps these patterns out of the default one and makes the full list of rows
  // known in advance. It is declared before the registry, which keeps a reference to it and must
  // be destroyed first.
  help::HandlerTable table;
  std::unique_ptr<Handler> registry = NewHandler(table);
  const help::HTTPHandler page = [](help::Response&, const help::Request&) {};
  for (const char* pattern : {"/plain", "/debug/", "/a<b", "/other/"}) registry->HandleDebugging(pattern, page);
  HandlerTestAccess::AllowExternal(*registry, "/debug/");
  HandlerTestAccess::AllowExternal(*registry, "/other/...");  // not the pattern itself: no effect
  help::Response response;
  registry->HTTPZHandler(response, help::Request{});
  const std::vector<std::pair<std::string, std::string>> want = {
      {"/a<b", "internal"},
      {"/debug/...", "*externally accessible"},
      {"/other/...", "internal"},
      {"/plain", "internal"},
  };
  EXPECT_EQ(httpzRows(response.body), want);
  // The rows above hold text taken from the parsed page, where the pattern reads "/a<b" again.
  // Only the raw body shows that it was escaped.
  EXPECT_NE(response.body.find("<td>/a&lt;b</td>"), std::string::npos) << response.body;
  EXPECT_NE(response.body.find("<title>httpz</title>"), std::string::npos);
  EXPECT_NE(response.body.find("<h1>httpz</h1>"), std::string::npos);
}

TEST(HttpzTest, PreparedValuesInAndOutsideAClusterTask) {
  struct Case {
    const char* task;
    std::string signals;
    bool in_task;
  };
  // In the handle "7.MyJob.alice.12345" the second field is the job and the third the user.
  // Without a handle both names are empty, but the signals text keeps its labels.
  for (const Case& c : {Case{nullptr, "ENV=pellar,ENV_DEBUG=pellar_user:;pellar_job:", false},
                        Case{"7.MyJob.alice.12345", "ENV=pellar,ENV_DEBUG=pellar_user:alice;pellar_job:MyJob", true}}) {
    // Must be set before Prepare, which reads the environment when it is called and not when the
    // values are used.
    core::ScopedEnv task("PELLAR_TASK_HANDLE", c.task);
    // Prepare fills the same process-wide object on every call. The security headers are assigned
    // by key, so the second round still finds three of them and not six.
    internal::Prepare();
    const internal::Prepared& p = internal::PreparedValues();
    // Prepare is given "X-XSS-Protection"; the key expected here is its canonical form, with only
    // the first letter of each part in upper case.
    EXPECT_EQ(p.secHeaders, (std::map<std::string, std::string>{{"X-Content-Type-Options", "nosniff"},
                                                                 {"X-Frame-Options", "SAMEORIGIN"},
                                                                 {"X-Xss-Protection", "0"}}));
    EXPECT_EQ(p.securitySignalsHeader, "X-Velmor-Security-Signals");
    EXPECT_EQ(p.securitySignals, c.signals);
    EXPECT_EQ(p.inPellarTask, c.in_task);
  }
  std::string page;
  // Execute returns an error that converts to true when it is set, so false means the page was
  // rendered.
  ASSERT_FALSE(internal::PrettyTemplate()()->Execute(
      page, safehtml::Record{{"ResponseCode", 404}, {"ResponseString", "Not Found"}, {"ResponseText", "<gone>"},
                             {"ExtraErrorMessage", "try later"}}));
  EXPECT_NE(page.find("404 Not Found"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;gone&gt;"), std::string::npos) << page;
  EXPECT_NE(page.find("try later"), std::string::npos) << page;
}

}  // namespace
}  // namespace velmorhttp
