/*
 * Exercises the answer to a page request from end to end on small in-memory tables, and its
 * decoding, typing and policy steps one at a time. The fixture packs a handful of files with
 * brotli and points a table at them, so its members own the bytes that the table merely views; its
 * log callback splits lines by level into two lists for the tests to compare. Tests that need an
 * unusual table, such as one without a page or with a cut stream, build their own. The last test
 * runs on the table compiled into the program.
 */
#include "app/assets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <brotli/encode.h>

namespace kelm::app {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

constexpr std::string_view kPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc:";

std::string pack(std::string_view bytes) {
  // The size goes in as the room available and comes back as the bytes written.
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  // Without this cut the unused zero bytes would follow the stream, and serving the entry would
  // fail as damaged because input is left over.
  out.resize(size);
  return out;
}

const std::string kIndex = "<!doctype html>\n<html lang=\"en\"><head><title>Kelm</title></head><body></body></html>";
const std::string kScript = "console.log('app');";
// The s suffix keeps the zero bytes; from a plain literal the string would end after "wOF2".
const std::string kFont = "wOF2\x00\x01\x00\x00rest of the font"s;
const std::string kPng = "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"s;
const std::string kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";
const std::string kJson = "{\"hello\":\"world\"}";
const std::string kCss = "body{color:red}";

// A small table shaped like the built page: sorted keys, brotli bytes, three script hashes.
class AssetTest : public ::testing::Test {
 protected:
  // Builds in a fixed order: sort the files, pack them all, then take views of both. Once entries_
  // is filled, files_ and packed_ must not grow or be reordered, or the views would point at moved
  // strings.
  AssetTest() {
    files_ = {
        {"/about.html", "<html><body>about</body></html>"},
        {"/assets/0_merged-B4vR05nz.svg", kSvg},
        {"/assets/fraunces-nC9y74WR.woff2", kFont},
        {"/assets/index-B9ZiOrPQ.css", kCss},
        {"/assets/index-IOhAGR9z.js", kScript},
        {"/assets/kelm-light-9ee3wuhK.png", kPng},
        {"/assets/main-7Lfo-cay.json", kJson},
        {"/docs/index.html", "<html><body>docs</body></html>"},
        {"/index.html", kIndex},
        {"/notes.weird", "plain words"},
        {"/LICENSE", "plain words"},
    };
    // Byte order puts capitals first, so "/LICENSE" moves from the end of the list to the front,
    // where the binary search expects it.
    std::sort(files_.begin(), files_.end());
    for (const auto& [path, bytes] : files_) packed_.push_back(pack(bytes));
    for (size_t i = 0; i < files_.size(); ++i) entries_.push_back({files_[i].first, packed_[i]});
    table_.entries = entries_;
    table_.script_hashes = hashes_;
    table_.inline_hashes = inline_;
  }

  Result<AssetAnswer> serve(std::string_view path) {
    // Lines pile up over several calls, so a test that compares them after each request has to
    // clear the list in between.
    return serve_asset(table_, kPolicy, path, [this](LogLevel level, std::string_view line) {
      (level == LogLevel::kDebug ? debug_ : errors_).emplace_back(line);
    });
  }

