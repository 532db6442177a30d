/*
 * Checks plain_text_to_html by comparing whole output strings, so a link that ends one character
 * early or a missing escape fails its row. The cases sit in two tables: the first settles where a
 * link starts and ends and when an address stays text, the second settles escaping, line ends and
 * malformed bytes. Expected anchors come from one helper that repeats the visible text in the
 * address, so a row using it also checks that the two agree.
 */
#include "mailtext/text_html.h"

#include <gtest/gtest.h>

#include <string>

namespace kelm::mailtext {
namespace {

// Escapes nothing itself, so a row passes `shown` as it must appear in the output, with ampersands
// and apostrophes already written as references. The prefix goes into the address only; the reader
// still sees the bare text.
std::string link(std::string_view shown, std::string_view href_prefix = "") {
  return "<a href=\"" + std::string(href_prefix) + std::string(shown) + "\">" +
         std::string(shown) + "</a>";
}

TEST(PlainTextToHtml, ALinkOpensTheWholeAddressItShows) {
  struct Case {
    std::string_view text;
    // Owns its text because link() returns a temporary; a view of it would dangle once the table
    // is built.
    std::string want;
  };
  // In the row starting `(see`, the first closing bracket after `a_(b` pairs with the one opened
  // inside the address and stays in the link; the second pairs with nothing there and falls
  // outside with the full stop. U+202E changes the reading order and U+200B is invisible, so an
  // address holding either would not look like what it opens: the whole run stays text, even the
  // mail address after the U+200B.
  const Case cases[] = {
      // Hosts: names, IPv4 (with and without a port), IPv6, user information.
      {"http://10.0.0.1/admin", link("http://10.0.0.1/admin")},
      {"http://10.0.0.1:8080/admin?q=1", link("http://10.0.0.1:8080/admin?q=1")},
      {"http://192.168.1.254", link("http://192.168.1.254")},
      {"http://[::1]:8080/p", link("http://[::1]:8080/p")},
      {"https://[2001:db8::1]/x?y=[1]", link("https://[2001:db8::1]/x?y=[1]")},
      {"http://[fe80::1%25eth0]/", link("http://[fe80::1%25eth0]/")},
      {"https://bank.example.com@10.0.0.1/login", link("https://bank.example.com@10.0.0.1/login")},
      {"HTTPS://EXAMPLE.COM/A", link("HTTPS://EXAMPLE.COM/A")},
      {"http://例え.jp/パス", link("http://例え.jp/パス")},
      // Paths, queries and fragments, escaped the same way in the address and the text.
      {"https://example.com/a/b/c.html#part-2", link("https://example.com/a/b/c.html#part-2")},
      {"https://example.com/s?q=a+b&lang=en", link("https://example.com/s?q=a+b&amp;lang=en")},
      {"https://example.com/?a=1&copy=2", link("https://example.com/?a=1&amp;copy=2")},
      {"http://example.com/it's", link("http://example.com/it&#39;s")},
      {"http://example.com/a,b;c=d", link("http://example.com/a,b;c=d")},
      // Punctuation that ends the sentence stays outside.
      {"See http://example.com/a/b?x=1.", "See " + link("http://example.com/a/b?x=1") + "."},
      {"Go to http://10.0.0.1/admin!", "Go to " + link("http://10.0.0.1/admin") + "!"},
      {"Is it http://example.com/x?", "Is it " + link("http://example.com/x") + "?"},
      {"http://a.example, http://b.example/x; done",
       link("http://a.example") + ", " + link("http://b.example/x") + "; done"},
      {"'http://example.com/q'", "&#39;" + link("http://example.com/q") + "&#39;"},
      {"*http://example.com/bold*", "*" + link("http://example.com/bold") + "*"},
      // Brackets: closing ones that close nothing inside the address stay outside.
      {"(http://example.com/x)", "(" + link("http://example.com/x") + ")"},
      {"(see http://example.com/a_(b)).", "(see " + link("http://example.com/a_(b)") + ")."},
      {"http://example.com/a_(b", link("http://example.com/a_(b")},
      {"[http://[::1]/]", "[" + link("http://[::1]/") + "]"},
      // Enclosing marks end the address.
      {"<http://example.com/x>", "&lt;" + link("http://example.com/x") + "&gt;"},
      {"\"http://example.com/q\"", "&quot;" + link("http://example.com/q") + "&quot;"},
      {"`http://example.com/q`", "`" + link("http://example.com/q") + "`"},
      // Other prefixes.
      {"www.example.com/path", link("www.example.com/path", "http://")},
      {"mailto:bob@example.com?subject=Hi", link("mailto:bob@example.com?subject=Hi")},
      {"ask bob.smith+tag@example.co.uk now",
       "ask " + link("bob.smith+tag@example.co.uk", "mailto:") + " now"},
      {"<ann@example.org>.", "&lt;" + link("ann@example.org", "mailto:") + "&gt;."},
      // Nothing is linked that would show more or less than it opens.
      {"xhttp://example.com", "xhttp://example.com"},
      {"svn+http://example.com", "svn+http://example.com"},
      {"awww.example.com", "awww.example.com"},
      {"http:// and http:///x", "http:// and http:///x"},
      {"http://evil.example/\u202Egnp.exe", "http://evil.example/\u202Egnp.exe"},
      {"http://evil.example/\u200Bx@y.example", "http://evil.example/\u200Bx@y.example"},
      {"ftp://files.example/x javascript:alert(1)", "ftp://files.example/x javascript:alert(1)"},
      {"a@b bob@example x@.example.com", "a@b bob@example x@.example.com"},
      {"\u00e9bob@example.com", "\u00e9bob@example.com"},
      {"bob@example.com_x", "bob@example.com_x"},
  };
  for (const auto& c : cases) {
    // The rows share one assertion, so the trace names the input that failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plain_text_to_html(c.text), c.want);
  }
}

TEST(PlainTextToHtml, MarkupIsEscapedAndLineEndsBecomeBreaks) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // CR LF counts as one ending, so the four-line row gives four breaks, the last from its final
  // LF. The NUL row states its length, 8, because a view made from the literal alone would stop at
  // the NUL.
  const Case cases[] = {
      {"a < b & \"c\" > 'd'", "a &lt; b &amp; &quot;c&quot; &gt; &#39;d&#39;"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"one\r\ntwo\nthree\rfour\n", "one<br>\ntwo<br>\nthree<br>\nfour<br>\n"},
      {"", ""},
      {std::string_view("nul\0here", 8), "nul\uFFFDhere"},
      {"bad \xff byte", "bad \uFFFD byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plain_text_to_html(c.text), c.want);
  }
}

}  // namespace
}  // namespace kelm::mailtext
