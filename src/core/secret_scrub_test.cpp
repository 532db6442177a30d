#include "core/secret_scrub.h"

#include <gtest/gtest.h>

#include <string>

namespace kelm {
namespace {

constexpr std::string_view kNone = "<none>";

std::string scrubbed(std::string_view text) {
  auto out = scrub_codes_and_passwords(text);
  return out ? *out : std::string(kNone);
}

TEST(ScrubCodesAndPasswords, ReplacesCodesNearCodeWordsAndLeavesOtherNumbers) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"Your verification code is 482913.", "Your verification code is [code removed]."},
      {"Use OTP 1234 to sign in", "Use OTP [code removed] to sign in"},
      {"PIN: 77881 expires soon", "PIN: [code removed] expires soon"},
      {"Your code is 482913, valid for ten minutes",
       "Your code is [code removed], valid for ten minutes"},
      {"code 1234,56 paid", kNone},
      {"one-time 998877 and 2fa 123456", "one-time [code removed] and 2fa [code removed]"},
      {"Your zip code is 10001", kNone},
      {"Tracking code 55512345 for your parcel", kNone},
      {"Invoice 2024 is attached, code below", kNone},
      {"code INV12345", kNone},
      {"code 12345%", kNone},
      {"code 1234/56", kNone},
      {"code 1234.5", kNone},
      {"code at 1234:30", kNone},
      {"code #123456", kNone},
      {"code 123", kNone},
      {"Call 5551234 tomorrow", kNone},
      // The code word more than 48 bytes before or 32 bytes after the digits.
      {"code xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx 482913", kNone},
      {"482913 xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx code", kNone},
      {"code xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx 482913",
       "code xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx [code removed]"},
      // Multi-byte characters at the window's edges are not cut.
      {"ééééééééééééééééééééééééé code 482913", "ééééééééééééééééééééééééé code [code removed]"},
      {"password: hunter2 thanks", "password: [code removed] thanks"},
      {"PWD=s3cr3t; then log in", "PWD=[code removed]; then log in"},
      {"Passwd :  abc, pwd:xyz", "Passwd :  [code removed], pwd:[code removed]"},
      {"password: [code removed]", kNone},
      {"reset your password today", kNone},
      {"", kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scrubbed(c.text), c.want);
  }
}

TEST(ScrubCodesAndPasswords, ScrubbingItsOwnOutputFindsNothing) {
  for (std::string_view text :
       {"Your code is 482913 and password: hunter2", "PIN 4321 and pwd=abc123 and OTP 99887766"}) {
    SCOPED_TRACE(text);
    auto once = scrub_codes_and_passwords(text);
    ASSERT_TRUE(once.has_value());
    EXPECT_EQ(once->find_first_of("0123456789"), std::string::npos) << *once;
    EXPECT_EQ(scrub_codes_and_passwords(*once), std::nullopt);
  }
}

}  // namespace
}  // namespace kelm
