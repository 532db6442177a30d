#include "core/trouble.h"

#include <gtest/gtest.h>

namespace kelm {
namespace {

TEST(ClassifyTrouble, FirstMatchingClassWinsWhateverTheLetterCase) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"the account service answered 401", "not_signed_in"},
      {"Please SIGN IN again", "not_signed_in"},
      {"You are not signed in", "not_signed_in"},
      {"the token lacks the Mail.Read scope and the call timed out", "missing_scope"},
      {"Ollama does not have llama3 yet", "model_not_installed"},
      {"run `ollama pull qwen` first", "model_not_installed"},
      {"could not read the keychain: locked", "keychain"},
      {"could not read the system keyring: locked", "keychain"},
      {"system keyring locked", "keychain"},
      {"the server is not answering", "unreachable"},
      {"cannot reach imap.example.org", "unreachable"},
      {"Could not reach the collector", "unreachable"},
      {"DISCONNECTED by the peer", "unreachable"},
      {"the request timed out", "timeout"},
      {"the model did not finish", "timeout"},
      {"rate limit exceeded", "rate_limited"},
      {"Limited by the hourly RATE", "rate_limited"},
      {"the first-rate reply", "other"},
      {"no such table: mail_accounts", "not_found"},
      {"the folder was not found", "not_found"},
      {"HTTP 404", "not_found"},
      {"the signature does not verify", "signature"},
      {"something else broke", "other"},
      {"", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_trouble(c.text), c.want);
  }
}

}  // namespace
}  // namespace kelm
