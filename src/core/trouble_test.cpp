#include "core/trouble.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace kelm {
namespace {

TEST(TroubleClass, ComesFromTheKindWhateverTheSentenceSays) {
  struct Case {
    ErrorKind kind;
    std::string_view sentence;
    std::string_view want;
  };
  // Each sentence says something else than its kind, or nothing at all: only the kind counts.
  const Case cases[] = {
      {ErrorKind::kConnectTimeout, "could not connect to mail.example.org in time", "timeout"},
      {ErrorKind::kConnectTimeout, "", "timeout"},
      {ErrorKind::kTls, "could not make a secure connection to mail.example.org", "tls"},
      {ErrorKind::kTls, "the certificate of mail.example.org could not be verified", "tls"},
      {ErrorKind::kPlainText, "port 143 answers without TLS", "tls"},
      {ErrorKind::kOverrun, "it was still running after 10 minutes and was stopped", "timeout"},
      {ErrorKind::kKeyring, "the system keyring did not release the credential", "keychain"},
      {ErrorKind::kUnreachable, "nothing listens there", "unreachable"},
      {ErrorKind::kBroken, "the answer stopped halfway", "unreachable"},
      {ErrorKind::kTimeout, "took too long", "timeout"},
      {ErrorKind::kStalled, "went quiet", "timeout"},
      {ErrorKind::kNotSignedIn, "Your Kelm session has expired.", "not_signed_in"},
      {ErrorKind::kMissingScope, "this session may not read mail", "missing_scope"},
      {ErrorKind::kModelNotInstalled, "no qwen here", "model_not_installed"},
      {ErrorKind::kRateLimited, "too many requests", "rate_limited"},
      {ErrorKind::kNotFound, "Kelm has no such record for this account.", "not_found"},
      {ErrorKind::kSignature, "the update does not verify", "signature"},
      // Words the sentences of other kinds use do not move a failure of no particular kind.
      {ErrorKind::kOther, "could not connect to mail.example.org in time", "other"},
      {ErrorKind::kOther, "You are not signed in; the keychain timed out (401)", "other"},
      {ErrorKind::kBusy, "database is locked", "other"},
      {ErrorKind::kStale, "Someone changed this task somewhere else.", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.kind)) + ": " + std::string(c.sentence));
    EXPECT_EQ(trouble_class(c.kind), c.want);
    EXPECT_EQ(trouble_class(Error(c.kind, std::string(c.sentence))), c.want);
  }
}

TEST(ErrorKindName, EveryKindHasItsOwnNameThatReadsBack) {
  std::set<std::string_view> names;
  for (ErrorKind kind : every_error_kind()) {
    SCOPED_TRACE(to_string(kind));
    EXPECT_TRUE(names.insert(to_string(kind)).second);
    EXPECT_EQ(error_kind_from_string(to_string(kind)), kind);
  }
  EXPECT_EQ(to_string(ErrorKind::kConnectTimeout), "ConnectTimeout");
  EXPECT_EQ(to_string(ErrorKind::kNotSignedIn), "NotSignedIn");
  EXPECT_EQ(error_kind_from_string("notsignedin"), std::nullopt);
  EXPECT_EQ(error_kind_from_string(""), std::nullopt);
}

}  // namespace
}  // namespace kelm
