/*
 * Pins the exact output of the two text functions through tables of input and expected text. Each
 * test walks its table, names the input in a scoped trace so a failing row can be told apart, and
 * compares whole strings, so a stray space or blank line fails too. The rows share no state.
 */
#include "mailtext/mail_text.h"

#include <gtest/gtest.h>

namespace kelm::mailtext {
namespace {

TEST(MailText, HtmlBecomesPlainTextAndPlainTextStaysAsItIs) {
  struct Case {
    std::string_view body;
    std::string_view want;
  };
  // Bodies go in with the default kind, so a row also settles what looks like HTML: b and i tags
  // alone leave the text untouched, while a body with a div is stripped. Entities are decoded once
  // and the result is not stripped again, so an escaped b tag comes out as visible text.
  const Case cases[] = {
      {"a < b and c > d", "a < b and c > d"},
      {"<b>x</b><i>y</i>", "<b>x</b><i>y</i>"},
      {"<div><p>One</p><p>Two</p></div>", "One\n\nTwo"},
      {"<div><table><tr><td>a</td><td>b</td></tr></table>", "ab"},
      {"<div>x</div><br><style>p{}</style>Hi", "x\n\nHi"},
      {"<div>x</div><br><STYLE>p{}</STYLE>Hi", "x\n\nHi"},
      {"<div>x</div><br><style>p{}</style >Hi", "x"},
      {"<span>keep</span><br>rest <div", "keep\nrest"},
      {"&lt;b&gt;", "<b>"},
      {"&#65;&#x42;&#X43;", "ABC"},
      {"&#xD800; &#; &#x; &bogus; AT&T", "&#xD800; &#; &#x; &bogus; AT&T"},
      {"&amp;amp; &AMP; &Eacute;", "&amp; & é"},
      {"a&nbsp;b&shy;c", "a bc"},
      {"\n\n  \n", ""},
      {"one\r\ntwo\r\n\r\n\r\nthree  \n\n", "one\ntwo\n\nthree"},
      {"zero\xe2\x80\x8bwidth", "zerowidth"},
      // The closing tag is found whatever its case, and not by a tag that only begins like it.
      {"<div>x</div><br><style>a</b>b</StYlE>Hi", "x\n\nHi"},
      {"<div>x</div><br><script>1</scrip></script>y", "x\n\ny"},
      // Characters of several bytes beside entities and tags, and entities at the very end.
      {"a&#x1F600;b", "a\xf0\x9f\x98\x80" "b"},
      {"<div>\xc3\xa9&amp;<br>\xc3\xbc</div><p>", "\xc3\xa9&\n\xc3\xbc"},
      {"x&lt;", "x<"},
      {"a\xc2\xa0\xc2\xa0\n\n\xc2\xa0\nb", "a\n\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(mail_html_to_text(c.body), c.want);
  }
}

TEST(MailText, QuotedHistoryIsCutAtItsFirstMarker) {
  struct Case {
    // Owns its text, unlike want, because the underscore row is built at run time and a view of
    // that temporary would dangle.
    std::string text;
    Disclaimers disclaimers;
    std::string_view want;
  };
  // Header names are matched by case: From: is skipped, from: is kept. Markers ignore case for
  // ASCII letters only, so BEGİN does not count as BEGIN, yet the Kelvin sign and İ between ON and
  // WROTE: do not hide that marker.
  const Case cases[] = {
      {"Thanks!\n\nOn Mon, a friend wrote:\n> old", Disclaimers::kKeep, "Thanks!"},
      {"Hi\n-----Original Message-----\nFrom: x", Disclaimers::kKeep, "Hi"},
      {"From: a\nTo: b\nBody", Disclaimers::kKeep, "Body"},
      {"from: a", Disclaimers::kKeep, "from: a"},
      {"> only quoted", Disclaimers::kKeep, ""},
      {"Hi\r\n-- \r\nsig", Disclaimers::kKeep, "Hi"},
      {"Yes\nCONFIDENTIALITY NOTICE:\nsecret", Disclaimers::kDrop, "Yes"},
      {"Yes\nCONFIDENTIALITY NOTICE:\nsecret", Disclaimers::kKeep,
       "Yes\nCONFIDENTIALITY NOTICE:\nsecret"},
      {"Sure.\nIf you received this message in error, notify the sender.\nBye", Disclaimers::kDrop,
       "Sure.\nBye"},
      {"Look\n" + std::string(32, '_') + "\nold", Disclaimers::kKeep, "Look"},
      // Lines beyond ASCII meet the same markers, and letters outside ASCII never make one.
      {"Danke\nAM MONTAG SCHRIEB JÜRGEN:\nOn Mon, JÜRGEN MÜLLER WROTE:\n> alt", Disclaimers::kKeep,
       "Danke\nAM MONTAG SCHRIEB JÜRGEN:"},
      {"Grüße\n---------- FORWARDED MESSAGE ---------- von Zoë\nFrom: x", Disclaimers::kKeep,
       "Grüße"},
      {"Ok\nBEGİN FORWARDED MESSAGE\n-----ORİGİNAL MESSAGE-----\nÇA VA", Disclaimers::kKeep,
       "Ok\nBEGİN FORWARDED MESSAGE\n-----ORİGİNAL MESSAGE-----\nÇA VA"},
      {"Ok\nON MONDAY, \u212Aİ WROTE:\nold", Disclaimers::kKeep, "Ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(strip_quoted_history(c.text, c.disclaimers), c.want);
  }
}

}  // namespace
}  // namespace kelm::mailtext