  std::vector<std::pair<std::string, std::string>> files_;
  std::vector<std::string> packed_;
  std::vector<AssetEntry> entries_;
  // Made-up texts will do, because serving copies the hashes into the policy without checking them
  // against any script.
  const std::string_view hashes_[3] = {"'sha256-AAA='", "'sha256-BBB='", "'sha256-CCC='"};
  // The page is listed with no inline scripts, so this row adds nothing to its policy.
  const HtmlScriptHashes inline_[1] = {{"/index.html", {}}};
  AssetTable table_;
  std::vector<std::string> debug_;
  std::vector<std::string> errors_;
};

TEST_F(AssetTest, ServesEachPathByItsRules) {
  struct Case {
    std::string_view path;
    const std::string* body;  // nullptr: the body is not checked
    std::string_view type;
    bool html_policy;
  };
  // The type and the policy are decided separately. "/notes.weird" is typed as HTML because its
  // extension is unknown, yet it gets no policy because the entry's path does not end in ".html".
  // "/mail" gets both, since the entry found is "/index.html".
  const Case cases[] = {
      {"/", &kIndex, "text/html", true},
      {"", &kIndex, "text/html", true},
      {"/index.html", &kIndex, "text/html", true},
      // Routes of the page's own router fall back to the page.
      {"/mail", &kIndex, "text/html", true},
      {"/mail/inbox/", &kIndex, "text/html", true},
      // Missing files with an extension fall back as well; the type follows the bytes first.
      {"/assets/missing-XXXX.js", &kIndex, "text/html", true},
      {"/assets/index-IOhAGR9z.js", &kScript, "text/javascript", false},
      {"/assets/index-IOhAGR9z.js/", &kScript, "text/javascript", false},
      {"/assets/index%2DIOhAGR9z.js", &kScript, "text/javascript", false},
      {"/assets/index-B9ZiOrPQ.css", &kCss, "text/css", false},
      {"/assets/fraunces-nC9y74WR.woff2", &kFont, "application/font-woff", false},
      {"/assets/0_merged-B4vR05nz.svg", &kSvg, "image/svg+xml", false},
      {"/assets/kelm-light-9ee3wuhK.png", &kPng, "image/png", false},
      {"/assets/main-7Lfo-cay.json", &kJson, "application/json", false},
      {"/about", nullptr, "text/html", true},  // name + ".html"
      {"/docs", nullptr, "text/html", true},   // name + "/index.html"
      {"/notes.weird", nullptr, "text/html", false},
      {"/LICENSE", nullptr, "application/octet-stream", false},
      // Bad escapes stay as written and find nothing; ".." is only a name and cannot leave the table.
      {"/assets/index%2Gjs", &kIndex, "text/html", true},
      {"/assets/index-IOhAGR9z.js%", &kIndex, "text/html", true},
      {"/assets/../index.html", &kIndex, "text/html", true},
      {"/..%2F..%2Fetc%2Fpasswd", &kIndex, "text/html", true},
      {"/%FF%FE", &kIndex, "text/html", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = serve(c.path);
    // An assertion rather than an expectation, because the checks below reach into the answer,
    // which a failed result does not have.
    ASSERT_TRUE(answer) << answer.error();
    if (c.body) {
      EXPECT_EQ(answer->body, *c.body);
    }
    EXPECT_EQ(answer->content_type, c.type);
    EXPECT_EQ(answer->security_policy.has_value(), c.html_policy);
  }
  // A fallback is not an error: an error line is logged only when "index.html" is missing too.
  EXPECT_TRUE(errors_.empty());
}

// The steps stop at the first hit: "/mail" runs through all three fallbacks, "/about" ends after
// one, and "/" looks for "index.html" at once and so logs nothing.
TEST_F(AssetTest, LogsEachFallbackStepAtDebugLevel) {
  ASSERT_TRUE(serve("/mail"));
  EXPECT_EQ(debug_, (std::vector<std::string>{"Asset `mail` not found; fallback to mail.html",
                                              "Asset `mail` not found; fallback to mail/index.html",
                                              "Asset `mail` not found; fallback to index.html"}));
  debug_.clear();
  ASSERT_TRUE(serve("/about"));
  EXPECT_EQ(debug_, (std::vector<std::string>{"Asset `about` not found; fallback to about.html"}));
  debug_.clear();
  ASSERT_TRUE(serve("/"));
  EXPECT_TRUE(debug_.empty());
}

// kPolicy has no script-src, so one is created at the end, starting with 'self'. The style-src
// stays as it was because the page holds no style placeholder, which leaves no style source to
// add.
TEST_F(AssetTest, ThePagePolicyAddsTheScriptHashesAfterSelfAndKeepsTheOtherDirectives) {
  auto answer = serve("/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->security_policy.value_or(""),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc:; "
            "script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'sha256-CCC='");
}

TEST(AssetPolicy, ExtendsScriptAndStyleSources) {
  const std::vector<std::string> scripts = {"'nonce-1'", "'sha256-X='"};
  const std::vector<std::string> styles = {"'nonce-2'"};
  struct Case {
    std::string_view policy, want;
  };
  // The second row shows the existing directives being extended in place: the double space and the
  // last semicolon vanish, and 'self' is added behind 'unsafe-inline' but not repeated where
  // script-src already has it. The third starts from an empty policy and gets both directives,
  // script-src first.
  const Case cases[] = {
      {"default-src 'self'", "default-src 'self'; script-src 'self' 'nonce-1' 'sha256-X='; style-src 'self' 'nonce-2'"},
      {"script-src 'self' blob:;  style-src 'unsafe-inline' ;",
       "script-src 'self' blob: 'nonce-1' 'sha256-X='; style-src 'unsafe-inline' 'self' 'nonce-2'"},
      {"", "script-src 'self' 'nonce-1' 'sha256-X='; style-src 'self' 'nonce-2'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    EXPECT_EQ(extend_policy(c.policy, scripts, styles), c.want);
  }
  // With no sources to add, neither directive is created, not even with 'self' alone.
  EXPECT_EQ(extend_policy("default-src 'self'", {}, {}), "default-src 'self'");
}

// Reads the numbers back out of the served body and rebuilds the expected policy from them, as
// they differ on every run.
TEST(AssetPolicy, FillsEachNoncePlaceholderWithAFreshNumberNamedInThePolicy) {
  const std::string page =
      "<html><script nonce=\"__KELM_SCRIPT_NONCE__\">a()</script><script nonce=\"__KELM_SCRIPT_NONCE__\">b()"
      "</script><style nonce=\"__KELM_STYLE_NONCE__\"></style></html>";
  // Kept in a variable of its own because the entry below only views these bytes.
  const std::string packed = pack(page);
  const AssetEntry entries[] = {{"/index.html", packed}};
  AssetTable table{entries, {}, {}};
  auto answer = serve_asset(table, "default-src 'self'", "/");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->body.find("__KELM_"), std::string::npos);
  // value_or returns a temporary here; binding it to a const reference keeps it alive to the end
  // of the test.
  const std::string& policy = answer->security_policy.value_or("");
  std::vector<std::string> nonces;
  for (size_t at = 0; (at = answer->body.find("nonce=\"", at)) != std::string::npos;) {
    // Skips the 7 characters of the attribute's opening, so the substring runs from the first
    // digit up to the closing quote.
    at += 7;
    nonces.push_back(answer->body.substr(at, answer->body.find('"', at) - at));
  }
  ASSERT_EQ(nonces.size(), 3u);
  // Both scripts carry the same placeholder, so equal numbers would mean one draw was shared; two
  // separate 64-bit draws agree once in 2^64.
  EXPECT_NE(nonces[0], nonces[1]);
  // The table has no hashes, so the policy names the nonces alone, the script ones in page order.
  EXPECT_EQ(policy, "default-src 'self'; script-src 'self' 'nonce-" + nonces[0] + "' 'nonce-" + nonces[1] +
                        "'; style-src 'self' 'nonce-" + nonces[2] + "'");
}

TEST(AssetServe, FailsOnlyWithoutAPageAndOnADamagedEntry) {
  const std::string script = pack("x()");
  const AssetEntry no_page[] = {{"/app.js", script}};
  std::vector<std::string> errors;
  auto log = [&](LogLevel level, std::string_view line) {
    if (level == LogLevel::kError) errors.emplace_back(line);
  };
  // All four names tried for "/mail" are absent, "index.html" included. The table is a temporary
  // that lives until the call is over, which is enough because the result holds its own strings.
  auto missing = serve_asset(AssetTable{no_page, {}, {}}, "", "/mail", log);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "asset not found: /mail");
  EXPECT_EQ(errors, std::vector<std::string>{"asset not found: /mail"});

  // Five bytes are only the start of the stream, so the decoder asks for input that is not there
  // and the entry counts as damaged.
  const std::string truncated = pack("<html>a page long enough to be cut</html>").substr(0, 5);
  // Written in sorted order by hand, since nothing sorts this table before the search.
  const AssetEntry damaged[] = {{"/index.html", truncated}, {"/x.js", "not brotli at all"}};
  auto cut = serve_asset(AssetTable{damaged, {}, {}}, "", "/");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "the page file /index.html built into the program is damaged");
  auto junk = serve_asset(AssetTable{damaged, {}, {}}, "", "/x.js");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error(), "the page file /x.js built into the program is damaged");
}

