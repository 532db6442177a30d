/*
 * Checks how a message's HTML is classified, rewritten and wrapped in its document, mostly by
 * running tables of markup against the expected answer. Some tests call the classifying and
 * rewriting functions directly; the document tests then show that those steps reach the finished
 * page and how the image setting changes them. No state passes between tests. Expected data:
 * sheets are built with the base64 helper, so rewritten markup is compared whole, byte for byte.
 */
#include "app/message_page.h"

#include <gtest/gtest.h>

#include "core/crypto.h"

namespace kelm::app {
namespace {

// Rich and plain are not opposites: a lone paragraph is neither, because it has a tag but none of
// the rich signs.
TEST(MarkupTraits, TellsRichPlainAndRemoteImagesApart) {
  struct Case {
    std::string_view html;
    bool rich;
    bool plain;
    bool remote;
  };
  // The near misses matter most here. A "<" followed by a space opens no tag, so the comparison
  // stays plain, and "tablet" must not count as "table". An image or CSS url() on a data: address
  // makes the markup rich but not remote.
  const Case cases[] = {
      {"Hello,\nsee you", false, true, false},
      {"a < b and c > d", false, true, false},
      {"<p>Hi</p>", false, false, false},
      {"<TABLE><tr><td>x</td></tr></TABLE>", true, false, false},
      {"<p bgcolor = \"red\">x</p>", true, false, false},
      {"<tablet>x</tablet>", false, false, false},
      {"<img src=\"data:image/png;base64,AAAA\">", true, false, false},
      {"<img alt=x src='https://t.example/p.gif'>", true, false, true},
      {"<img src=HTTP://t.example/p.gif>", true, false, true},
      {"<div style=\"background:url( 'https://t.example/bg.png')\">x</div>", true, false, true},
      {"<div style=\"background:url(data:image/png;base64,AA)\">x</div>", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    // The assert leaves the whole test on an error, since the lines below read the value.
    auto traits = markup_traits(c.html);
    ASSERT_TRUE(traits) << traits.error();
    EXPECT_EQ(traits->rich, c.rich);
    EXPECT_EQ(traits->plain, c.plain);
    EXPECT_EQ(traits->remote_images, c.remote);
  }
}

// The script stays in the markup on purpose: it is the policy, not a rewrite, that keeps it from
// running.
TEST(MessageDocument, KeepsTheMarkupAndLetsImagesFromTheWebOnlyWhenAllowed) {
  const std::string hostile = "<script>parent.hacked=1</script><img src=https://t.example/p.gif>";
  auto blocked = message_document(hostile, false);
  ASSERT_TRUE(blocked) << blocked.error();
  // Searching for the body tags joined to the markup proves that nothing was put between them or
  // altered inside.
  EXPECT_NE(blocked->find("<body>" + hostile + "</body></html>"), std::string::npos);
  // The semicolon right after "data:" shows that the list of image sources ends there.
  EXPECT_NE(blocked->find("img-src data:;"), std::string::npos);
  EXPECT_EQ(blocked->find("https: http:"), std::string::npos);
  // A rich message keeps its own fonts.
  EXPECT_EQ(blocked->find("font:15px"), std::string::npos);

  // Text without a tag has no layout of its own, so the page must supply the line breaks and a
  // font.
  auto shown = message_document("plain\ntext", true);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_NE(shown->find("img-src data: https: http:"), std::string::npos);
  EXPECT_NE(shown->find("white-space:pre-wrap"), std::string::npos);
  EXPECT_NE(shown->find("font:15px"), std::string::npos);
}

TEST(MessageDocument, TheSendersMetaAndLinkTagsMeanNothing) {
  struct Case {
    std::string_view html;
    std::string_view want;
  };
  // Only the name gains a prefix; its letter case, separators and attributes stay. The tag name
  // must match whole, so "linked" and "metadata" pass through, as does a closing tag. An attribute
  // name may follow a space, a line break, a slash or a closing quote. A comment also ends at
  // "--!>", so the image after it is live and has to be rewritten.
  const Case cases[] = {
      {"<meta name=referrer content=unsafe-url>", "<x-meta name=referrer content=unsafe-url>"},
      {"<LINK rel=prefetch href=https://t.example/p>", "<x-LINK rel=prefetch href=https://t.example/p>"},
      {"<link\nrel=preconnect><Meta/http-equiv=refresh><link>", "<x-link\nrel=preconnect><x-Meta/http-equiv=refresh><x-link>"},
      {"x<link", "x<x-link"},
      {"<linked><metadata><p>meta link</p></link>", "<linked><metadata><p>meta link</p></link>"},
      {"<<meta>", "<<x-meta>"},
      {"<", "<"},
      {"", ""},
      // An element's own referrer policy wins over the document's.
      {"<img referrerpolicy=\"unsafe-url\" src=\"https://t.example/p.gif\">",
       "<img x-referrerpolicy=\"unsafe-url\" src=\"https://t.example/p.gif\">"},
      {"<IMG src=x REFERRERPOLICY=origin><a\nReferrerPolicy\n=\nunsafe-url href=y>",
       "<IMG src=x x-REFERRERPOLICY=origin><a\nx-ReferrerPolicy\n=\nunsafe-url href=y>"},
      {"<img/referrerpolicy/src=x><img src=\"x\"referrerpolicy='unsafe-url'><img src='x'referrerpolicy>",
       "<img/x-referrerpolicy/src=x><img src=\"x\"x-referrerpolicy='unsafe-url'><img src='x'x-referrerpolicy>"},
      {"<!-- --!><img referrerpolicy=unsafe-url src=y>", "<!-- --!><img x-referrerpolicy=unsafe-url src=y>"},
      // Not an attribute's name: a longer name, a value, an address.
      {"<img data-referrerpolicy=a referrerpolicyx=b alt=referrerpolicy src=\"https://t.example/?referrerpolicy=c\">",
       "<img data-referrerpolicy=a referrerpolicyx=b alt=referrerpolicy src=\"https://t.example/?referrerpolicy=c\">"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(inert_head_tags(c.html), c.want);
  }
  // The table calls the rewrite alone; this shows that the document applies it too.
  auto document = message_document("<meta name=\"referrer\" content=\"unsafe-url\"><p>hi</p>", true);
  ASSERT_TRUE(document) << document.error();
  EXPECT_NE(document->find("<body><x-meta name=\"referrer\" content=\"unsafe-url\"><p>hi</p></body>"), std::string::npos);
}

TEST(DetachedStyles, StyleThatCouldFetchIsReadFromDataSheets) {
  // The link element expected in place of a sheet. Attributes go after the href exactly as given,
  // so a caller passes them with their leading space.
  const auto sheet = [](std::string_view css, std::string_view attributes = {}) {
    return "<link rel=\"stylesheet\" href=\"data:text/css;base64," + base64_encode(css) + "\"" + std::string(attributes) + ">";
  };
  struct Case {
    std::string_view html;
    std::string want;
  };
  // Moved attributes are numbered in order and share one sheet at the end: the two elements with
  // cursor and background get 1 and 2, and one link holds both rules. A semicolon inside quotes,
  // as in "b;c.png", does not end a declaration, and an existing !IMPORTANT is not doubled. Kept
  // text is escaped again for the attribute, while the sheet gets it decoded: "&#122;" becomes "z"
  // and an unknown reference stays as written.
  const Case cases[] = {
      // Nothing that could fetch: the markup comes back as it was.
      {"<p style=\"color:red\">x</p><style>p{color:blue}</style>", "<p style=\"color:red\">x</p><style>p{color:blue}</style>"},
      {"<p>a < b</p><", "<p>a < b</p><"},
      {"", ""},
      // A sheet with a function becomes a data: sheet with its attributes; what follows stays.
      {"<STYLE media=print>.a{background:url(https://t.example/a.png)}</style ><p>x</p>",
       sheet(".a{background:url(https://t.example/a.png)}", " media=print") + "<p>x</p>"},
      {"<style>.a{cursor:url(x)}", sheet(".a{cursor:url(x)}")},
      // A style attribute keeps what cannot fetch and moves the rest to a rule of its own, also
      // when its parentheses or quotes are written as character references.
      {"<div class=a style='color:red; background:url(\"https://t.example/b;c.png\")'>x</div>",
       "<div class=a style=\"color:red;\" data-moved-style=\"1\">x</div>" +
           sheet("[data-moved-style=\"1\"]{background:url(\"https://t.example/b;c.png\") !important;}\n")},
      {"<td style=\"background:url&#40;&quot;https://t.example/d.png&quot;&#x29;\" width=2>",
       "<td style=\"\" data-moved-style=\"1\" width=2>" +
           sheet("[data-moved-style=\"1\"]{background:url(\"https://t.example/d.png\") !important;}\n")},
      {"<i style=cursor:url(x),auto>a</i><b style=\"background:image-set('y' 1x) !IMPORTANT\">b</b>",
       "<i style=\"\" data-moved-style=\"1\">a</i><b style=\"\" data-moved-style=\"2\">b</b>" +
           sheet("[data-moved-style=\"1\"]{cursor:url(x),auto !important;}\n"
                 "[data-moved-style=\"2\"]{background:image-set('y' 1x) !IMPORTANT;}\n")},
      {"<b style=\"font-family:'A&amp;B'; background:url(&#122;&unknown;)\">",
       "<b style=\"font-family:'A&amp;B';\" data-moved-style=\"1\">" +
           sheet("[data-moved-style=\"1\"]{background:url(z&unknown;) !important;}\n")},
      // Only the first style attribute counts, as in the browser; comments and SVG sheets stay.
      {"<p style=\"color:red\" style=\"background:url(z)\">", "<p style=\"color:red\" style=\"background:url(z)\">"},
      {"<!-- <p style=\"background:url(z)\"> -->", "<!-- <p style=\"background:url(z)\"> -->"},
      {"<svg><style>.s{fill:url(#g)}</style></svg>", "<svg><style>.s{fill:url(#g)}</style></svg>"},
      // Markup that never closes ends the scan without losing a byte.
      {"<p style=\"background:url(z)", "<p style=\"\" data-moved-style=\"1\"" + sheet("[data-moved-style=\"1\"]{background:url(z) !important;}\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(detached_styles(c.html), c.want);
  }
}

TEST(MessageDocument, AllowedImagesAreAskedForFromDataSheetsOnly) {
  auto shown = message_document("<div style=\"background:url(https://t.example/a.png)\">x</div>", true);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_NE(shown->find("data-moved-style=\"1\""), std::string::npos);
  EXPECT_NE(shown->find("style-src 'unsafe-inline' data:"), std::string::npos);
  auto blocked = message_document("<div style=\"background:url(https://t.example/a.png)\">x</div>", false);
  ASSERT_TRUE(blocked) << blocked.error();
  // With images blocked the style stays where it was, since the policy already refuses its web
  // address and no data: sheet is allowed.
  EXPECT_NE(blocked->find("<div style=\"background:url(https://t.example/a.png)\">x</div>"), std::string::npos);
  EXPECT_EQ(blocked->find("data:text/css"), std::string::npos);
}

TEST(MessageSecurityPolicy, RunsNothingAndFetchesOnlyImagesWhenAllowed) {
  // The text is compared whole, so a directive added, dropped or reordered fails here. Scripts are
  // stopped twice, by default-src and by a sandbox without allow-scripts. The form, base and frame
  // directives are spelled out because default-src does not cover them.
  EXPECT_EQ(message_security_policy(false),
            "default-src 'none'; img-src data:; style-src 'unsafe-inline'; font-src data:; form-action 'none'; "
            "base-uri 'none'; frame-ancestors 'self'; sandbox allow-same-origin");
  EXPECT_NE(message_security_policy(true).find("img-src data: https: http:;"), std::string::npos);
}

}  // namespace
}  // namespace kelm::app
