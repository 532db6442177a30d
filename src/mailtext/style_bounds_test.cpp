/*
 * Runs css_nesting and bounded_styles over tables of small inputs and compares the whole result,
 * so a letter added, lost or misplaced anywhere in a mail fails its case. The string helpers build
 * both sides of a case: depth comes from repeating an opener, SVG documents are wrapped, encoded
 * as data: URLs and put into an attribute, and the expected text is the same pieces with the
 * renamed names or the "x-" prefix written in. Most tables go through expect_bounded, where an
 * empty expectation means that the mail must come back unchanged. Depths written as a plain 40
 * count as too deep only while kDeepestStyleNesting stays below 40.
 */
#include "mailtext/style_bounds.h"

#include <gtest/gtest.h>

#include <string>

#include "core/crypto.h"

namespace kelm::mailtext {
namespace {

// Zero or negative times give an empty string. Repeating an opener that is not closed makes depth,
// as repeated("a{", 3) is "a{a{a{", three open blocks, while a balanced piece such as "a{b{}}"
// adds length and no depth.
std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// What the count answers past the bound, where it stops.
constexpr int kPast = kDeepestStyleNesting + 1;

// The cases work by contrast. Forty openers wanted as 0 or 1 show that the tokenizer skipped them
// as part of a string, comment, escape or unquoted url; forty wanted as kPast show that it was not
// led astray by something that only looks like an end or a start.
TEST(CssNesting, CountsBlocksAsTheTokenizerReadsThem) {
  struct Case {
    std::string what;
    std::string css;
    // At most kPast, however many blocks the text opens, since the count stops one past the limit:
    // forty open blocks answer 33, not 40.
    int depth;
  };
  // The CSS passes through C++ escaping first, so "\\7b " is the CSS escape \7b with the space
  // that ends it, a brace that opens nothing. In "a{width:calc(1px + (2px * 3))}" the brace, the
  // function and the inner bracket make 3. In "a{)]" neither closer matches the open brace, so
  // each repetition goes one deeper; a counter that merely subtracted closers would stay shallow
  // there and miss the nesting.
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
      // The white space after an escape's hex digits is its own, a line break too.
      {"a line break after a hex escape does not end a string",
       "[title=\"\\64\n'\"]" + repeated("{", 40), kPast},
      {"nor does one written as a carriage return and a line feed",
       "\"\\64\r\n'\"" + repeated("{", 40), kPast},
  };
  for (const auto& c : cases) {
    // The cases share one EXPECT line, so without the label a failure would not tell which input
    // broke.
    SCOPED_TRACE(c.what);
    // No limit is passed, so the default kDeepestStyleNesting applies, and kPast is derived from
    // that same constant.
    EXPECT_EQ(css_nesting(c.css), c.depth);
  }
}

// One mail and what bounded_styles must make of it. As an empty want stands for no change, a case
// that expects empty output from a mail that is not empty cannot be written with it.
struct Shown {
  std::string html;
  std::string want;  // "" : unchanged
};

// Each pair is a label for the failure message and its case. Unchanged cases are compared with
// their own input, so a needless rename fails just as a missed one does.
void expect_bounded(const std::vector<std::pair<std::string, Shown>>& cases) {
  for (const auto& [what, c] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(bounded_styles(c.html), c.want.empty() ? c.html : c.want);
  }
}

// Both bounds are tested on either side: 32 levels stay and 33 do not, 262,144 bytes in all stay
// and one more do not. One failing sheet costs the mail all of them. Only the five letters of the
// tag's name are replaced, which is why attributes, the space in "</Style >" and the sheet's text
// come out as they went in.
TEST(BoundedStyles, KeepsSheetsWithinTheBoundsAndRenamesEveryOneWhenOneIsPastThem) {
  const std::string deep = repeated("a{", 20000);
  // Passes by itself. Set before a deep sheet it must be renamed too, which shows that edits are
  // decided after the whole mail has been judged.
  const std::string fine = "<style>p{color:red}</style>";
  // Spaces open no block, so these cases can fail on bytes alone. Half is 131,072 bytes; two
  // halves meet the limit exactly and pass, because the sum must exceed it to fail.
  const std::string half(kMostStyleBytes / 2, ' ');
  // In the case with the quote, the text judged from the first "<style" begins with '>" and the
  // double quote opens a CSS string that swallows the braces. Only judging the second "<style" by
  // itself finds the depth. In the unclosed case the content runs to the end of the markup.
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
  // The URL comes out untouched in the expected text: the import loses its meaning through the
  // prefix after its at-sign.
  const std::string data = "url(\"data:text/css;base64,YXs=\");";
  // The prefix goes right behind the "@", before the name as written, so "@\69mport" becomes
  // "@x-\69mport". In the title case the leading quote makes the first sheet's text one long
  // string, and the import is found only from the inner "<style". An import that appears once
  // references are decoded has no such place in the raw text, so there the sheets are renamed
  // instead.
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

// Unlike a sheet, a failing attribute is renamed alone and nothing else in the mail changes. The
// value is judged after its references are decoded: "&quot " closes the string and lets the
// brackets count, while "&quotx" stays plain text and leaves them inside it.
TEST(BoundedStyles, AStyleAttributeTooDeepIsRenamedAsTheParserWouldReadIt) {
  const std::string deep = repeated("(", 40);
  // In the case inside another's value, the first style=" runs only to the next double quote and
  // holds "' style=", which is shallow, so just the second one is renamed. "&#40;" and "&#x28"
  // both spell "(", so twenty pairs make forty levels.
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

// One <svg> tag anywhere in the mail is enough to have its sheets judged a second time with
// references decoded. A sheet must pass both readings.
TEST(BoundedStyles, SheetsOfAMailWithSvgMustAlsoPassAsSvgReadsThem) {
  // "&#123;" spells "{" only where references are decoded. Read as HTML raw text it opens no
  // block, so the same sheet stays without SVG and is renamed with it.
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

// ---- data: images ----

std::string svg(std::string_view inner) {
  // The inner text goes in unescaped, so a caller must pass what may stand in XML, or break it on
  // purpose. The document holds double quotes, so a mail that writes it plainly has to put it in a
  // single-quoted attribute.
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\">" +
         std::string(inner) + "<rect width=\"8\" height=\"8\"/></svg>";
}
const std::string kDeepSvg = svg("<style>" + repeated("a{", 40) + "</style>");
// Holds both a sheet and a style attribute, each one level deep, so a case that leaves it alone
// has had both judged and passed.
const std::string kShallowSvg = svg("<style>.a{fill:#345}</style><g style=\"fill:rgb(1,2,3)\"/>");

// Base64 has no quotes, spaces or brackets, so the URL can stand in a quoted or unquoted attribute
// and in an unquoted url(…) without ending it.
std::string base64_url(std::string_view document) {
  return "data:image/svg+xml;base64," + base64_encode(document);
}
// Encodes more than a URL requires: everything but ASCII letters and digits, so "#", quotes and
// spaces cannot cut the URL or its attribute short.
std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Where char is signed, a byte above 127 would be negative and its shift would index before
    // kHex.
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += c;
    } else {
      out += '%';
      // The high four bits come first: "<" is 0x3C, which gives "3", then "C".
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}
// The URL must hold no double quote. Expected results pass "x-" in front of it, since the prefix
// belongs directly before the scheme.
std::string img(std::string_view url) { return "<img alt=\"\" src=\"" + std::string(url) + "\">"; }

// The declared type decides whether an image is judged: a deep SVG labelled image/png stays. The
// type, marker and scheme must be recognised through capitals, spaces, percent-encoding and
// references, and the prefix still lands at the scheme as the mail writes it, after any leading
// space. A UTF-16 charset fails even a shallow image.
TEST(BoundedStyles, ADataSvgImageWhoseSheetsPassStaysAndOneThatDoesNotGetsASchemeNothingLoads) {
  const std::string deep = base64_url(kDeepSvg);
  const std::string png =
      "data:image/"
      "png;base64,"
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJg"
      "gg==";
  // A base64 text broken into lines, as mail is written.
  std::string wrapped = base64_encode(kDeepSvg);
  // The step is 60 letters plus the two bytes just inserted, so breaks go in at 60, 122, 184 and
  // so on, and no break is added at the very end.
  for (std::size_t at = 60; at < wrapped.size(); at += 62) wrapped.insert(at, "\r\n");
  expect_bounded({
      {"a PNG", {img(png), ""}},
      {"a PNG whose bytes are a deep SVG's",
       {img("data:image/png;base64," + base64_encode(kDeepSvg)), ""}},
      {"a shallow SVG in base64", {img(base64_url(kShallowSvg)), ""}},
      {"a shallow SVG percent-encoded",
       {img("data:image/svg+xml," + percent_encoded(kShallowSvg)), ""}},
      {"a shallow SVG written plainly",
       {"<img src='data:image/svg+xml;utf8," + kShallowSvg + "'>", ""}},
      {"a deep SVG in base64", {img(deep), img("x-" + deep)}},
      {"percent-encoded, with a charset",
       {img("data:image/svg+xml;charset=utf-8," + percent_encoded(kDeepSvg)),
        img("x-data:image/svg+xml;charset=utf-8," + percent_encoded(kDeepSvg))}},
      // Its sheet, written in the mail's markup, is judged as the mail's own too.
      {"written plainly",
       {"<img src='data:image/svg+xml;utf8," + kDeepSvg + "'>",
        "<img src='x-data:image/svg+xml;utf8," +
            svg("<noframes>" + repeated("a{", 40) + "</noframes>") + "'>"}},
      {"in capitals",
       {"<IMG SRC=\"DATA:IMAGE/SVG+XML;BASE64," + base64_encode(kDeepSvg) + "\">",
        "<IMG SRC=\"x-DATA:IMAGE/SVG+XML;BASE64," + base64_encode(kDeepSvg) + "\">"}},
      {"base64 broken into lines",
       {img("data:image/svg+xml;base64,\r\n" + wrapped),
        img("x-data:image/svg+xml;base64,\r\n" + wrapped)}},
      {"the marker spaced and the type percent-encoded",
       {img("data:image/svg%2Bxml ; BASE64 ," + base64_encode(kDeepSvg)),
        img("x-data:image/svg%2Bxml ; BASE64 ," + base64_encode(kDeepSvg))}},
      {"the scheme written with references and a tab, after a space",
       {img(" &#100;&Tab;ata:image/svg+xml;base64," + base64_encode(kDeepSvg)),
        img(" x-&#100;&Tab;ata:image/svg+xml;base64," + base64_encode(kDeepSvg))}},
      {"a charset that is not ASCII-compatible",
       {img("data:image/svg+xml;charset=utf-16;base64," + base64_encode(kShallowSvg)),
        img("x-data:image/svg+xml;charset=utf-16;base64," + base64_encode(kShallowSvg))}},
      {"a declaration naming one",
       {img(base64_url("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + kShallowSvg)),
        img("x-" + base64_url("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + kShallowSvg))}},
      {"a declaration naming UTF-8",
       {img(base64_url("<?xml version=\"1.0\" encoding=\"utf-8\"?>" + kShallowSvg)), ""}},
  });
}

TEST(BoundedStyles, AnSvgImageIsReadAsXmlAndWhatItCouldReadUnsurelyFails) {
  // Pairs an input with its expected output. Base64 keeps the document's tags out of the mail's
  // own markup, so the rename has to come from judging the image itself.
  const auto fails = [](std::string_view document) {
    return std::pair{img(base64_url(document)), img("x-" + base64_url(document))};
  };
  const std::string deep = repeated("a{", 40);
  // Used by an import, a link and a style sheet instruction. An image may bring in no outside
  // sheet by any of these.
  const std::string css = "data:text/css;base64," + base64_encode(deep);
  const std::string half(kMostStyleBytes / 2, ' ');
  std::string four_deep = kShallowSvg;
  // Three wrappings around the innermost image make four documents, one more than
  // kDeepestImageNesting allows.
  for (int level = 1; level <= kDeepestImageNesting; ++level)
    four_deep = svg("<image href=\"" + base64_url(four_deep) + "\"/>");
  std::string three_deep = kShallowSvg;
  // The strict comparison wraps once less: three documents, exactly the deepest allowed.
  for (int level = 1; level < kDeepestImageNesting; ++level)
    three_deep = svg("<image href=\"" + base64_url(three_deep) + "\"/>");
  // Plain string pairs rather than Shown, because that is what fails returns; hence the loop below
  // in place of expect_bounded.
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
      {"a deep image inside a shallow one",
       fails(svg("<image href=\"" + base64_url(kDeepSvg) + "\"/>"))},
      {"one in a sheet's url",
       fails(svg("<style>g{fill:url(" + base64_url(kDeepSvg) + ")}</style>"))},
      {"one in a style attribute's url",
       fails(svg("<g style=\"cursor:url('" + base64_url(kDeepSvg) + "'),auto\"/>"))},
      {"images nested past the deepest", fails(four_deep)},
      {"a comment HTML would end at once", fails(svg("<style><!-->/*--> " + deep + "</style>"))},
      {"an element between a sheet's texts",
       fails(svg("<style>" + repeated("a{<g/>", 40) + "</style>"))},
      {"a sheet in a section", fails(svg("<style><![CDATA[" + deep + "]]></style>"))},
      {"a sheet of another namespace",
       fails(svg("<foreignObject><h:style xmlns:h=\"http://www.w3.org/1999/xhtml\">" + deep +
                 "</h:style></foreignObject>"))},
      {"written with references", fails(svg("<style>" + repeated("a&#123;", 40) + "</style>"))},
      {"an entity its document type declares",
       fails("<!DOCTYPE svg [<!ENTITY e \"a{a{\">]>" + svg("<style>&e;</style>"))},
      {"attribute defaults",
       fails("<!DOCTYPE svg [<!ATTLIST g style CDATA \"a\">]>" + svg("<g/>"))},
      {"an import", fails(svg("<style>@import url(" + css + ");</style>"))},
      {"a linked sheet", fails(svg("<foreignObject><link xmlns=\"http://www.w3.org/1999/xhtml\" "
                                   "rel=\"stylesheet\" href=\"" +
                                   css + "\"/></foreignObject>"))},
      {"a style sheet instruction",
       fails("<?xml-stylesheet type=\"text/css\" href=\"" + css + "\"?>" + svg(""))},
      {"a style attribute too deep", fails(svg("<g style=\"" + repeated("(", 40) + "\"/>"))},
      {"one whose line breaks XML reads as spaces",
       fails(svg("<g style=\"a:'x\n'" + repeated("(", 40) + "'\"/>"))},
      {"sheets past the most bytes in all",
       fails(svg("<style>" + half + "</style><style>" + half + "x</style>"))},
      {"a UTF-16 order mark", fails("\xFF\xFE" + svg(""))},
      // Each of these the same checks leave as it is.
      {"a shallow image inside one",
       {img(base64_url(svg("<image href=\"" + base64_url(kShallowSvg) + "\"/>"))), ""}},
      {"images nested as deep as allowed", {img(base64_url(three_deep)), ""}},
      {"the five entities XML defines and a character reference",
       {img(base64_url(svg("<style>.a{content:\"&lt;&gt;&amp;&quot;&apos;&#123;\"}</style>"))),
        ""}},
      {"a document type without declarations",
       {img(base64_url("<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
                       "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">" +
                       kShallowSvg)),
        ""}},
      {"an empty sheet and a comment",
       {img(base64_url(svg("<style/><!-- a{a{ --><style>a{}</style>"))), ""}},
  };
  for (const auto& [what, c] : cases) {
    SCOPED_TRACE(what);
    // An empty second string again stands for a mail that must come back as it was.
    EXPECT_EQ(bounded_styles(c.first), c.second.empty() ? c.first : c.second);
  }
}

// The prefix goes before the scheme in the raw text, even when that is spelled with a CSS escape,
// a reference or both. Only the failing URL changes: a shallow one beside it in the same srcset or
// sheet stays, and so does the sheet. A srcdoc is renamed without judging what it holds, so its
// shallow sheet does not save it.
TEST(BoundedStyles, EveryPlaceThatMayGiveADataImageIsJudged) {
  const std::string deep = base64_url(kDeepSvg);
  const std::string shallow = base64_url(kShallowSvg);
  // The payload without its prefix, for cases that spell the scheme another way, such as "\64
  // ata:" where the escape is the "d".
  const std::string b64 = base64_encode(kDeepSvg);
  expect_bounded({
      {"a url in a style attribute",
       {"<div style=\"background:url('" + deep + "')\">x</div>",
        "<div style=\"background:url('x-" + deep + "')\">x</div>"}},
      {"an unquoted url escaped in a style attribute",
       {"<div style=\"background:url( \\64 ata:image/svg+xml;base64," + b64 + ")\">",
        "<div style=\"background:url( x-\\64 ata:image/svg+xml;base64," + b64 + ")\">"}},
      {"an escape written with a reference",
       {"<div style=\"background:url(&#92;64 ata:image/svg+xml;base64," + b64 + ")\">",
        "<div style=\"background:url(x-&#92;64 ata:image/svg+xml;base64," + b64 + ")\">"}},
      {"a url and an image set in a sheet",
       {"<style>p{background:url(" + deep + ")}b{background:image-set(\"" + shallow +
            "\" 1x)}</style>",
        "<style>p{background:url(x-" + deep + ")}b{background:image-set(\"" + shallow +
            "\" 1x)}</style>"}},
      {"a srcset's second candidate",
       {"<img srcset=\"" + shallow + " 1x, " + deep + " 2x\">",
        "<img srcset=\"" + shallow + " 1x, x-" + deep + " 2x\">"}},
      {"a picture's source, an image input, a poster and a background",
       {"<picture><source srcset=" + deep + "></picture><input type=image src='" + deep +
            "'><video poster=\"" + deep + "\"></video><table background=\"" + deep + "\">",
        "<picture><source srcset=x-" + deep + "></picture><input type=image src='x-" + deep +
            "'><video poster=\"x-" + deep + "\"></video><table background=\"x-" + deep + "\">"}},
      {"an image of inline SVG, by href and xlink:href",
       {"<svg><image href=\"" + deep + "\"/><image xlink:href=\"" + deep + "\"/></svg>",
        "<svg><image href=\"x-" + deep + "\"/><image xlink:href=\"x-" + deep + "\"/></svg>"}},
      {"a url in an inline SVG's sheet written with a reference",
       {"<svg><style>g{fill:url(&#100;ata:image/svg+xml;base64," + b64 + ")}</style></svg>",
        "<svg><style>g{fill:url(x-&#100;ata:image/svg+xml;base64," + b64 + ")}</style></svg>"}},
      {"a presentation attribute",
       {"<svg><g filter=\"url(" + deep + "#f)\"/></svg>",
        "<svg><g filter=\"url(x-" + deep + "#f)\"/></svg>"}},
      {"words that only speak of one", {"<p>data:image/svg+xml;base64," + b64 + "</p>", ""}},
      {"a frame's own document",
       {"<iframe SRCDOC = \"&lt;style>a{}&lt;/style>\"></iframe>",
        "<iframe x-SRCDOC = \"&lt;style>a{}&lt;/style>\"></iframe>"}},
  });
}

// The mail is about 34,000 bytes, and reading to the end from each of 2,000 values would come to
// some 34 million. The PNG type matters: such an image is otherwise left alone, so its prefix here
// shows that the limit on work was reached and that running out renames rather than lets through.
TEST(BoundedStyles, AMailMadeToBeReadAgainAndAgainHasEveryDataUrlRenamed) {
  // Each "=" starts a value that runs to the end: read whole for each, the mail would be read
  // thousands of times over. Past the work allowed, images of every kind are renamed.
  const std::string html = "<p title=" + repeated("=data:image/png,a", 2000) + ">";
  EXPECT_EQ(bounded_styles(html), "<p title=" + repeated("=x-data:image/png,a", 2000) + ">");
}

}  // namespace
}  // namespace kelm::mailtext