TEST(AssetDecode, DecodesEscapesAndReplacesInvalidText) {
  struct Case {
    std::string_view in, want;
  };
  // Escapes that are cut off or not hex stay as written, and either letter case is read. A lone FF
  // byte is not valid UTF-8 and turns into U+FFFD, the bytes EF BF BD. An encoded slash becomes a
  // plain one, and ".." is not resolved.
  const Case cases[] = {
      {"/a%2Db", "/a-b"},     {"/a%2db", "/a-b"},          {"/%", "/%"},
      {"/%4", "/%4"},         {"/%zz", "/%zz"},            {"/caf%C3%A9", "/caf\xc3\xa9"},
      {"/%FF", "/\xef\xbf\xbd"}, {"/a%2F..%2Fb", "/a/../b"}, {"/plain", "/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode(c.in), c.want);
  }
}

TEST(AssetType, RecognisesTheBytesBeforeTheName) {
  struct Case {
    std::string_view name, bytes, want;
  };
  // The first three rows are settled by the bytes, whatever the name says; the third also shows
  // that leading spaces and capitals do not hide the doctype. The svg row is the exception, where
  // the name wins. In the others no signature matches and the extension decides: the four dots of
  // "x.mp4", for instance, are too short to hold a mark at byte 4.
  const Case cases[] = {
      {"x.bin", "\x89PNG\r\n\x1a\nxx"sv, "image/png"},
      {"x.js", "wOFFxxxx"sv, "application/font-woff"},
      {"mail", "  <!DOCTYPE html><html>"sv, "text/html"},
      {"x.svg", "<html> in an svg"sv, "image/svg+xml"},
      {"x.css", "a{}"sv, "text/css"},
      {"x.less", "a{}"sv, "text/css"},
      {"x.sass", "a{}"sv, "text/css"},
      {"x.styl", "a{}"sv, "text/css"},
      {"x.csv", "a,b"sv, "text/csv"},
      {"x.ico", "??"sv, "image/vnd.microsoft.icon"},
      {"x.mjs", "x"sv, "text/javascript"},
      {"x.jsonld", "{}"sv, "application/ld+json"},
      {"x.mp4", "...."sv, "video/mp4"},
      {"x.rtf", "{\\rtf"sv, "application/rtf"},
      {"x.txt", "words"sv, "text/plain"},
      {"x.bin", "words"sv, "application/octet-stream"},
      {"x.unknown", "words"sv, "text/html"},
      {"README", "words"sv, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content_type_of(c.name, c.bytes), c.want);
  }
}

// Holds for a built page and for the placeholder alike, as the placeholder has the same title and
// no script files.
TEST(EmbeddedAssets, TheBuiltTableServesThePageWithItsPolicy) {
  const AssetTable& table = embedded_assets();
  ASSERT_FALSE(table.entries.empty());
  // The lookup relies on this order; an unsorted table would lose files without any error.
  EXPECT_TRUE(std::is_sorted(table.entries.begin(), table.entries.end(),
                             [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; }));
  auto page = serve_asset(table, kPolicy, "/");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_NE(page->body.find("<title>Kelm</title>"), std::string::npos);
  ASSERT_TRUE(page->security_policy);
  // Every script file's hash must be in the page's policy, whether or not the page names that
  // script itself.
  for (auto hash : table.script_hashes) {
    EXPECT_NE(page->security_policy->find(std::string(hash)), std::string::npos) << hash;
  }
  // Every entry decompresses, and every script is named by a hash.
  size_t scripts = 0;
  for (const auto& entry : table.entries) {
    SCOPED_TRACE(entry.path);
    auto file = serve_asset(table, kPolicy, entry.path);
    ASSERT_TRUE(file) << file.error();
    if (entry.path.ends_with(".js")) ++scripts;
  }
  // One hash for each ".js" entry. Without scripts both counts are 0, because the generated span
  // then has length 0 although its array holds one empty filler.
  EXPECT_EQ(table.script_hashes.size(), scripts);
}

}  // namespace
}  // namespace kelm::app
