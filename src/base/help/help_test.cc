// The help index page, the handler table and lazy templates.
#include "base/help/help.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/help/handler_table.h"
#include "base/help/lazy_template.h"
#include "core/format.h"

namespace help {
namespace {

TEST(HelpTest, IndexPageListsEntriesInUrlOrderEscaped) {
  InitHelp();
  // Added out of order on purpose, so that the sorting is seen. The index belongs to the process
  // and the comparison below is exact, so an entry added earlier by another test in the same
  // process would break it.
  Add("/rpcz", "RPC <stats> & more");
  Add("/flagz", "flags");
  Add("/rpcz/server", "server side");
  Add("/rpcz/client", "client side");

  std::vector<std::string> urls;
  for (const Entry& e : Entries()) urls.push_back(e.URL);
  EXPECT_EQ(urls, (std::vector<std::string>{"/flagz", "/helpz", "/rpcz", "/rpcz/client", "/rpcz/server"}));

  // Fetched from the table, which also checks that InitHelp registered the page.
  PageHandler handler = Handler("/helpz");
  ASSERT_TRUE(handler);
  std::string page;
  handler(page);
  // Descriptions are inserted as plain text and come out escaped, "&" as "&amp;" for example. The
  // blank line before each item is the newline that follows the range tag in the template.
  EXPECT_EQ(page,
            "\n<!DOCTYPE html>\n<head>\n<link rel=\"stylesheet\" href=\"/statusz/style.css\">\n\t<title>Help</title>\n"
            "</head>\n\n<ul>\n"
            "\n<li><a href=\"/flagz\">/flagz</a> <span class=\"desc\">flags</span></li>\n"
            "\n<li><a href=\"/helpz\">/helpz</a> <span class=\"desc\">describes this server&#39;s HTTP endpoints.</span></li>\n"
            "\n<li><a href=\"/rpcz\">/rpcz</a> <span class=\"desc\">RPC &lt;stats&gt; &amp; more</span></li>\n"
            "\n<li><a href=\"/rpcz/client\">/rpcz/client</a> <span class=\"desc\">client side</span></li>\n"
            "\n<li><a href=\"/rpcz/server\">/rpcz/server</a> <span class=\"desc\">server side</span></li>\n"
            "\n</ul>\n");
}

TEST(HelpDeathTest, PathRegisteredTwiceIsUnrecoverable) {
  // Makes the first registration, so that the Handle below is the duplicate. That call runs in a
  // child process and leaves this one's table as it was.
  InitHelp();
  EXPECT_DEATH(Handle("/helpz", [](std::string&) {}), "http: multiple registrations for /helpz");
}

TEST(HandlerTableTest, RegisteredPatternsInByteOrder) {
  HandlerTable table;
  EXPECT_TRUE(InternalRegisteredPatterns(table).empty());
  // Chosen to separate byte order from alphabetical order: "Z" (0x5A) sorts before "a" (0x61), a
  // prefix before its extension, and the bytes of the non-ASCII letter last because characters
  // compare as unsigned.
  for (const char* pattern : {"/rpcz", "/Zeta", "/", "/rpcz/", "/helpz", "/a b", "/\xc3\xa9"}) {
    table.Handle(pattern, [](std::string&) {});
  }
  EXPECT_EQ(InternalRegisteredPatterns(table),
            (std::vector<std::string>{"/", "/Zeta", "/a b", "/helpz", "/rpcz", "/rpcz/", "/\xc3\xa9"}));
  EXPECT_TRUE(table.Handler("/rpcz/"));
  // Lookup is by exact pattern; a trailing slash does not make "/rpcz/" match paths below it.
  EXPECT_FALSE(table.Handler("/rpcz/x"));
  // The process's table holds the help index once help is initialised.
  InitHelp();
  // Other components may have registered pages in the process's table, so this looks for one
  // pattern and checks the order, not the whole list.
  const std::vector<std::string> process = InternalRegisteredPatterns(DefaultHandlers());
  EXPECT_NE(std::find(process.begin(), process.end(), "/helpz"), process.end());
  EXPECT_TRUE(std::is_sorted(process.begin(), process.end()));
}

struct CountingParse {
  // Shared because std::function stores a copy of the functor: the copies count into the same
  // integer, which the test reads through its own object.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  bool fail = false;
  core::Result<TemplatePtr> operator()() const {
    ++*calls;
    if (fail) return core::New("bad <template>");
    return safehtml::Template::Parse("page", "ok {{.}}");
  }
};

std::string Render(const TemplateAccessor& accessor, const safehtml::Value& data) {
  std::string out;
  // The accessor is called anew on each Render, so rendering twice also checks that the parsed
  // template is reused.
  EXPECT_TRUE(accessor()->Execute(out, data).ok());
  return out;
}

TEST(RequestTest, HeadersAndTextFormWithoutCredentials) {
  const Request request{.query = "",
                        .form = "",
                        .method = "GET",
                        .url = "/x",
                        .remote_addr = "127.0.0.1:5000",
                        .headers = {{"Cookie", "session=s3cr3t"},
                                    {"authorization", "Bearer t0k3n"},
                                    {"PROXY-AUTHORIZATION", "Basic cXE="},
                                    {"X-Other", "shown"},
                                    {"X-Other", "twice"}}};
  EXPECT_EQ(request.Header("x-other"), "shown");
  EXPECT_EQ(request.Header("COOKIE"), "session=s3cr3t");
  EXPECT_EQ(request.Header("X-Missing"), "");
  // Header names sort by byte, so the lower-case "authorization" follows "X-Other". Names appear
  // as received, and the two X-Other values share one bracket in their order.
  EXPECT_EQ(core::Sprintf("%+v", request),
            "{Method:GET URL:/x RemoteAddr:127.0.0.1:5000 Header:map[Cookie:[REDACTED] PROXY-AUTHORIZATION:[REDACTED] "
            "X-Other:[shown twice] authorization:[REDACTED]]}");
  EXPECT_EQ(core::Sprintf("%v", Request{.query = "", .form = "", .method = "GET", .url = "/", .remote_addr = "a:1"}),
            "{GET / a:1 map[]}");
}

TEST(LazyTemplateTest, ParsesOnFirstUseOnly) {
  // A test runner may have set this variable, which would make the template parse at once and the
  // count of 0 below fail.
  unsetenv("TEST_SRCDIR");
  CountingParse parse;
  TemplateAccessor accessor = InternalTemplate(parse);
  EXPECT_EQ(*parse.calls, 0);
  EXPECT_EQ(Render(accessor, "x"), "ok x");
  EXPECT_EQ(Render(accessor, "y"), "ok y");
  EXPECT_EQ(*parse.calls, 1);
}

TEST(LazyTemplateTest, FailedParseRendersTheError) {
  unsetenv("TEST_SRCDIR");
  CountingParse parse{.fail = true};
  TemplateAccessor accessor = InternalTemplate(parse);
  EXPECT_EQ(Render(accessor, {}), "Template parse error: bad &lt;template&gt;");
  // The failure is kept like a success: the second use gives the same text and the count stays at
  // 1. The message comes out escaped because it is inserted as a value.
  EXPECT_EQ(Render(accessor, {}), "Template parse error: bad &lt;template&gt;");
  EXPECT_EQ(*parse.calls, 1);
}

TEST(LazyTemplateTest, TestRunsParseAtOnce) {
  // Only whether the variable is set matters, as InternalTemplate does not look at its value.
  setenv("TEST_SRCDIR", "", 1);
  CountingParse parse;
  TemplateAccessor accessor = InternalTemplate(parse);
  // Already 1 before the accessor has been called.
  EXPECT_EQ(*parse.calls, 1);
  EXPECT_EQ(Render(accessor, "z"), "ok z");
  EXPECT_EQ(*parse.calls, 1);
  // The environment is shared by the whole process, so the variable must not remain set for later
  // tests.
  unsetenv("TEST_SRCDIR");
}

TEST(LazyTemplateDeathTest, TestRunsFailAtOnceOnABrokenTemplate) {
  setenv("TEST_SRCDIR", "/src", 1);
  // No accessor call is needed: the failure happens while the accessor is being made, in the child
  // process of the death test.
  EXPECT_DEATH(InternalTemplate(CountingParse{.fail = true}), "panic: bad <template>");
  unsetenv("TEST_SRCDIR");
}

}  // namespace
}  // namespace help
