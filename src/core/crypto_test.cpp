/*
 * Checks identifiers, random bytes, digests and base64 through their public functions. Random
 * output is tested by its shape, its length and the absence of repeats, while digests and
 * encodings are compared with fixed texts. The base64 tests then cover the refusals and a round
 * trip in both alphabets.
 */
#include "core/crypto.h"

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace kelm {
namespace {

using namespace std::string_literals;

TEST(NewUuid, IsARandomVersionFourUuidInLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid();
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    // The dashes follow 8, 4, 4 and 4 hex digits, which puts them at 8, 13, 18 and 23; every other
    // place must hold a lower-case digit.
    for (std::size_t j = 0; j < id.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(id[j], '-');
      } else {
        EXPECT_NE(std::string_view("0123456789abcdef").find(id[j]), std::string_view::npos);
      }
    }
    EXPECT_EQ(id[14], '4');                                                    // version
    // The top two bits of that byte are forced to 10, so its first digit runs from 1000 to 1011 in
    // binary: 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);  // variant
    seen.insert(id);
  }
  // A set drops duplicates, so a repeated identifier would leave fewer than 200.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomBytes, GivesTheAskedLengthAndDiffersBetweenCalls) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(a->size(), 32u);
  // Two equal draws of 256 random bits are too unlikely to make this fail by chance.
  EXPECT_NE(*a, *b);
  // Large requests are drawn in pieces; the tail is filled too.
  const std::size_t large = (std::size_t{1} << 21) + 5;
  // At 2^20 bytes a piece, this takes two full pieces and a last one of 5 bytes.
  auto big = random_bytes(large);
  ASSERT_TRUE(big.has_value()) << big.error();
  EXPECT_EQ(big->size(), large);
  EXPECT_NE(big->substr(large - 32), std::string(32, '\0'));
  // A request for nothing succeeds with an empty string, without a call to the generator.
  auto none = random_bytes(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(Sha256, MatchesTheStandardVectors) {
  struct Case {
    std::string input;
    std::string_view hex;
  };
  // The s suffix on the last input keeps the NUL and the letter after it; as a plain literal the
  // string would end at "a".
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a\0b"s, "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(sha256_hex(c.input), c.hex);
    EXPECT_EQ(hex_encode(sha256(c.input)), c.hex);
    EXPECT_EQ(sha256(c.input).size(), 32u);
  }
}

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  struct Case {
    std::string bytes;
    std::string_view standard;
    std::string_view url;
  };
  // The bytes FB FF split into the six-bit values 62, 63 and 60, which gives "+/8=" and so
  // exercises both letters that differ in the URL-safe form. The inputs of one to six letters go
  // through each padding length twice.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8=", "-_8"},
      {"\0\0\0"s, "AAAA", "AAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    auto back = base64_decode(c.standard);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64, RefusesMalformedTextWithAReason) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The expected reason depends on the order of the checks: length first, then the count of
  // trailing "=", then a scan from the left. The text with a line feed has 9 characters and fails
  // on length, while the one with a space has 8 and gets as far as the scan, which reports
  // position 4 counted from 0.
  const Case standard[] = {
      {"Zg=", "not valid base64: its length cannot hold whole bytes"},
      {"Zg", "not valid base64: its length cannot hold whole bytes"},
      {"Z===", "not valid base64: it has too much padding"},
      {"Zg==Zg==", "not valid base64: padding before the end at position 2"},
      {"-_8=", "not valid base64: a character outside its alphabet at position 0"},
      {"Zm9v\nYmFy", "not valid base64: its length cannot hold whole bytes"},
      {"Zm9v YmE", "not valid base64: a character outside its alphabet at position 4"},
  };
  for (const auto& c : standard) {
    SCOPED_TRACE(c.text);
    auto got = base64_decode(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The lengths leave remainders 0, 1 and 2 when divided by 3, so no padding, two signs and one
  // sign all occur.
  for (std::size_t length : {0u, 1u, 2u, 3u, 100u, 255u, 256u}) {
    const std::string bytes = all.substr(0, length);
    auto standard = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(standard.has_value()) << standard.error();
    EXPECT_EQ(*standard, bytes);
    // The URL-safe text is the standard text with two letters swapped and the padding dropped.
    std::string url = base64url_encode(bytes);
    EXPECT_EQ(url.find_first_of("+/="), std::string::npos) << url;
    std::ranges::replace(url, '-', '+');
    std::ranges::replace(url, '_', '/');
    // Rounding up to a multiple of four restores the padding the decoder demands: 256 bytes give
    // 342 letters, which grow to 344 with two "=".
    url.resize((url.size() + 3) / 4 * 4, '=');
    auto back = base64_decode(url);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, bytes);
  }
}

}  // namespace
}  // namespace kelm
