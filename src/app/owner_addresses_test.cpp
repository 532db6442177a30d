/*
 * Runs the owner-address functions against a new SQLite store in a temporary directory for each
 * test. The fixture puts settings, mailboxes and messages straight into the tables, and the tests
 * then read back the merged set, the separate sources, the alias list or the raw setting. Aliases
 * are stored as one comma-joined setting, so its updated_at stamp tells whether a call wrote or
 * left it alone. Tests that compare stamps first move the test clock forward.
 */
#include "app/owner_addresses.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json_writer.h"
#include "core/time.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace kelm::app {
namespace {

using Addresses = std::vector<std::string>;

class OwnerAddressesTest : public ::testing::Test {
 protected:
  // Opened here rather than in a constructor because ASSERT_TRUE needs a void function to return
  // from; googletest skips the test body when SetUp fails this way.
  void SetUp() override {
    auto opened = store::open_store(dir_ / "index.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
  }
  // The test clock is set through a free function and outlasts the fixture, so a time left in
  // place would leak into later tests of the same process.
  void TearDown() override { clear_test_now(); }

  store::Store& store() { return *store_; }

  // A failed ASSERT_TRUE here leaves only this helper: the failure is recorded, but the calling
  // test runs on.
  void exec(std::string_view sql) {
    auto lock = store::lock_store(*store_);
    ASSERT_TRUE(lock) << lock.error();
    auto done = (*lock)->exec(sql);
    ASSERT_TRUE(done) << done.error();
  }
  void save(std::string_view key, std::string_view value) {
    ASSERT_TRUE(store::save_setting(*store_, key, value));
  }
  // Gives nullopt when the key has no row, which is how the tests tell a deleted setting from a
  // rewritten one.
  std::optional<std::string> setting(std::string_view key) {
    return store::load_setting(*store_, key).value();
  }
  // Needs the row to exist, as step() must yield one. The lock is declared before the statement,
  // so the statement is destroyed while the lock is still held.
  std::string updated_at(std::string_view key) {
    auto lock = store::lock_store(*store_);
    auto statement = (*lock)->prepare("SELECT updated_at FROM sync_state WHERE key = ?1");
    EXPECT_TRUE(statement->bind(1, key));
    EXPECT_TRUE(statement->step().value());
    return statement->text(0);
  }
  void add_mailbox(std::string_view id, std::string_view address) {
    auto lock = store::lock_store(*store_);
    auto statement = (*lock)->prepare(
        "INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at) "
        "VALUES (?1, 'imap', ?2, ?1, '2026-01-01T00:00:00.000Z')");
    ASSERT_TRUE(statement->bind_all(id, address));
    ASSERT_TRUE(statement->run());
  }
  // Every message gets the same account and dates, so any order among sent-from addresses cannot
  // come from when they were sent.
  void add_message(std::string_view id, std::string_view from, std::string_view direction) {
    auto lock = store::lock_store(*store_);
    auto statement = (*lock)->prepare(
        "INSERT INTO messages (id, account, thread_id, from_email, received_at, first_seen_at, "
        "direction) "
        "VALUES (?1, 'acct', 't', ?2, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', ?3)");
    ASSERT_TRUE(statement->bind_all(id, from, direction));
    ASSERT_TRUE(statement->run());
  }
  // A failure is recorded and then becomes an empty list, so the caller's comparison can still
  // run.
  Addresses set() {
    auto addresses = owner_address_set(*store_);
    EXPECT_TRUE(addresses) << addresses.error();
    return addresses ? *addresses : Addresses{};
  }

  // Declared before store_ because members are destroyed in reverse order: the database is closed
  // before its directory goes.
  support::TempDir dir_;
  std::unique_ptr<store::Store> store_;
};

TEST_F(OwnerAddressesTest, SignedInAddressesKeepTheirStoredFormUntilNormalised) {
  // The empty item between the commas is dropped on loading, but the two spellings both stay, even
  // in the merged set; only normalise_addresses folds them into one.
  save(store::kOwnerEmails, "Me@Example.com,,me@example.com");
  EXPECT_EQ(load_owner_emails(store()).value(), (Addresses{"Me@Example.com", "me@example.com"}));
  EXPECT_EQ(set(), (Addresses{"Me@Example.com", "me@example.com"}));
  EXPECT_EQ(normalise_addresses(set()), Addresses{"me@example.com"});
}

TEST_F(OwnerAddressesTest, NormalisingTrimsLowerCasesAndKeepsTheFirstOfEach) {
  EXPECT_EQ(normalise_addresses(
                {" B@x.com", "a@x.com", "  ", "b@X.COM\t", "\u00C9@x.com", "\u00E9@x.com"}),
            (Addresses{"b@x.com", "a@x.com", "\u00E9@x.com"}));
}

TEST_F(OwnerAddressesTest, AMailboxDifferingOnlyInAsciiCaseAddsNothing) {
  save(store::kOwnerEmails, "Me@Example.com");
  add_mailbox("m1", "me@example.com");
  add_mailbox("m2", "Work@Example.com ");
  // The signed-in spelling wins over the matching mailbox m1, while m2 is new and comes out
  // trimmed and lower-cased.
  EXPECT_EQ(set(), (Addresses{"Me@Example.com", "work@example.com"}));
}

TEST_F(OwnerAddressesTest, SentFromAddressesAreUsedOnlyWhenNothingElseGivesAnAddress) {
  add_message("1", "Zed@Example.com", "out");
  add_message("2", "amy@example.com", "outbound");
  add_message("3", "them@example.com", "in");
  save(store::kOwnerAliases, "alias@example.com,amy@example.com");
  // With no sign-in and no mailbox, both "out" and "outbound" count as sent and "in" does not. The
  // senders come lower-cased and sorted, amy before zed, then the aliases; amy is already there,
  // so her alias adds nothing.
  EXPECT_EQ(set(), (Addresses{"amy@example.com", "zed@example.com", "alias@example.com"}));

  add_mailbox("m1", "box@example.com");
  // One mailbox is enough to switch the sent-from addresses off: zed disappears, and amy stays
  // only because she is also an alias, now in alias order.
  EXPECT_EQ(set(), (Addresses{"box@example.com", "alias@example.com", "amy@example.com"}));

  exec("DELETE FROM mail_accounts");
  save(store::kOwnerEmails, "me@example.com");
  EXPECT_EQ(set(), (Addresses{"me@example.com", "alias@example.com", "amy@example.com"}));
}

TEST_F(OwnerAddressesTest, SourcesAreKeptApartAndWrittenInFieldOrder) {
  save(store::kOwnerEmails, "Me@Example.com,,me@example.com");
  add_mailbox("m1", " Box@Example.com");
  auto empty = owner_address_sources(store());
  ASSERT_TRUE(empty) << empty.error();
  // Compared as dumped text so that the order of the keys counts as well as their values.
  EXPECT_EQ(
      write_json(*empty).dump(),
      R"({"signedIn":["Me@Example.com","me@example.com"],"connected":["box@example.com"],"aliases":[]})");

  // The same address may be both connected and an alias. The sources show it twice, where the
  // merged set would fold it.
  ASSERT_TRUE(add_owner_alias(store(), "box@example.com"));
  auto sources = owner_address_sources(store());
  ASSERT_TRUE(sources) << sources.error();
  EXPECT_EQ(sources->connected, Addresses{"box@example.com"});
  EXPECT_EQ(sources->aliases, Addresses{"box@example.com"});
}

TEST_F(OwnerAddressesTest, AddingStoresTheAddressTrimmedAndLowerCased) {
  EXPECT_EQ(add_owner_alias(store(), "  Founder@Example.COM \n").value(),
            Addresses{"founder@example.com"});
  // Two dots in a row are accepted before the "@", though the refusal cases below show that they
  // are not accepted in the domain.
  EXPECT_EQ(add_owner_alias(store(), "a..b@example.com").value(),
            (Addresses{"founder@example.com", "a..b@example.com"}));
  EXPECT_EQ(setting(store::kOwnerAliases), "founder@example.com,a..b@example.com");
  EXPECT_EQ(load_owner_aliases(store()).value(),
            (Addresses{"founder@example.com", "a..b@example.com"}));
}

TEST_F(OwnerAddressesTest, RefusesWhatIsNotAnAddressQuotingItAsTyped) {
  // "@example.com" is 12 bytes, so 242 letters make exactly 254, the longest address accepted; one
  // letter more makes 255 and is refused.
  const std::string local_242(242, 'a');
  const std::string cases[] = {
      "@example.com",
      "me@example",
      "me@.example.com",
      "me@example.com.",
      "me@exa..mple.com",
      "me@a@b.com",
      "me @example.com",
      "Me <Me@Example.com>",
      "me,you@example.com",
      "\"me\"@example.com",
      "me@",
      "meexample.com",
      "me\u00A0x@example.com",
      local_242 + "a@example.com",  // 255 bytes
      // 254 bytes as typed, 255 once U+0130 lower-cases to "i" and U+0307.
      std::string(240, 'a') + "\u0130@example.com",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // The added spaces must not show up in the error, while capitals must: the quoted text is
    // trimmed but not lower-cased.
    auto added = add_owner_alias(store(), "  " + text + " ");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), "\u201C" + text + "\u201D is not an email address.");
  }
  auto blank = add_owner_alias(store(), "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "\u201C\u201D is not an email address.");
  // None of the refusals above may have created the setting.
  EXPECT_EQ(setting(store::kOwnerAliases), std::nullopt);

  // Exactly 254 bytes after lower-casing is still an address.
  EXPECT_EQ(add_owner_alias(store(), local_242 + "@EXAMPLE.COM").value(),
            Addresses{local_242 + "@example.com"});
}

TEST_F(OwnerAddressesTest, KeepsAtMostTwentyAliasesButReaddingOneIsNotAChange) {
  Addresses twenty;
  for (int i = 0; i < 20; ++i) {
    twenty.push_back("a" + std::to_string(i) + "@example.com");
    ASSERT_TRUE(add_owner_alias(store(), twenty.back()));
  }
  auto refused = add_owner_alias(store(), "a20@example.com");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Kelm keeps at most 20 extra addresses.");

  const std::string stamp = updated_at(store::kOwnerAliases);
  // An hour later, any write would leave a different stamp, so an equal stamp proves that nothing
  // was written.
  set_test_now(now() + std::chrono::hours(1));
  // The list is full, yet this succeeds: "A7" lower-cases to an alias already held, and that is
  // settled before the limit applies.
  EXPECT_EQ(add_owner_alias(store(), "A7@Example.com").value(), twenty);
  EXPECT_EQ(updated_at(store::kOwnerAliases), stamp);
  EXPECT_EQ(load_owner_aliases(store()).value(), twenty);
}

TEST_F(OwnerAddressesTest, RemovingTheLastAliasDeletesTheSetting) {
  ASSERT_TRUE(add_owner_alias(store(), "one@example.com"));
  // The address to remove is trimmed and lower-cased like an added one. When nothing remains, the
  // row is deleted rather than left holding an empty list.
  EXPECT_EQ(remove_owner_alias(store(), " ONE@example.com ").value(), Addresses{});
  EXPECT_EQ(setting(store::kOwnerAliases), std::nullopt);
  EXPECT_EQ(load_owner_aliases(store()).value(), Addresses{});
}

TEST_F(OwnerAddressesTest, RemovingAnAddressThatIsNoAliasRewritesTheSameList) {
  save(store::kOwnerAliases, " One@example.com,,two@example.com");
  const std::string stamp = updated_at(store::kOwnerAliases);
  // Without the step forward, the rewrite could fall in the same millisecond as the save and leave
  // an equal stamp.
  set_test_now(now() + std::chrono::hours(1));
  // Removal does not check that its text is an address. It writes the list even when nothing
  // matches, and so tidies the hand-written value: trimmed, lower-cased and without the empty
  // item.
  EXPECT_EQ(remove_owner_alias(store(), "not an address").value(),
            (Addresses{"one@example.com", "two@example.com"}));
  EXPECT_EQ(setting(store::kOwnerAliases), "one@example.com,two@example.com");
  EXPECT_NE(updated_at(store::kOwnerAliases), stamp);
}

TEST_F(OwnerAddressesTest, SeedsTheFixedAliasOnceWhenTheTriggerIsTheFoundersAddress) {
  const OwnerAliasSeeding seeding{"trigger@example.com", "seeded@example.com"};

  // The trigger is missing: nothing written, so the check runs again later.
  save(store::kOwnerEmails, "me@example.com");
  EXPECT_FALSE(seed_owner_aliases_once(store(), seeding).value());
  EXPECT_EQ(setting(store::kOwnerAliasesSeeded), std::nullopt);
  EXPECT_EQ(setting(store::kOwnerAliases), std::nullopt);

  // The trigger arrives, in another case: the alias is added and the marker written.
  set_test_now(TimePoint(std::chrono::milliseconds(1'772'442'900'000)));
  save(store::kOwnerEmails, "me@example.com,Trigger@Example.com");
  EXPECT_TRUE(seed_owner_aliases_once(store(), seeding).value());
  EXPECT_EQ(load_owner_aliases(store()).value(), Addresses{"seeded@example.com"});
  // The marker holds the time of seeding: 1,772,442,900 seconds after the Unix epoch is 09:15 UTC
  // on 2 March 2026.
  EXPECT_EQ(setting(store::kOwnerAliasesSeeded), "2026-03-02T09:15:00.000Z");

  // The marker is there, with any value: nothing more happens.
  ASSERT_TRUE(remove_owner_alias(store(), "seeded@example.com"));
  save(store::kOwnerAliasesSeeded, "");
  // The trigger is still signed in and the alias has been removed, so only the marker stops it
  // from being added again. An alias the owner removes therefore stays removed.
  EXPECT_FALSE(seed_owner_aliases_once(store(), seeding).value());
  EXPECT_EQ(setting(store::kOwnerAliases), std::nullopt);
}

TEST_F(OwnerAddressesTest, SeedingWithTheAliasAlreadyStoredWritesTheMarkerAndAnswersNo) {
  const OwnerAliasSeeding seeding{"trigger@example.com", "seeded@example.com"};
  // A connected mailbox can be the trigger too, not only a signed-in address.
  add_mailbox("m1", "trigger@example.com");
  ASSERT_TRUE(add_owner_alias(store(), "Seeded@example.com"));
  // The answer says whether an alias was added, not whether the seeding was settled, so it is
  // false although the marker is written.
  EXPECT_FALSE(seed_owner_aliases_once(store(), seeding).value());
  EXPECT_NE(setting(store::kOwnerAliasesSeeded), std::nullopt);
  EXPECT_EQ(load_owner_aliases(store()).value(), Addresses{"seeded@example.com"});
}

TEST_F(OwnerAddressesTest, SeedingRefusedAtTwentyAliasesLeavesTheMarkerUnwritten) {
  save(store::kOwnerEmails, "trigger@example.com");
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(add_owner_alias(store(), "a" + std::to_string(i) + "@example.com"));
  auto seeded = seed_owner_aliases_once(store(), {"trigger@example.com", "seeded@example.com"});
  ASSERT_FALSE(seeded);
  EXPECT_EQ(seeded.error(), "Kelm keeps at most 20 extra addresses.");
  // The marker must not be written when the alias could not be added, or a later call would take
  // the seeding as done.
  EXPECT_EQ(setting(store::kOwnerAliasesSeeded), std::nullopt);
}

TEST_F(OwnerAddressesTest, SeedingIsOffWithoutItsTwoAddresses) {
  save(store::kOwnerEmails, "trigger@example.com");
  // The trigger address is signed in, so in the second case only the absent alias can be what
  // stops the seeding.
  for (const OwnerAliasSeeding& off :
       {OwnerAliasSeeding{"", ""}, OwnerAliasSeeding{"trigger@example.com", ""},
        build_owner_alias_seeding()}) {
    EXPECT_FALSE(seed_owner_aliases_once(store(), off).value());
  }
  EXPECT_FALSE(seed_owner_aliases_once(store()).value());
  // Seeding that is off must not leave a marker, which would block it once it is turned on.
  EXPECT_EQ(setting(store::kOwnerAliasesSeeded), std::nullopt);
  EXPECT_EQ(setting(store::kOwnerAliases), std::nullopt);
}

// Adding reads the joined list, changes it and writes it back. If two threads read the same list,
// the later write would drop the other's address. Twenty addresses fill the limit exactly, so a
// repeat stored twice would also show, as a refusal.
TEST_F(OwnerAddressesTest, ConcurrentAdditionsAreNeverLost) {
  Addresses wanted;
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    wanted.push_back("t" + std::to_string(i) + "@example.com");
    // The address is copied into the lambda, because wanted may move its strings when it grows
    // while the thread runs.
    threads.emplace_back([this, address = wanted.back()] {
      for (int attempt = 0; attempt < 3; ++attempt) EXPECT_TRUE(add_owner_alias(store(), address));
    });
  }
  for (auto& thread : threads) thread.join();
  auto stored = load_owner_aliases(store()).value();
  // The stored order depends on the threads. Both lists are sorted because "t10" comes before "t2"
  // as text.
  std::sort(stored.begin(), stored.end());
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(stored, wanted);
}

TEST_F(OwnerAddressesTest, StoreErrorsAreAnsweredUnchanged) {
  exec("DROP TABLE sync_state");
  // Adding, removing and reading the set share one result type, so all three run here, before the
  // loop checks that SQLite's message arrives without a prefix.
  for (auto result : {add_owner_alias(store(), "me@example.com"),
                      remove_owner_alias(store(), "me@example.com"), owner_address_set(store())}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no such table: sync_state");
  }
}

}  // namespace
}  // namespace kelm::app
