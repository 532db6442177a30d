#include "platform/keychain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "platform/keychain_memory.h"
#include "platform/keychain_wait.h"
#include "runtime/runtime.h"

namespace kelm::platform {
namespace {

using Operation = MemoryKeychain::Operation;

constexpr std::string_view kService = "app.kelm.test";
constexpr std::string_view kAccount = "kelm-tokens";
// U+1F600, two UTF-16 units.
constexpr std::string_view kAstral = "\xF0\x9F\x98\x80";

std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

std::string head(std::size_t n, std::string_view first_piece) {
  return std::string(kKeychainChunkedPrefix) + std::to_string(n) + '\x01' +
         std::string(first_piece);
}

std::string part(std::size_t i) { return std::string(kAccount) + ".part" + std::to_string(i); }

class KeychainTest : public ::testing::Test {
 protected:
  std::vector<std::string> stored_accounts() const { return keyring.accounts(kService); }
  std::optional<std::string> stored(std::string_view account) const {
    return keyring.raw(kService, account);
  }
  void set_ok(std::string_view value) {
    auto done = keychain_set(kService, kAccount, value);
    ASSERT_TRUE(done) << done.error();
  }
  std::optional<std::string> get_ok() {
    auto value = keychain_get(kService, kAccount);
    EXPECT_TRUE(value) << value.error();
    return value ? *value : std::nullopt;
  }

