#include "mailtext/style_bounds.h"

#include <gtest/gtest.h>

#include <string>

namespace kelm::mailtext {
namespace {

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// What the count answers past the bound, where it stops.
constexpr int kPast = kDeepestStyleNesting + 1;

TEST(CssNesting, CountsBlocksAsTheTokenizerReadsThem) {
  struct Case {
    std::string what;
    std::string css;
    int depth;
  };
  const Case cases[] = {
      {"a rule", "a{color:red}", 1},
      {"rules inside @media", "@media screen{@supports (display:grid){a{b{}}}}", 4},
      {"a function in a declaration", "a{width:calc(1px + (2px * 3))}", 3},
      {"nested rules never closed", repeated("a{", 40), kPast},
      {"nested functions", repeated("f(", 40), kPast},
      {"nested brackets", repeated("[", 40), kPast},
      {"blocks opened and closed in turn", repeated("a{b{}}", 1000), 2},
      {"closers at the top level close nothing", repeated("}", 50) + "a{b{", 2},
      {"a closer of another kind closes nothing", repeated("a{)]", 40), kPast},
      {"a closer in a string closes nothing", repeated("a{\"}\"", 40), kPast},
      {"a closer in a comment closes nothing", repeated("a{/*}*/", 40), kPast},
      {"openers in strings", "a{content:\"{{{{(((\" '[[[['}", 1},
      {"openers in a comment", "/* " + repeated("{", 40) + " */a{}", 1},
      {"a comment left open", "a{}/* " + repeated("{", 40), 1},
      {"a line break ends a string", "a{content:\"x\n" + repeated("{", 40), kPast},
      {"a carriage return ends a string", "\"x\r" + repeated("{", 40), kPast},
      {"an escaped line break goes on with it", "\"x\\\n" + repeated("{", 40) + "\"", 0},
      {"an escaped quote does not end it", "\"x\\\"" + repeated("{", 40) + "\"", 0},
      {"escaped openers", repeated("\\{\\(\\[", 40), 0},
      {"hex escapes", repeated("\\7b \\28 ", 40), 0},
      {"an unquoted url", "a{b:url(" + repeated("{", 40) + ")}", 1},
      {"an unquoted url written with escapes", "a{b:u\\72 l(" + repeated("{", 40) + ")}", 1},
      {"an unquoted url in capitals", "URL(" + repeated("{", 40) + ")", 0},
      {"a broken url runs to its bracket", "url(a'b) " + repeated("{", 40), kPast},
      {"an escaped bracket does not end a url", "url(a\\)" + repeated("{", 40) + ")", 0},
      {"a quoted url is a function", "url( \"a\" " + repeated("{", 40), kPast},
      {"a url after a hash is a bracket", "#url(" + repeated("{", 40), kPast},
      {"a url after a number is a bracket", "10url(" + repeated("{", 40), kPast},
      {"a longer name is a function", "-url(" + repeated("{", 40), kPast},
      {"a url after an at-sign is a bracket", "@url(" + repeated("{", 40), kPast},
      {"html comment marks", "<!--a{}-->" + repeated("{", 40), kPast},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(css_nesting(c.css), c.depth);
  }
}

struct Shown {
  std::string html;
  std::string want;  // "" : unchanged
};

void expect_bounded(const std::vector<std::pair<std::string, Shown>>& cases) {
  for (const auto& [what, c] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(bounded_styles(c.html), c.want.empty() ? c.html : c.want);
  }
}

TEST(BoundedStyles, KeepsSheetsWithinTheBoundsAndRenamesEveryOneWhenOneIsPastThem) {
  const std::string deep = repeated("a{", 20000);
  const std::string fine = "<style>p{color:red}</style>";
  const std::string half(kMostStyleBytes / 2, ' ');
  expect_bounded({
      {"a sheet within the bounds", {fine + "<p>Hi</p>", ""}},
      {"a sheet of the deepest allowed",
       {"<style>" + repeated("a{", kDeepestStyleNesting) + "</style>", ""}},
      {"two sheets of the most allowed in all",
       {"<style>" + half + "</style><style>" + half + "</style>", ""}},
      {"a sheet of 20,000 nested blocks",
       {fine + "<STYLE media=\"screen\">" + deep + "</Style ><p>Hi</p>",
        "<noframes>p{color:red}</noframes><noframes media=\"screen\">" + deep +
            "</noframes ><p>Hi</p>"}},
      {"a sheet one level too deep",
       {"<style>" + repeated("a{", kPast) + "</style>",
        "<noframes>" + repeated("a{", kPast) + "</noframes>"}},
      {"two sheets past the most allowed in all",
       {"<style>" + half + "</style><style>" + half + "x</style>",
        "<noframes>" + half + "</noframes><noframes>" + half + "x</noframes>"}},
      {"a sheet never closed", {"<style>" + deep, "<noframes>" + deep}},
      // Wherever "<style" stands, the engine may read a sheet there.
      {"a sheet after one the parser may take for a comment",
       {"<!--> <style>--></style><style>" + deep + "</style>",
        "<!--> <noframes>--></noframes><noframes>" + deep + "</noframes>"}},
      {"a sheet hidden from an earlier one by a quote",
       {"<p title='<style>'>\"<style>" + deep + "</style>",
        "<p title='<noframes>'>\"<noframes>" + deep + "</noframes>"}},
      {"a name that only starts like style", {"<styles>" + deep + "</styles>", ""}},
  });
}

// An imported sheet cannot be judged, and with images allowed a data: one loads: every import of
// a sheet is renamed into a rule the engine passes over, however it is written.
TEST(BoundedStyles, ImportsOfASheetAreRenamedIntoRulesOfNoMeaning) {
  const std::string data = "url(\"data:text/css;base64,YXs=\");";
  expect_bounded({
      {"an import", {"<style>@import " + data + "p{}</style>", "<style>@x-import " + data + "p{}</style>"}},
      {"in capitals, escaped",
       {"<style>@IMPORT " + data + "@\\69mport " + data + "</style>",
        "<style>@x-IMPORT " + data + "@x-\\69mport " + data + "</style>"}},
      {"in a sheet inside another's text",
       {"<p title='<style>'><style>@import " + data + "</style>",
        "<p title='<style>'><style>@x-import " + data + "</style>"}},
      {"a longer name, and an import in a string or a comment",
       {"<style>@imports x; a{content:\"@import x\"} /* @import x; */</style>", ""}},
      {"an import SVG reads from a reference",
       {"<svg><style>&#64;import " + data + "</style></svg>",
        "<svg><noframes>&#64;import " + data + "</noframes></svg>"}},
  });
}

TEST(BoundedStyles, AStyleAttributeTooDeepIsRenamedAsTheParserWouldReadIt) {
  const std::string deep = repeated("(", 40);
  expect_bounded({
      {"an attribute within the bounds", {"<p style=\"color:rgb(1,2,3)\">x</p>", ""}},
      {"an attribute too deep",
       {"<p style=\"a:" + deep + "\">x</p>", "<p x-style=\"a:" + deep + "\">x</p>"}},
      {"unquoted, in capitals, spaced",
       {"<p STYLE = a:" + deep + ">x</p>", "<p x-STYLE = a:" + deep + ">x</p>"}},
      {"written with references",
       {"<p style='a:" + repeated("&lpar;", 40) + "'>",
        "<p x-style='a:" + repeated("&lpar;", 40) + "'>"}},
      {"written with numeric references, one without its semicolon",
       {"<p style='" + repeated("&#40;&#x28", 20) + "'>",
        "<p x-style='" + repeated("&#40;&#x28", 20) + "'>"}},
      {"hidden in a string a reference ends",
       {"<p style='a:\"x&quot " + deep + "'>", "<p x-style='a:\"x&quot " + deep + "'>"}},
      {"a bare reference before a letter stays what it is",
       {"<p style='a:\"x&quotx " + deep + "'>", ""}},
      {"a line break a reference writes ends a string",
       {"<p style='a:\"x&NewLine;" + deep + "'>", "<p x-style='a:\"x&NewLine;" + deep + "'>"}},
      {"an attribute inside another's value",
       {"<p title='style=\"' style=\"" + repeated("&lpar;", 40) + "\">",
        "<p title='style=\"' x-style=\"" + repeated("&lpar;", 40) + "\">"}},
      {"the attribute of a sheet's own tag",
       {"<style style=\"" + deep + "\">p{}</style>",
        "<style x-style=\"" + deep + "\">p{}</style>"}},
  });
}

TEST(BoundedStyles, SheetsOfAMailWithSvgMustAlsoPassAsSvgReadsThem) {
  const std::string deep = repeated("&#123;", 40);
  expect_bounded({
      {"references without SVG are text", {"<style>" + deep + "</style>", ""}},
      {"references in an SVG sheet",
       {"<svg><style>" + deep + "</style></svg>", "<svg><noframes>" + deep + "</noframes></svg>"}},
      {"a shallow SVG sheet in a section",
       {"<svg><style><![CDATA[ .a{fill:red} ]]></style></svg>", ""}},
      {"an element inside an SVG sheet",
       {"<svg><style>.a{}<b>x</b></style></svg>", "<svg><noframes>.a{}<b>x</b></noframes></svg>"}},
  });
}

}  // namespace
}  // namespace kelm::mailtext
