/*
 * Table-driven checks of how the two environment variables are read, each row setting one variable
 * through ScopedEnv and comparing the answer with the expected one.
 */
#include "cloud/endpoints.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cloud/cloud_fixture.h"
#include "net/endpoints.h"

namespace kelm::cloud {
namespace {

using testing::ScopedEnv;

// " TRUE " passes because blanks are trimmed and case is folded, and the row with U+00A0 and
// U+2003 needs trimming beyond ASCII. "tr ue" stays off because an inner blank is kept.
TEST(LocalOnly, OnlyTheFourWordsTurnItOn) {
  const struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {
      {std::nullopt, false}, {" TRUE ", true}, {"Yes", true},       {"1", true},        {"on", true},
      {"\t\u00a0true\u2003", true}, {"y", false}, {"2", false}, {"enabled", false}, {"", false},
      {"\xff", false},       {"tr ue", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env("KELM_LOCAL_ONLY", c.value);
    EXPECT_EQ(local_only(), c.on);
  }
}

// Unlike KELM_LOCAL_ONLY, this variable is compared as it stands, so "Staging" and "staging " both
// give production.
TEST(EnvBaseUrls, OnlyTheExactLowerCaseWordsSelectStaging) {
  const net::Endpoints& e = net::endpoints();
  const struct {
    std::optional<std::string> value;
    bool staging;
  } cases[] = {
      {std::nullopt, false}, {"stage", true},     {"staging", true}, {"Staging", false},
      {"STAGE", false},      {"staging ", false}, {"", false},       {"production", false},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the same expectations.
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env("KELM_ENV", c.value);
    const BaseUrls urls = env_base_urls();
    EXPECT_EQ(urls.identity, c.staging ? e.staging_account_identity : e.account_identity);
    EXPECT_EQ(urls.api, c.staging ? e.staging_account_api : e.account_api);
    EXPECT_EQ(urls.web_app, c.staging ? e.staging_account_web : e.account_web);
    EXPECT_EQ(chosen_environment(), c.staging ? Environment::Staging : Environment::Production);
  }
}

}  // namespace
}  // namespace kelm::cloud