  MemoryKeychain keyring;
  KeychainBackendScope scope{keyring};
};

TEST_F(KeychainTest, StoresShortValuesPlainAndLongOrMarkedOnesChunked) {
  struct Case {
    std::string name;
    std::string value;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  const std::string a1280 = std::string(1280, 'a');
  const std::string a1281 = std::string(1281, 'a');
  const Case cases[] = {
      {"empty", "", {{std::string(kAccount), ""}}},
      {"1280 units are still plain", a1280, {{std::string(kAccount), a1280}}},
      {"1281 units are a head and one part",
       a1281,
       {{std::string(kAccount), head(2, std::string(1248, 'a'))}, {part(1), std::string(33, 'a')}}},
      {"a short value starting with U+0001 is a head alone",
       "\x01hi",
       {{std::string(kAccount), head(1, "\x01hi")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(keychain_delete(kService, kAccount));
    set_ok(c.value);
    std::vector<std::string> want_accounts;
    for (const auto& [account, text] : c.entries) {
      EXPECT_EQ(stored(account), text) << account;
      want_accounts.push_back(account);
    }
    std::sort(want_accounts.begin(), want_accounts.end());
    EXPECT_EQ(stored_accounts(), want_accounts);
    EXPECT_EQ(get_ok(), c.value);
  }
}

TEST_F(KeychainTest, NeverSplitsACharacterOutsideTheBasicPlane) {
  // "a" then 700 two-unit characters: the first piece ends at 1247 units, one short of the
  // limit, because the next character would not fit.
  const std::string value = "a" + repeat(kAstral, 700);
  set_ok(value);
  const auto first = stored(kAccount);
  ASSERT_TRUE(first);
  const std::string prefix = head(2, "");
  ASSERT_TRUE(first->starts_with(prefix));
  const std::string first_piece = first->substr(prefix.size());
  EXPECT_EQ(first_piece, "a" + repeat(kAstral, 623));
  EXPECT_EQ(utf16_length(first_piece), 1247u);
  EXPECT_EQ(stored(part(1)), repeat(kAstral, 77));
  EXPECT_EQ(get_ok(), value);

  // Only two-unit characters: every piece is full to exactly 1248 units.
  const std::string astral = repeat(kAstral, 1300);
  set_ok(astral);
  EXPECT_EQ(stored(kAccount), head(3, repeat(kAstral, 624)));
  EXPECT_EQ(stored(part(1)), repeat(kAstral, 624));
  EXPECT_EQ(stored(part(2)), repeat(kAstral, 52));
  for (const auto& account : stored_accounts()) {
    EXPECT_TRUE(valid_utf8(*stored(account))) << account;
  }
  EXPECT_EQ(get_ok(), astral);
}

TEST_F(KeychainTest, AShortValueOverFivePiecesRemovesPartsOneToFourAndStopsAtFive) {
  set_ok(std::string(5 * 1248, 'b'));
  EXPECT_EQ(stored_accounts(),
            (std::vector<std::string>{std::string(kAccount), part(1), part(2), part(3), part(4)}));
  // A stray part past the gap must survive: the walk ends at the first part that is missing.
  keyring.put_raw(kService, part(6), "stray");
  set_ok("short");
  EXPECT_EQ(stored_accounts(), (std::vector<std::string>{std::string(kAccount), part(6)}));
  EXPECT_EQ(get_ok(), "short");
}

TEST_F(KeychainTest, AChunkedValueWithAMissingPartReadsAsNothing) {
  set_ok(std::string(4 * 1248, 'c'));
  keyring.erase_raw(kService, part(2));
  EXPECT_EQ(get_ok(), std::nullopt);
}

TEST_F(KeychainTest, AHeadThatDoesNotParseIsTheValueItself) {
  const std::string p(kKeychainChunkedPrefix);
  const std::string cases[] = {
      p + "0\x01"
          "abc",  // no pieces
      p + "33\x01"
          "abc",  // more than a reader accepts
      p + "x\x01"
          "abc",  // not a number
      p + "\x01"
          "abc",  // nothing before the mark
      p + "+\x01"
          "abc",  // a sign alone
      p + "-1\x01"
          "abc",  // signed
      p + "99999999999999999999999\x01"
          "abc",
      p + "2",  // no mark at all
  };
  for (const auto& raw : cases) {
    SCOPED_TRACE(raw);
    keyring.put_raw(kService, kAccount, raw);
    EXPECT_EQ(get_ok(), raw);
  }
  // A plus sign and leading zeros are still a count.
  keyring.put_raw(kService, kAccount,
                  p + "+02\x01"
                      "ab");
  keyring.put_raw(kService, part(1), "cd");
  EXPECT_EQ(get_ok(), "abcd");
}

TEST_F(KeychainTest, MissingEntriesReadAsNothingAndDeleteWithoutError) {
  EXPECT_EQ(get_ok(), std::nullopt);
  EXPECT_TRUE(keychain_delete(kService, kAccount));
}

TEST_F(KeychainTest, DeleteRemovesTheHeadAndEveryPartItFinds) {
  set_ok(std::string(3 * 1248, 'd'));
  keyring.put_raw(kService, part(31), "stray");
  keyring.put_raw(kService, "other", "kept");
  ASSERT_TRUE(keychain_delete(kService, kAccount));
  EXPECT_EQ(stored_accounts(), std::vector<std::string>{"other"});
}

TEST_F(KeychainTest, EveryFailureIsASentenceWithTheKeyringsDescription) {
  struct Case {
    std::string name;
    Operation operation;
    std::string failing_account;
    std::string get_error;  // empty: get succeeds
    std::string set_error;
    std::string delete_error;
  };
  const Case cases[] = {
      {"open", Operation::kOpen, "", "could not open the system keyring: boom",
       "could not open the system keyring: boom", "could not open the system keyring: boom"},
      {"read", Operation::kRead, "", "could not read the system keyring: boom", "", ""},
      {"read of a part", Operation::kRead, part(1), "could not read the system keyring: boom", "", ""},
      {"write", Operation::kWrite, "", "", "could not save to the system keyring: boom", ""},
      {"remove", Operation::kRemove, "", "", "", "could not clear the system keyring: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keyring.clear_failures();
    set_ok(std::string(2000, 'e'));
    keyring.fail(c.operation, "boom", [&](std::string_view account) {
      return c.failing_account.empty() || account == c.failing_account;
    });
    auto got = keychain_get(kService, kAccount);
    if (c.get_error.empty()) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.get_error);
    }
    auto set = keychain_set(kService, kAccount, std::string(2000, 'f'));
    if (c.set_error.empty()) {
      EXPECT_TRUE(set);
    } else {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error(), c.set_error);
    }
    auto deleted = keychain_delete(kService, kAccount);
    if (c.delete_error.empty()) {
      EXPECT_TRUE(deleted);
    } else {
      ASSERT_FALSE(deleted);
      EXPECT_EQ(deleted.error(), c.delete_error);
    }
  }
}

TEST_F(KeychainTest, AFailedWriteLeavesThePreviousValueReadable) {
  const std::string previous = std::string(2 * 1248, 'o') + "old";  // head and parts 1, 2
  struct Case {
    std::string name;
    std::string new_value;
    std::string failing_account;
  };
  const Case cases[] = {
      {"a part it overwrote", std::string(5 * 1248, 'n'), part(3)},
      {"a part beyond the old ones", std::string(5 * 1248, 'n'), part(4)},
      {"the head, after every part", std::string(5 * 1248, 'n'), std::string(kAccount)},
      {"the head of a plain value", "new", std::string(kAccount)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keyring.clear_failures();
    ASSERT_TRUE(keychain_delete(kService, kAccount));
    set_ok(previous);
    keyring.fail(Operation::kWrite, "disk full",
                 [&](std::string_view account) { return account == c.failing_account; });
    auto set = keychain_set(kService, kAccount, c.new_value);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "could not save to the system keyring: disk full");
    EXPECT_EQ(get_ok(), previous);
    EXPECT_EQ(stored_accounts(),
              (std::vector<std::string>{std::string(kAccount), part(1), part(2)}));
  }
}

TEST_F(KeychainTest, AFailedFirstWriteLeavesNothingBehind) {
  keyring.fail(Operation::kWrite, "disk full",
               [](std::string_view account) { return account == part(2); });
  auto set = keychain_set(kService, kAccount, std::string(4 * 1248, 'n'));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "could not save to the system keyring: disk full");
  EXPECT_TRUE(stored_accounts().empty());
}

TEST_F(KeychainTest, AFailedWriteWhoseRepairFailsTooLeavesNothingRatherThanAWrongValue) {
  set_ok(std::string(3 * 1248, 'o'));
  // Part 1 takes the new piece, part 2 refuses it, and then part 1 refuses the old piece back.
  auto part_one_writes = std::make_shared<int>(0);
  keyring.fail(Operation::kWrite, "disk full", [part_one_writes](std::string_view account) {
    if (account == part(2)) return true;
    return account == part(1) && ++*part_one_writes > 1;
  });
  auto set = keychain_set(kService, kAccount, std::string(3 * 1248, 'n'));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "could not save to the system keyring: disk full");
  EXPECT_EQ(get_ok(), std::nullopt);
  EXPECT_TRUE(stored_accounts().empty());
}

TEST_F(KeychainTest, RefusesAValueOfMoreThan32PiecesBeforeWritingAnything) {
  set_ok("previous");
  const std::string most = std::string(32 * 1248, 'm');
  set_ok(most);
  EXPECT_EQ(stored_accounts().size(), 32u);
  EXPECT_EQ(get_ok(), most);

  set_ok("previous");
  for (const std::string& too_long :
       {std::string(32 * 1248 + 1, 'm'), "a" + repeat(kAstral, 16 * 1248)}) {
    auto set = keychain_set(kService, kAccount, too_long);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "could not save to the system keyring: the secret is too long to store");
    EXPECT_EQ(stored_accounts(), std::vector<std::string>{std::string(kAccount)});
    EXPECT_EQ(get_ok(), "previous");
  }
}

TEST_F(KeychainTest, ConcurrentWritersNeverMixTheirParts) {
  const std::string first = std::string(3000, 'x');
  const std::string second = std::string(3000, 'y');
  set_ok(first);
  std::atomic<bool> mixed = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t % 2 == 0) {
          (void)keychain_set(kService, kAccount, (i + t) % 4 < 2 ? first : second);
        } else {
          auto value = keychain_get(kService, kAccount);
          if (!value || !*value || (**value != first && **value != second)) mixed = true;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(mixed);
}

class ProviderKeyTest : public KeychainTest {};

TEST_F(ProviderKeyTest, StoresTrimmedKeysAndRemovesBlankOnes) {
  const std::string service(keychain_service());
  ASSERT_TRUE(save_provider_api_key(Provider::kClaude, "  sk-ant-1 \n"));
  EXPECT_EQ(keyring.raw(service, "anthropic-api-key"), "sk-ant-1");
  EXPECT_EQ(load_provider_api_key(Provider::kClaude), "sk-ant-1");
  EXPECT_EQ(load_provider_api_key(Provider::kOpenai), std::nullopt);

  ASSERT_TRUE(save_provider_api_key(Provider::kOpenai, "sk-2"));
  EXPECT_EQ(keyring.raw(service, "openai-api-key"), "sk-2");

  ASSERT_TRUE(save_provider_api_key(Provider::kClaude, " \t "));
  EXPECT_EQ(keyring.raw(service, "anthropic-api-key"), std::nullopt);
  ASSERT_TRUE(save_provider_api_key(Provider::kOpenai, std::nullopt));
  EXPECT_EQ(keyring.raw(service, "openai-api-key"), std::nullopt);

  // A blank value stored by someone else reads as no key; one with spaces reads trimmed.
  keyring.put_raw(service, "openai-api-key", "   ");
  EXPECT_EQ(load_provider_api_key(Provider::kOpenai), std::nullopt);
  keyring.put_raw(service, "openai-api-key", " sk-3 ");
  EXPECT_EQ(load_provider_api_key(Provider::kOpenai), "sk-3");
}

TEST_F(ProviderKeyTest, FailuresNameTheProvider) {
  keyring.fail(Operation::kWrite, "boom");
  keyring.fail(Operation::kRemove, "boom");
  keyring.fail(Operation::kRead, "boom");
  auto stored = save_provider_api_key(Provider::kClaude, "sk");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "cannot store the Claude key: could not save to the system keyring: boom");
  auto removed = save_provider_api_key(Provider::kOpenai, "");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "cannot remove the OpenAI key: could not clear the system keyring: boom");
  EXPECT_EQ(load_provider_api_key(Provider::kOpenai), std::nullopt);
}

