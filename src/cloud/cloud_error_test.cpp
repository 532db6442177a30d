/*
 * Fixes how failures of the account service are read, converted and written. One table runs status
 * and body pairs through `read_cloud_error` and compares kind and exact message, so any change of
 * wording in the code must be made here too. The other tests check that an error keeps its kind
 * when it becomes an `Error`, and that its JSON holds the kind and the message alone.
 */
#include "cloud/cloud_error.h"
#include "core/json_writer.h"
#include "core/trouble.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelm::cloud {
namespace {

using Kind = CloudError::Kind;

// Begins with a space because it is joined directly to the service's message or to the cut body.
constexpr const char* kScopeTail =
    " Signing in again will grant it — refreshing will not, because a refresh cannot widen what a token is allowed "
    "to reach.";

TEST(ReadCloudError, EachStatusAndBodyGivesItsKindAndMessage) {
  // Longer than 200 characters and not JSON, so the expected message is its first 200 characters
  // plus the tail.
  const std::string html = "<html><body>" + std::string(300, 'x') + "</body></html>";
  std::string two_byte;
  // Each letter takes two bytes in UTF-8, making 600 bytes. The row that uses it expects 400
  // bytes, which is 200 letters; a cut by bytes would leave 100.
  for (int i = 0; i < 300; ++i) two_byte += "é";
  // Several rows differ in one detail. For 403, an empty `kelmCode` gives Refused but null gives
  // MissingScope. A body with just a code is Refused too, yet shows its raw text, as there is no
  // `error` to quote. A repeated key, a one-element array, a number as the error or trailing text
  // makes the record unreadable, so the raw body becomes the message.
  const struct {
    int status;
    std::string body;
    Kind kind;
    std::string message;
  } cases[] = {
      {401, R"({"error":"token revoked"})", Kind::NotSignedIn, "Your Kelm session has expired. Sign in again."},
      {403, R"({"error":"needs kelm.tasks.write"})", Kind::MissingScope, std::string("needs kelm.tasks.write") + kScopeTail},
      {403, R"({"error":"not your org","kelmCode":"org_mismatch"})", Kind::Refused, "not your org"},
      {403, R"({"error":"blocked","kelmCode":""})", Kind::Refused, "blocked"},
      {403, R"({"error":"no scope","kelmCode":null})", Kind::MissingScope, std::string("no scope") + kScopeTail},
      {403, html, Kind::MissingScope, html.substr(0, 200) + kScopeTail},
      {403, R"({"kelmCode":"x"})", Kind::Refused, R"({"kelmCode":"x"})"},
      {404, R"({"error":"gone"})", Kind::NotFound, "Kelm has no such record for this account."},
      {409, "", Kind::Stale, "Someone changed this task somewhere else. Reloading to pick it up."},
      {412, R"({"error":"join an organisation first"})", Kind::NoOrganization, "join an organisation first"},
      {428, R"({"error":"If-Match required"})", Kind::Stale, "If-Match required (this app did not send it — a bug here)"},
      {429, R"({"error":"slow down"})", Kind::RateLimited,
       "Too many requests. Kelm allows 20 every 5 minutes; try again shortly."},
      {500, "", Kind::Other, ""},
      {503, R"({"error":"  maintenance  "})", Kind::Other, "  maintenance  "},
      {502, std::string(300, 'p'), Kind::Other, std::string(200, 'p')},
      {502, two_byte, Kind::Other, two_byte.substr(0, 400)},
      {500, R"({"error":"a","error":"b"})", Kind::Other, R"({"error":"a","error":"b"})"},
      {500, R"(["from an array","code"])", Kind::Other, "from an array"},
      {403, R"(["from an array","code"])", Kind::Refused, "from an array"},
      {500, R"(["one"])", Kind::Other, R"(["one"])"},
      {500, R"({"error":5})", Kind::Other, R"({"error":5})"},
      {500, R"({"error":"x"} trailing)", Kind::Other, R"({"error":"x"} trailing)"},
      {201, "", Kind::Other, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    const CloudError error = read_cloud_error(static_cast<std::uint16_t>(c.status), c.body);
    // Compared by name so that a mismatch prints readable words instead of raw enum values.
    EXPECT_EQ(to_string(error.kind), to_string(c.kind));
    EXPECT_EQ(error.message, c.message);
  }
}

// The account service's kinds are the program's own by the same names; its Other is what failed
// beneath it, so a failure on this side keeps its kind when it becomes a sentence.
TEST(CloudErrorKind, IsTheProgramsKindOfTheSameNameAndOtherIsItsCause) {
  // Other is left out because it has no fixed partner; the checks after the loop cover it.
  const Kind kinds[] = {Kind::NotSignedIn, Kind::Stale,    Kind::MissingScope, Kind::Refused,
                        Kind::NoOrganization, Kind::NotFound, Kind::RateLimited};
  for (const Kind kind : kinds) {
    SCOPED_TRACE(to_string(kind));
    // The cause is set to `kTls` on purpose: if `error_kind` let the cause through for a named
    // kind, the comparison below would fail.
    const CloudError error{kind, "said", false, ErrorKind::kTls};
    // The qualified call names the program's kind and the other the service's, so the spellings in
    // both enums must stay equal.
    EXPECT_EQ(kelm::to_string(error_kind(error)), to_string(kind));
    EXPECT_EQ(to_error(error), "said");
    EXPECT_EQ(to_error(error).kind(), error_kind(error));
  }
  // With no cause given, the default `kOther` comes through.
  EXPECT_EQ(error_kind(CloudError{Kind::Other, "x"}), ErrorKind::kOther);
  // The kind shown to the page is Other, but the timeout survives in the cause and returns when
  // the error is converted.
  const auto unreachable = cloud_unreachable(Error(ErrorKind::kConnectTimeout, "took too long"));
  EXPECT_EQ(to_string(unreachable.error().kind), "Other");
  EXPECT_EQ(to_error(unreachable.error()), "could not reach Kelm: took too long");
  EXPECT_EQ(to_error(unreachable.error()).kind(), ErrorKind::kConnectTimeout);
  EXPECT_EQ(error_kind(cloud_fail(Error(ErrorKind::kKeyring, "locked")).error()),
            ErrorKind::kKeyring);
}

TEST(CloudErrorJson, IsKindThenMessage) {
  // Comparing the whole text fixes the key order and would reveal `unreachable` or `cause` if
  // either were written.
  EXPECT_EQ(write_json(CloudError{Kind::NoOrganization, "join one"}).dump(),
            R"({"kind":"NoOrganization","message":"join one"})");
  EXPECT_EQ(write_json(CloudError{Kind::NotSignedIn, "x"})["kind"], "NotSignedIn");
}

}  // namespace
}  // namespace kelm::cloud
