// Contextual escaping, the template language and its errors.
#include "webutil/safehtml/template.h"

#include <gtest/gtest.h>

namespace safehtml {
namespace {

// Uses EXPECT rather than ASSERT, which can't stand in a function that returns a value. After a
// parse failure it returns an empty string, so a table test goes on with its next row.
std::string Render(std::string_view text, const Value& data, FuncMap funcs = {}) {
  auto t = Template::Parse("t", text, std::move(funcs));
  EXPECT_TRUE(t.ok()) << t.error().Message();
  if (!t.ok()) return "";
  std::string out;
  core::Error err = (*t)->Execute(out, data);
  EXPECT_TRUE(err.ok()) << err.Message();
  return out;
}

// Pairs an action's place with a value and the expected page. The same character fares differently
// by place: "&" becomes &amp; in text and in a whole URL, but %26 when it is part of a query
// value. A colon is kept in "/x?next=javascript:1", where it ends no scheme, yet
// "javascript:alert(1)" is replaced entirely. The comment, doctype and script rows show that the
// context returns to element text once these are closed.
TEST(SafeHtmlTest, EscapesByContext) {
  struct Case {
    const char* text;
    Value data;
    const char* want;
  } cases[] = {
      {"<p>{{.}}</p>", "<b>&'\"", "<p>&lt;b&gt;&amp;&#39;&#34;</p>"},
      {"<span class=\"{{.}}\">", "x\" onclick=\"evil()", "<span class=\"x&#34; onclick=&#34;evil()\">"},
      {"<span title='{{.}}'>", "it's", "<span title='it&#39;s'>"},
      {"<a href=\"{{.}}\">", "/helpz", "<a href=\"/helpz\">"},
      {"<a href=\"{{.}}\">", "/a b?x=1&y=<2>", "<a href=\"/a%20b?x=1&amp;y=%3C2%3E\">"},
      {"<a href=\"{{.}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", " JavaScript:x", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "HTTPS://host/p", "<a href=\"HTTPS://host/p\">"},
      {"<a href=\"{{.}}\">", "mailto:a@b", "<a href=\"mailto:a@b\">"},
      {"<a href=\"{{.}}\">", "/x?next=javascript:1", "<a href=\"/x?next=javascript:1\">"},
      {"<a href=\"/find?q={{.}}\">", "a&b c/\"", "<a href=\"/find?q=a%26b%20c%2F%22\">"},
      {"<a href=\"http://{{.}}/requestz\">", "[::1]:80", "<a href=\"http://[::1]:80/requestz\">"},
      {"<a href=\"http://{{.}}/x\">", "h\"o st<", "<a href=\"http://h%22o%20st%3C/x\">"},
      {"<a href=\"/x#{{.}}\">", "a:b", "<a href=\"/x#a%3Ab\">"},
      {"<title>{{.}}</title>", "</title><script>", "<title>&lt;/title&gt;&lt;script&gt;</title>"},
      {"<!DOCTYPE html>\n<!-- {note} -->{{.}}", 7, "<!DOCTYPE html>\n<!-- {note} -->7"},
      {"<script>var x;</script>{{.}}", "<", "<script>var x;</script>&lt;"},
      {"{{.}}", Value(), ""},
      {"<p>{{.}}</p>", 0.5, "<p>0.5</p>"},
      {"<p>{{if .}}x{{end}}</p>", 0.0, "<p></p>"},
  };
  // The template text is added to the failure message, since the rows share this one line.
  for (const Case& c : cases) EXPECT_EQ(Render(c.text, c.data), c.want) << c.text;
}

// Covers both outcomes for texts, numbers and lists, along with false and nil.
TEST(SafeHtmlTest, ConditionalRunsItsBodyForTrueValues) {
  const Value data(Record{{"Text", "<x>"}, {"Empty", ""}, {"Zero", 0}, {"One", 1}, {"No", false},
                          {"List", List{1}}, {"NoList", List{}}, {"Nil", Value()}});
  struct Case {
    const char* field;
    bool shown;
  } cases[] = {{"Text", true},  {"Empty", false}, {"Zero", false},   {"One", true},
               {"No", false},   {"List", true},   {"NoList", false}, {"Nil", false}};
  for (const Case& c : cases) {
    // The condition reads the field under test while the body prints .Text, which also shows that
    // {{if}} leaves dot alone.
    const std::string text = std::string("<p>{{if .") + c.field + "}}<i>{{.Text}}</i>{{end}}</p>";
    EXPECT_EQ(Render(text, data), c.shown ? "<p><i>&lt;x&gt;</i></p>" : "<p></p>") << c.field;
  }
  // The body may be skipped at run time, so one that opens a tag without closing it has to fail at
  // parse time, whatever the data.
  auto unbalanced = Template::Parse("t", "{{if .X}}<a {{end}}");
  ASSERT_FALSE(unbalanced.ok());
  EXPECT_EQ(unbalanced.error().Message(), "template: t:1: {{if}} body ends in a tag but starts in text");
}

// Fields inside the range are looked up in the current entry, and one body escapes .URL as a URL
// and .Doc as text. The second Doc is a number, which prints as 2.
TEST(SafeHtmlTest, RangeFieldsAndFunctions) {
  const Value data(Record{{"Entries", List{Record{{"URL", "/a"}, {"Doc", "<x>"}}, Record{{"URL", "/b"}, {"Doc", 2}}}},
                          {"Empty", List{}}});
  EXPECT_EQ(Render("<ul>{{range .Entries}}<li><a href=\"{{.URL}}\">{{.Doc}}</a></li>{{end}}</ul>{{range .Empty}}x{{end}}",
                   data),
            "<ul><li><a href=\"/a\">&lt;x&gt;</a></li><li><a href=\"/b\">2</a></li></ul>");

  FuncMap funcs;
  // Joins the text form of its arguments, so the test can see how lists and records arrive and
  // print.
  funcs["join"] = [](std::span<const Value> args) -> core::Result<Value> {
    std::string s;
    for (const Value& a : args) s += a.Text();
    return Value(s);
  };
  // Returns a plain text value, not HTML, so its angle brackets must come out escaped.
  funcs["hello"] = [](std::span<const Value>) -> core::Result<Value> { return Value("<hi>"); };
  // The spaces in {{ hello }} are trimmed. join gets three arguments, and its result is escaped as
  // a whole: the "&" passed as a literal turns into &amp; just like the brackets from the data.
  // Doc prints before URL although the records list URL first, and the empty list prints as [].
  EXPECT_EQ(Render("{{ hello }} {{join .Entries \"&\" .Empty}}", data, funcs),
            "&lt;hi&gt; [map[Doc:&lt;x&gt; URL:/a] map[Doc:2 URL:/b]]&amp;[]");
}

TEST(SafeHtmlTest, SafeMarkupPrintsAsItStandsOnlyInText) {
  // One value is printed in two places. In text the markup stays as it is, while in the title
  // attribute even its existing &amp; is escaped again, to &amp;amp;.
  const Value data(Record{{"M", HTML{"<b>x&amp;y</b>"}}});
  EXPECT_EQ(Render("<p>{{.M}}</p><i title=\"{{.M}}\"></i>", data),
            "<p><b>x&amp;y</b></p><i title=\"&lt;b&gt;x&amp;amp;y&lt;/b&gt;\"></i>");
  // Text() returns the markup unchanged, so the escaping seen above is done when the value is
  // printed, not by the value.
  EXPECT_EQ(Value(HTML{"<i>"}).Text(), "<i>");
}

// The main text calls List and Nil before they are defined, and List calls Row for each item, so
// dot changes from the record to the list and then to one text. Nil is called without a value and
// prints nothing between its brackets.
TEST(SafeHtmlTest, NamedTemplates) {
  const Value data(Record{{"Rows", List{"a<", "b"}}, {"Title", "T"}});
  auto t = Template::Parse("page",
                           "{{define \"Row\"}}<li>{{.}}</li>{{end}}"
                           "<h1>{{.Title}}</h1>{{template \"List\" .Rows}}{{template \"Nil\"}}"
                           "{{define \"List\"}}<ul>{{range .}}{{template \"Row\" .}}{{end}}</ul>{{end}}"
                           "{{define \"Nil\"}}[{{.}}]{{end}}");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  std::string out;
  ASSERT_TRUE((*t)->Execute(out, data).ok());
  EXPECT_EQ(out, "<h1>T</h1><ul><li>a&lt;</li><li>b</li></ul>[]");
  // Execution appends to out, so it is emptied before the next comparison.
  out.clear();
  // Run on its own, List still finds Row among the definitions of the same page.
  ASSERT_TRUE((*t)->ExecuteTemplate(out, "List", List{"z"}).ok());
  EXPECT_EQ(out, "<ul><li>z</li></ul>");
  EXPECT_EQ((*t)->ExecuteTemplate(out, "Nope", data).Message(),
            "template: no template \"Nope\" associated with template \"page\"");

  // A template that calls itself parses without error, as its name is defined by the end of the
  // text. The endless nesting shows up during execution, where the depth limit turns it into an
  // error. The message quotes ".", the value passed by the inner call.
  auto loop = Template::Parse("loop", "{{define \"L\"}}{{template \"L\" .}}{{end}}{{template \"L\"}}");
  ASSERT_TRUE(loop.ok());
  out.clear();
  EXPECT_EQ((*loop)->Execute(out, Value()).Message(),
            "template: loop:1: executing \".\": exceeded maximum template depth");
}

TEST(SafeHtmlTest, ParseErrors) {
  FuncMap funcs;
  // f is registered so that "{{f +}}" gets past the function check and fails on its operand.
  funcs["f"] = [](std::span<const Value>) -> core::Result<Value> { return Value(); };
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"<a {{.}}>", "template: t:1: {{.}} stands in a tag, where no value may be printed"},
      {"<script>{{.}}</script>", "template: t:1: {{.}} stands in <script> content, where no value may be printed"},
      {"<b onclick=\"{{.}}\">", "template: t:1: {{.}} stands in the value of attribute onclick, where no value may be printed"},
      {"<b style=\"{{.}}\">", "template: t:1: {{.}} stands in the value of attribute style, where no value may be printed"},
      {"<a href={{.}}>", "template: t:1: {{.}} stands in an unquoted attribute value, where no value may be printed"},
      {"<!-- {{.}} -->", "template: t:1: {{.}} stands in a comment, where no value may be printed"},
      {"\n\n{{.X", "template: t:3: unclosed action"},
      {"x{{end}}", "template: t:1: unexpected {{end}}"},
      {"{{range .X}}\n", "template: t:2: unexpected EOF"},
      {"{{nope}}", "template: t:1: function \"nope\" not defined"},
      {"{{ }}", "template: t:1: missing value for command"},
      {"{{.A .B}}", "template: t:1: too many operands without a function"},
      {"{{f +}}", "template: t:1: unexpected \"+\" in operand"},
      {"<a href=\"{{range .}}{{.}}{{end}}\">",
       "template: t:1: {{range}} body ends in the value of attribute href but starts in the value of attribute href"},
      {"{{range .}}<a {{end}}", "template: t:1: {{range}} body ends in a tag but starts in text"},
      {"{{define \"A\"}}<a {{end}}", "template: t:1: {{define \"A\"}} body ends in a tag but starts in text"},
      {"{{define \"A\"}}{{end}}\n{{define \"A\"}}{{end}}", "template: t:2: multiple definition of template \"A\""},
      {"{{range .}}{{define \"A\"}}{{end}}{{end}}", "template: t:1: {{define}} inside another block"},
      {"{{define A}}{{end}}", "template: t:1: missing name in {{define}}"},
      {"<a href=\"{{template \"A\"}}\">",
       "template: t:1: {{template}} stands in the value of attribute href, where only element text may be"},
      {"x\n{{template \"B\" .}}", "template: t:2: no such template \"B\""},
  };
  for (const Case& c : cases) {
    // funcs is copied, not moved, because later rows need it too.
    auto t = Template::Parse("t", c.text, funcs);
    // Must be an ASSERT, since the next line reads the error and there is none after a successful
    // parse.
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

TEST(SafeHtmlTest, ExecutionErrorsKeepWhatWasWritten) {
  FuncMap funcs;
  // The function's own message, "no data", must appear at the end of the template's error, after
  // the place and the function's name.
  funcs["broken"] = [](std::span<const Value>) -> core::Result<Value> { return core::New("no data"); };
  struct Case {
    const char* text;
    Value data;
    const char* written;
    const char* want;
  } cases[] = {
      {"a{{.Missing}}", Value(Record{}), "a", "template: t:1: executing \".Missing\": can't evaluate field Missing"},
      {"b\n{{.X.Y}}", Value(Record{{"X", "text"}}), "b\n", "template: t:2: executing \".X.Y\": can't evaluate field Y"},
      {"{{range .}}x{{end}}", Value("text"), "", "template: t:1: executing \".\": range can't iterate over text"},
      {"c{{broken}}", Value(), "c", "template: t:1: executing \"broken\": error calling broken: no data"},
  };
  for (const Case& c : cases) {
    auto t = Template::Parse("t", c.text, funcs);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    std::string out;
    EXPECT_EQ((*t)->Execute(out, c.data).Message(), c.want);
    EXPECT_EQ(out, c.written);
  }
}

}  // namespace
}  // namespace safehtml