TEST_F(KeychainTest, MailSecretsLiveUnderTheMailServiceAndFailuresReadAsNothing) {
  EXPECT_EQ(keychain_mail_service(), std::string(keychain_service()) + ".mail");
  EXPECT_EQ(read_mail_secret_blocking("imap-1"), std::nullopt);
  ASSERT_TRUE(keychain_set(keychain_mail_service(), "imap-1", "app-password"));
  EXPECT_EQ(keyring.raw(keychain_mail_service(), "imap-1"), "app-password");
  EXPECT_EQ(read_mail_secret_blocking("imap-1"), "app-password");
  keyring.fail(Operation::kRead, "locked");
  EXPECT_EQ(read_mail_secret_blocking("imap-1"), std::nullopt);
}

TEST_F(KeychainTest, ReadsWithADeadlineAnswerTheValueOrTheCallersSentence) {
  ASSERT_TRUE(keychain_set(kService, kAccount, "tokens"));
  runtime::Runtime runtime;

  auto in_time = runtime
                     .spawn_future(keychain_get_with_deadline(runtime, std::string(kService),
                                                              std::string(kAccount),
                                                              std::string(kKeyringDidNotRelease)))
                     .get();
  ASSERT_TRUE(in_time) << in_time.error();
  EXPECT_EQ(*in_time, "tokens");

  // A read that cannot finish until the test lets it: the waiter gives up with the sentence.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  KeychainRead stuck = [released]() -> Result<std::optional<std::string>> {
    released.wait();
    return std::optional<std::string>("late");
  };
  auto late = runtime
                  .spawn_future(keychain_read_with_deadline(runtime, std::move(stuck),
                                                            std::string(kKeyringNoAnswer),
                                                            std::chrono::milliseconds(1)))
                  .get();
  release.set_value();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the system keyring did not answer in time");
}

}  // namespace
}  // namespace kelm::platform
