/*
 * Checks which links open_link accepts, what it prints or answers when the desktop has no handler,
 * and how reveal_file shows an item or falls back to its folder. The outcome is steered from
 * outside: the XDG folders are pointed at an empty directory, or a file manager from the support
 * code answers on the bus. Those variables stay set for the rest of the process, so later tests in
 * it run with them too.
 */
#include "platform/opener.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/file_manager.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"

namespace kelm::platform {
namespace {

constexpr std::string_view kRefused = "only web, mail and telephone links open in another program";

TEST(Opener, HandsOnlyWebMailAndTelephoneLinksToTheDesktop) {
  // "HTTP:" passes because case is ignored, "https" fails for want of its colon, and the leading
  // space fails because the match starts at the first byte.
  const struct {
    std::string_view url;
    bool openable;
  } cases[] = {
      {"https://example.com/a?b=c", true},
      {"HTTP://example.com", true},
      {"mailto:founder@example.com", true},
      {"tel:+441234", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"app.kelm.desktop://oauth/callback?code=c&state=s", false},
      {"https", false},
      {" https://example.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_openable_link(c.url), c.openable);
    // Opening these could start a real program and make GIO read its folders before the next test
    // has replaced them.
    if (c.openable) continue;
    ::testing::internal::CaptureStderr();
    auto opened = open_link(c.url, WithoutHandler::kPrintAddress);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), kRefused);
  }
}

// GIO reads its folders once per process; this is the only test here that reaches them.
TEST(Opener, WithoutAHandlerTheAddressIsPrintedOrTheFailureSaid) {
  support::TempDir empty;
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) {
    ASSERT_EQ(::setenv(name, empty.path().c_str(), 1), 0);
  }
  const std::string url = "https://id.example.com/authorize?state=s1&code_challenge=c1";

  ::testing::internal::CaptureStderr();
  auto printed = open_link(url, WithoutHandler::kPrintAddress);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Open this address in your browser to continue: " + url + "\n");
  EXPECT_TRUE(printed) << printed.error();

  // A link from a mail reaches the terminal as one line without a control character of its own:
  // what a terminal would take for an escape sequence is percent-encoded, as a browser reads it.
  struct Case {
    std::string url;
    std::string shown;
  };
  // A hex escape takes every hex digit after it, so the C2 9B row is split before "31m". That pair
  // is the control U+009B and is encoded whole, while a lone 9B is no valid UTF-8 and is encoded
  // by itself.
  const Case cases[] = {
      {"https://a.example/\x1b]0;pwned\x07x", "https://a.example/%1B]0;pwned%07x"},
      {"https://a.example/\x1b[2J\x1b[1;1H", "https://a.example/%1B[2J%1B[1;1H"},
      {"https://a.example/line\nForged: yes\r", "https://a.example/line%0AForged: yes%0D"},
      {"https://a.example/\x7f\x08", "https://a.example/%7F%08"},
      {"https://a.example/\xc2\x9b"
       "31m",
       "https://a.example/%C2%9B31m"},
      {"https://a.example/\x9b\xff", "https://a.example/%9B%FF"},
      {"https://a.example/caf\xc3\xa9/\xe2\x82\xac", "https://a.example/caf\xc3\xa9/\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(open_link(c.url, WithoutHandler::kPrintAddress));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Open this address in your browser to continue: " + c.shown + "\n");
  }

  ::testing::internal::CaptureStderr();
  // With kFail the missing handler is not answered early: GIO's launch is tried and its error
  // comes back.
  auto refused = open_link(url, WithoutHandler::kFail);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
  EXPECT_EQ(refused.error().find("state=s1"), std::string::npos) << refused.error();
}

TEST(Opener, RevealAsksTheFileManagerToShowTheItemSelected) {
  auto manager = support::FileManagerService::start();
  ASSERT_TRUE(manager) << manager.error();
  support::TempDir dir;
  // An unescaped "#" would begin a URI's fragment, so it must arrive as %23, and the space as %20.
  const auto file = dir.write_file("a b/report #1.pdf", "x");
  const auto shown = reveal_file(file.string());
  ASSERT_TRUE(shown) << shown.error();
  const auto calls = (*manager)->shown();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0],
            std::vector<std::string>{"file://" + dir.path().string() + "/a%20b/report%20%231.pdf"});
}

// Without a file manager that answers the interface, the item's folder is opened instead; here
// nothing can open it either, and the sentence says which folder that was.
TEST(Opener, WithoutAFileManagerRevealOpensTheItemsFolder) {
  // Only the bus matters here: with no file manager on it, ShowItems fails in a way nobody_answers
  // accepts.
  auto bus = support::ensure_secret_service();
  ASSERT_TRUE(bus) << bus.error();
  support::TempDir empty;
  for (const char* name :
       {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) {
    ASSERT_EQ(::setenv(name, empty.path().c_str(), 1), 0);
  }
  support::TempDir dir;
  const auto file = dir.write_file("notes/plan.md", "x");
  const auto shown = reveal_file(file.string());
  ASSERT_FALSE(shown);
  // This wording is open_file's, while reveal_file's own failures say "could not show", so it
  // proves that the fallback was taken.
  EXPECT_TRUE(
      shown.error().starts_with("the desktop could not open " + (dir / "notes").string() + ": "))
      << shown.error();
}

}  // namespace
}  // namespace kelm::platform
