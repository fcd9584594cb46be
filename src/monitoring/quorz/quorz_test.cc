// Exported variables and the /quorz page.
#include "monitoring/quorz/quorz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/flag/flag.h"
#include "base/help/handler_table.h"
#include "base/log/log_init.h"

namespace quorz {
namespace {

// A variable with documentation.
class DocumentedText final : public Var, public Documented {
 public:
  std::string String() const override { return "text<1>"; }
  std::unique_ptr<Var> clone() const override { return std::make_unique<DocumentedText>(); }
  std::string Doc() const override { return "what <it> is"; }
};

// Brings the component up once and publishes the test's variables: y, then
// x, then a<b, then doc.
void StartWithVariables() {
  static const bool started = [] {
    logging::InitLog();
    InitQuorz();
    auto y = std::make_shared<Int>();
    y->Set(2);
    Publish("y", y);
    auto x = std::make_shared<Int>();
    x->Add(7);
    x->Add(-6);
    Publish("x", x);
    Publish("a<b", std::make_shared<Int>());
    Publish("doc", std::make_shared<DocumentedText>());
    return true;
  }();
  (void)started;
}

help::Response Serve(std::string query) {
  help::Response response;
  Handler(response, help::Request{.query = std::move(query), .form = ""});
  return response;
}

std::string Html(const std::string& title, const std::string& lines) {
  const help::Response page = Serve("var=nosuch:");  // any HTML page shows the fixed head
  const size_t head = page.body.find("\n") + 1;
  const size_t body = page.body.find("<tt>\n") + 5;
  return "<html><head><title>" + title + "</title>\n" + page.body.substr(head, body - head) + lines +
         "</tt>\n</body></html>\n";
}

TEST(QuorzTest, Listings) {
  StartWithVariables();
  struct Case {
    const char* query;
    std::string body;
    std::string content_type;
  };
  const Case cases[] = {
      {"output=text", "y 2\nx 1\na<b 0\ndoc text<1>\n", "text/plain"},
      {"output=text&var=x:nosuch", "x 1\nnosuch (Variable not found)\n", "text/plain"},
      {"output=text&var=x::", "x 1\n", "text/plain"},
      {"output=text&var=x", "1\n", "text/plain"},
      {"output=text&varregexp=^[xy]$", "y 2\nx 1\n", "text/plain"},
      {"", Html("All Variables",
                "<b>y</b> 2<br>\n<b>x</b> 1<br>\n<b>a&lt;b</b> 0<br>\n<b>doc</b> text&lt;1&gt;<br>\n"),
       "text/html"},
      {"output=xml&var=a<b:nosuch", Html("Variables: a&lt;b:nosuch", "<b>a&lt;b</b> 0<br>\nnosuch (Variable not found)\n"),
       "text/html"},
      {"var=nosuch", Html("Variables: nosuch", "(Variable not found)\n"), "text/html"},
      {"output=htmldoc&var=doc:x",
       Html("Variables: doc:x", "<span><b>doc</b><div>what &lt;it&gt; is</div></span>&nbsp;text&lt;1&gt;<br>\n"
                                "<b>x</b> 1<br>\n"),
       "text/html"},
  };
  for (const Case& c : cases) {
    const help::Response r = Serve(c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    EXPECT_TRUE(r.headers.at("Content-Type").starts_with(c.content_type)) << c.query;
  }
  EXPECT_NE(Serve("").body.find("span:hover div { display: block; }"), std::string::npos);
}

// The part of an HTML reply that comes from names, values and documentation:
// its title, and its listing with the page's own tags taken out.
std::string OutsideText(const std::string& body) {
  constexpr std::string_view kListingTags[] = {"<b>",   "</b>",   "<br>",   "<span>",  "</span>",
                                               "<div>", "</div>", "</tt>", "</body>", "</html>"};
  const size_t title = body.find("<title>") + 7;
  std::string listing = body.substr(body.find("<tt>\n") + 5);
  for (std::string_view tag : kListingTags) {
    for (size_t at; (at = listing.find(tag)) != std::string::npos;) listing.erase(at, tag.size());
  }
  return body.substr(title, body.find("</title>") - title) + "\n" + listing;
}

// Whichever selector chose the variables, every HTML form of the page shows
// their names, values and documentation escaped: none of their markup
// characters reaches the page as it stands.
TEST(QuorzTest, HtmlRepliesEscapeNamesValuesAndDocumentation) {
  StartWithVariables();
  struct Case {
    const char* query;
    const char* shows;
  };
  const Case cases[] = {
      {"", "text&lt;1&gt;"},
      {"output=htmldoc", "what &lt;it&gt; is"},
      {"var=doc", "text&lt;1&gt;"},
      {"output=htmldoc&var=doc", "text&lt;1&gt;"},
      {"output=xml&var=doc", "text&lt;1&gt;"},
      {"var=doc:a<b", "a&lt;b"},
      {"var=a<b", "Variables: a&lt;b"},
      {"varregexp=^(doc|a<b)$", "text&lt;1&gt;"},
      {"var=x<y:", "x&lt;y (Variable not found)"},
  };
  for (const Case& c : cases) {
    const help::Response r = Serve(c.query);
    ASSERT_TRUE(r.headers.at("Content-Type").starts_with("text/html")) << c.query;
    const std::string text = OutsideText(r.body);
    EXPECT_NE(text.find(c.shows), std::string::npos) << c.query << "\n" << text;
    EXPECT_EQ(text.find_first_of("<>\""), std::string::npos) << c.query << "\n" << text;
  }
}

TEST(QuorzTest, ErrorsAndFlags) {
  StartWithVariables();
  struct Case {
    const char* query;
    int status;
    std::string in_body;
  };
  const Case cases[] = {
      {"var=x&flag=v", 500, "<pre>Can specify only one of &#39;var=&#39; or &#39;varregexp=&#39; or &#39;flag=&#39; "
                            "parameters</pre>"},
      {"value=1", 500, "<pre>Cannot set variables</pre>"},
      {"varregexp=(", 500, "<pre>Regexp `(` failed to compile: missing ): (</pre>"},
      {"flag=v", 200, "0\n"},
      {"flag=nosuch", 500, "<pre>Flag nosuch not found</pre>"},
      {"flag=v&value=2", 500, "<pre>Setting flag value is disallowed.</pre>"},
  };
  for (const Case& c : cases) {
    const help::Response r = Serve(c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_NE(r.body.find(c.in_body), std::string::npos) << c.query << "\n" << r.body;
  }
  const help::Response listing = Serve("flag=&output=html");
  EXPECT_NE(listing.body.find("\n--v=0\n"), std::string::npos);
  EXPECT_TRUE(listing.body.starts_with("--")) << "a plain listing, whatever the output";

  ASSERT_FALSE(flag::Set("quorz_can_set_cmdline_flags", "true"));
  EXPECT_EQ(Serve("flag=v&value=2").body, "v set to 2");
  EXPECT_EQ(Serve("flag=v").body, "2\n");
  EXPECT_EQ(Serve("flag=v&value=x").status, 500);
  ASSERT_FALSE(flag::Set("quorz_can_set_cmdline_flags", "false"));
  ASSERT_FALSE(flag::Set("v", "0"));
}

// A flag whose every read and change notes whether flagMu was held at that
// moment: another thread tries the lock while the page is inside the flag set.
class FlagMuProbe final : public flag::Value {
 public:
  std::any Get() const override { return std::string("probe"); }
  core::Error Set(std::string_view) override {
    Note();
    return {};
  }
  std::string String() const override {
    Note();
    return "probe";
  }
  // Starts noting (the declaration reads the default without the lock).
  void Arm() { armed_ = true; }
  // The notes since the last call: true for each use made under flagMu.
  std::vector<bool> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(held_, {});
  }

 private:
  void Note() const {
    if (!armed_) return;
    const bool held = std::async(std::launch::async, [] {
                        if (!flagMu().try_lock()) return true;
                        flagMu().unlock();
                        return false;
                      }).get();
    std::lock_guard lock(mu_);
    held_.push_back(held);
  }

  std::atomic<bool> armed_{false};
  mutable std::mutex mu_;
  mutable std::vector<bool> held_;
};

TEST(QuorzTest, FlagAccessHoldsFlagMu) {
  StartWithVariables();
  static FlagMuProbe* probe = [] {
    auto* p = new FlagMuProbe;
    flag::Var(*p, "quorz_test_flagmu_probe", "notes whether flagMu is held");
    p->Arm();
    return p;
  }();
  probe->Take();
  ASSERT_FALSE(flag::Set("quorz_can_set_cmdline_flags", "true"));
  // A read of one flag, the listing of all, and a change: each reaches the
  // probe, and only under the lock.
  for (const char* query : {"flag=quorz_test_flagmu_probe", "flag=", "flag=quorz_test_flagmu_probe&value=x"}) {
    EXPECT_EQ(Serve(query).status, 200) << query;
    const std::vector<bool> held = probe->Take();
    EXPECT_FALSE(held.empty()) << query;
    EXPECT_EQ(std::count(held.begin(), held.end(), false), 0) << query;
  }
  ASSERT_FALSE(flag::Set("quorz_can_set_cmdline_flags", "false"));
}

void PublishTwice() {
  logging::InitLog();
  Publish("a", std::make_shared<Int>());
  Publish("b", std::make_shared<Int>());
  Publish("a", std::make_shared<Int>());
}

TEST(QuorzDeathTest, ReusedNameEndsTheProcess) {
  EXPECT_DEATH(PublishTwice(), "Reuse of quorz name:a\n");
}

}  // namespace
}  // namespace quorz
