// Every read-change-write of the store against a writer of another process. Two stores opened on
// one file stand for two processes: each has its own connection and its own lock, as the running
// program and a headless driver do. The other writer commits at the worst moment for this one:
// just before the first statement with which this one goes to write (its BEGIN IMMEDIATE, or its
// first INSERT, UPDATE or DELETE), after whatever it read. Whatever either of them was answered
// ok for must stand afterwards.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/chief_of_staff.h"
#include "app/owner_addresses.h"
#include "filing/filing_kinds.h"
#include "index/accounts.h"
#include "index/chains.h"
#include "index/messages.h"
#include "ledger/rulings.h"
#include "model/telemetry.h"
#include "quests/quest_records.h"
#include "quests/quest_store.h"
#include "store/housekeeping.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace kelm::app::another_writer {
namespace {

using store::fixture::first_value;

// Whether the statement is one with which a connection goes to write.
bool takes_write_lock(std::string_view sql) {
  while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front()))) sql.remove_prefix(1);
  // Fifteen characters are enough, as the longest phrase looked for, BEGIN IMMEDIATE, has exactly
  // that many. A shorter statement gives a shorter head, and an empty one a head that matches
  // nothing.
  std::string head(sql.substr(0, 15));
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // A plain BEGIN is not listed because in SQLite it is deferred and takes no write lock. A
  // transaction opened that way is caught at its first INSERT, UPDATE or DELETE instead, after
  // whatever it read.
  for (std::string_view word : {"BEGIN IMMEDIATE", "INSERT", "UPDATE", "DELETE", "REPLACE"}) {
    if (head.starts_with(word)) return true;
  }
  return false;
}

// Runs the other writer once, on its own store, when this store's connection first goes to write.
class Interloper {
 public:
  // Installs the trace on the connection of own, while write is later run on other. The raw
  // connection is kept beyond the lock, which ends with this constructor, so both stores must
  // outlive this object. SQLite keeps one trace callback for each connection, so a second
  // Interloper on the same store would replace the first.
  Interloper(store::Store& own, store::Store& other, std::function<bool(store::Store&)> write)
      : other_(other), write_(std::move(write)) {
    auto lock = store::lock_store(own);
    EXPECT_TRUE(lock) << lock.error();
    if (lock) db_ = (*lock)->raw();
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &Interloper::on_statement, this);
  }
  // An empty mask turns the trace off. SQLite holds the bare address of this object, so without
  // this the queries that check the outcome would call into an object that is gone.
  ~Interloper() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  // The connection knows one address only: a copy would never be called, and its destructor would
  // take the trace off the original.
  Interloper(const Interloper&) = delete;
  Interloper& operator=(const Interloper&) = delete;

  // done_ has three states: empty while no write was seen, false when the other writer ran and was
  // refused, true when it was answered ok. This tells the first from the other two.
  bool ran() const { return done_.has_value(); }
  bool acknowledged() const { return done_.value_or(false); }

 private:
  // SQLite calls this as a statement begins to run, before it does its work and on the same
  // thread. What the other store commits here is therefore in the file before this store's
  // statement takes effect, but after everything this store read in earlier statements.
  static int on_statement(unsigned, void* context, void*, void* text) {
    auto* self = static_cast<Interloper*>(context);
    const char* sql = static_cast<const char*>(text);
    // Once done_ is set, later writes of the same change pass untouched, so the other writer runs
    // at most once.
    if (self->done_ || sql == nullptr || !takes_write_lock(sql)) return 0;
    // done_ is still empty while write_ runs, yet this does not call itself again, because the
    // other store's connection carries no trace.
    self->done_ = self->write_(self->other_);
    return 0;
  }

  store::Store& other_;
  std::function<bool(store::Store&)> write_;
  sqlite3* db_ = nullptr;
  std::optional<bool> done_;
};

// One race between two changes. The two answers go on to kept, since a change that was refused
// promises nothing and is then usually not looked for. The views point at literals and constants
// that live as long as the program.
struct Case {
  std::string_view name;
  std::string_view seed;                            // run on the file first
  std::function<bool(store::Store&)> own;           // this process's change: answered ok?
  std::function<bool(store::Store&)> other;         // the other process's, made as this one writes
  std::function<void(store::Store&, bool own, bool other)> kept;  // what must stand
};

// A missing key reads as (none) and a failed load as its error text, so that a comparison that
// fails prints what was found.
std::string setting(store::Store& store, std::string_view key) {
  auto value = store::load_setting(store, key);
  if (!value) return "error: " + value.error();
  return value->value_or("(none)");
}

// Commas are put around both, so only a whole item matches: "mine" is found in "theirs,mine" but
// not in "mine2,theirs". Nothing is trimmed, and case counts.
bool has(std::string_view list, std::string_view item) {
  return ("," + std::string(list) + ",").find("," + std::string(item) + ",") != std::string::npos;
}

// Gives the change as a function of the current value: no value becomes "mine", and "theirs"
// becomes "theirs,mine". The item is captured by copy, since the function is run after append has
// returned.
store::SettingChange append(std::string item) {
  return [item](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
    return std::optional<std::string>(current ? *current + "," + item : item);
  };
}

std::string left_out(store::Store& store) { return setting(store, index::left_out_key("acct")); }

// Both writers use the same account and so the same setting; only the message id tells their
// entries apart.
bool record_left_out(store::Store& store, std::string id) {
  const std::vector<index::LeftOutMessage> messages = {{std::move(id), index::LeftOutWhy::kNoDate}};
  return static_cast<bool>(index::record_left_out(store, "acct", {}, messages));
}

// One running quest, so that pausing and stopping both start from the same status.
constexpr std::string_view kQuest = R"sql(
  INSERT INTO quests (id, account, title, goal, folder, status, max_runs, created_at, updated_at)
  VALUES ('q1', 'acct', 'Taxes', 'file them', '/q/q1', 'running', 5, 't', 't');
)sql";

// Two mails, of 1 and 3 March, in a chain that has no summary yet. The mail of 2 March is left for
// the other process to store.
constexpr std::string_view kChain = R"sql(
  INSERT INTO chains (id, account, key) VALUES ('acct|topic:deck', 'acct', 'topic:deck');
  INSERT INTO messages (id, account, thread_id, chain_id, from_email, received_at, first_seen_at)
  VALUES ('m1', 'acct', 't1', 'acct|topic:deck', 'dana@client.example', '2026-03-01T10:00:00.000Z', 't'),
         ('m3', 'acct', 't1', 'acct|topic:deck', 'dana@client.example', '2026-03-03T10:00:00.000Z', 't');
)sql";

// A mail of the chain older than the watermark that the other process stores late.
bool store_late_mail(store::Store& store) {
  // A lock that is not given and a statement that is refused both answer false, which counts as
  // not acknowledged.
  auto lock = store::lock_store(store);
  return lock && (*lock)->exec(R"sql(
    INSERT INTO messages (id, account, thread_id, chain_id, from_email, received_at, first_seen_at)
    VALUES ('m2', 'acct', 't1', 'acct|topic:deck', 'dana@client.example',
            '2026-03-02T10:00:00.000Z', 't'))sql");
}

// The stored count must equal the mails up to the stored watermark. With the watermark at 3 March
// and m2 stored in time, that is 3; a count taken before m2 arrived would leave 2 and fail here.
// If m2 was refused, both sides are 2, so the other's answer is not needed.
void counted_every_mail(store::Store& store, bool own, bool) {
  if (!own) return;
  // The times are text of one fixed form in UTC, so comparing them as text compares them as times.
  EXPECT_EQ(first_value(store, "SELECT summarised_count FROM chains"),
            first_value(store, "SELECT COUNT(*) FROM messages WHERE received_at <= "
                               "(SELECT summary_through_at FROM chains)"));
}

// Two asks with the same words in different chains, so that one can be retired as a duplicate of
// the other. Neither has a ruling or a task yet.
constexpr std::string_view kObligations = R"sql(
  INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, evidence_message_id,
                           owed_by, ball_in_court, confidence, first_seen_at, last_seen_at)
  VALUES ('a', 'acct', 'acct|c1', 'send the deck', 'Could you send the deck?', 'm1', 'me@acme.io',
          'me', 0.9, 't', 't'),
         ('b', 'acct', 'acct|c2', 'send the deck', 'Could you send the deck?', 'm2', 'me@acme.io',
          'me', 0.9, 't', 't');
)sql";

// Runs plain SQL, both for the seeds and for the other process's changes that go straight to the
// tables.
bool exec(store::Store& store, std::string_view sql) {
  auto lock = store::lock_store(store);
  return lock && (*lock)->exec(sql);
}

// The install ids the two processes answered, for the case that takes one in each.
std::string ids[2];

// Built once, at the first call. The lambdas capture nothing, and each case is run on a file of
// its own, so the order of the cases does not matter.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"a list kept in a setting, appended to by both", "",
       [](store::Store& s) { return static_cast<bool>(store::update_setting(s, "test.list", append("mine"))); },
       [](store::Store& s) { return static_cast<bool>(store::update_setting(s, "test.list", append("theirs"))); },
       [](store::Store& s, bool own, bool other) {
         // With both answered ok the list holds both items, for example "theirs,mine". Writing
         // back a value worked out from a read made before the other's commit would leave "mine"
         // alone.
         const std::string list = setting(s, "test.list");
         if (own) {
           EXPECT_TRUE(has(list, "mine")) << list;
         }
         if (other) {
           EXPECT_TRUE(has(list, "theirs")) << list;
         }
       }},
      {"an owner alias added beside another's add", "",
       [](store::Store& s) { return static_cast<bool>(add_owner_alias(s, "mine@acme.io")); },
       [](store::Store& s) { return static_cast<bool>(add_owner_alias(s, "theirs@acme.io")); },
       [](store::Store& s, bool own, bool other) {
         // Two different addresses go into one setting, so a stale list written back would lose
         // the other's address.
         const std::string list = setting(s, store::kOwnerAliases);
         if (own) {
           EXPECT_TRUE(has(list, "mine@acme.io")) << list;
         }
         if (other) {
           EXPECT_TRUE(has(list, "theirs@acme.io")) << list;
         }
       }},
      {"an owner alias removed beside another's add",
       "INSERT INTO sync_state VALUES ('owner.aliases', 'old@acme.io,kept@acme.io', 't')",
       [](store::Store& s) { return static_cast<bool>(remove_owner_alias(s, "old@acme.io")); },
       [](store::Store& s) { return static_cast<bool>(add_owner_alias(s, "theirs@acme.io")); },
       [](store::Store& s, bool own, bool other) {
         // From "old,kept", with both changes answered ok, old must be gone and theirs present.
         // Writing back what was left of a list read too early would give "kept" alone.
         const std::string list = setting(s, store::kOwnerAliases);
         if (own) {
           EXPECT_FALSE(has(list, "old@acme.io")) << list;
         }
         if (other) {
           EXPECT_TRUE(has(list, "theirs@acme.io")) << list;
         }
         // Neither change touches this address, so it must be there whatever the two were
         // answered.
         EXPECT_TRUE(has(list, "kept@acme.io")) << list;
       }},
      {"the seeded alias, removed by the founder in the other process",
       "INSERT INTO sync_state VALUES ('owner.emails', 'founder@acme.io', 't')",
       [](store::Store& s) {
         return static_cast<bool>(seed_owner_aliases_once(s, {"founder@acme.io", "seed@acme.io"}));
       },
       [](store::Store& s) {
         // Seeding and removal both happen inside the one interruption, and the writer counts as
         // acknowledged only if both succeeded.
         return seed_owner_aliases_once(s, {"founder@acme.io", "seed@acme.io"}) &&
                remove_owner_alias(s, "seed@acme.io");
       },
       [](store::Store& s, bool, bool other) {
         // This process's own answer is ignored: whatever it was told, its seeding must not bring
         // back an address that was removed.
         if (other) {
           EXPECT_FALSE(has(setting(s, store::kOwnerAliases), "seed@acme.io"));
         }
       }},
      {"two filing choices of different kinds", "",
       [](store::Store& s) {
         // The two kinds differ, so neither choice has a reason to replace the other.
         return static_cast<bool>(filing::save_filing_choice(s, filing::FilingKind::kSecurity,
                                                             filing::FilingChoice::kAdd));
       },
       [](store::Store& s) {
         return static_cast<bool>(filing::save_filing_choice(s, filing::FilingKind::kNewPerson,
                                                             filing::FilingChoice::kHide));
       },
       [](store::Store& s, bool own, bool other) {
         auto choices = filing::load_filing_choices(s);
         // A failed assertion here leaves only this lambda; the test goes on with the next case.
         ASSERT_TRUE(choices) << choices.error();
         if (own) {
           EXPECT_EQ(choices->count(filing::FilingKind::kSecurity), 1u);
         }
         if (other) {
           EXPECT_EQ(choices->count(filing::FilingKind::kNewPerson), 1u);
         }
       }},
      {"the record of mail left out of a mailbox", "",
       [](store::Store& s) { return record_left_out(s, "mine"); },
       [](store::Store& s) { return record_left_out(s, "theirs"); },
       [](store::Store& s, bool own, bool other) {
         // The id is searched for together with its JSON quotes, so that it cannot match inside a
         // longer id.
         const std::string record = left_out(s);
         if (own) {
           EXPECT_NE(record.find("\"mine\""), std::string::npos) << record;
         }
         if (other) {
           EXPECT_NE(record.find("\"theirs\""), std::string::npos) << record;
         }
       }},
      {"the telemetry install id, taken by both", "",
       [](store::Store& s) {
         // install_id gives a plain string and no error, so both writers answer true and the check
         // rests on the two ids. The other's call runs inside this one, which means ids[1] is
         // filled before ids[0].
         ids[0] = model::install_id(s);
         return true;
       },
       [](store::Store& s) {
         ids[1] = model::install_id(s);
         return true;
       },
       [](store::Store& s, bool, bool) {
         // Checked whatever happened: the id this process answered must be the one in the file,
         // even when the other process stored its own first.
         const std::string stored = setting(s, store::kTelemetryInstallId);
         EXPECT_EQ(ids[0], stored) << "this process exports under an id that is not the stored one";
         EXPECT_EQ(ids[1], stored) << "the other process exports under an id that is not the stored one";
       }},
      {"the chief of staff, seeded by both", "",
       [](store::Store& s) { return static_cast<bool>(agents::seed_chief_of_staff(s, "acct")); },
       [](store::Store& s) { return static_cast<bool>(agents::seed_chief_of_staff(s, "acct")); },
       [](store::Store& s, bool, bool) {
         // One row exactly, whichever process put it in; none at all would fail as well.
         EXPECT_EQ(first_value(s, "SELECT COUNT(*) FROM agents WHERE role = 'cos'"), "1");
       }},
      {"this computer's chief of staff, seeded by both", "",
       [](store::Store& s) { return static_cast<bool>(agents::ensure_local_account(s, "acct")); },
       [](store::Store& s) { return static_cast<bool>(agents::ensure_local_account(s, "acct")); },
       [](store::Store& s, bool, bool) {
         EXPECT_EQ(first_value(s, "SELECT COUNT(*) FROM agents WHERE role = 'cos'"), "1");
         // The setting that names the account must be there too, not only the agent's row.
         EXPECT_EQ(setting(s, store::kAgentsCosLocalAccount), "acct");
       }},
      {"a quest paused while the other process stops it", kQuest,
       [](store::Store& s) {
         // This write comes second, so an update that did not look at the status again would turn
         // stopped back into paused.
         return static_cast<bool>(quests::set_quest_status(s, "q1", quests::QuestStatus::kPaused,
                                                           std::string("Paused by you."), "t2"));
       },
       [](store::Store& s) {
         auto stopped = quests::set_quest_status(s, "q1", quests::QuestStatus::kStopped,
                                                 std::string("Stopped by you."), "t2");
         // The call can succeed and still hold a value that tests false; only a stop that holds
         // true counts as acknowledged.
         return stopped && *stopped;
       },
       [](store::Store& s, bool, bool other) {
         if (other) {
           EXPECT_EQ(first_value(s, "SELECT status FROM quests"), "stopped");
         }
       }},
      {"a summary saved as a late mail of its chain arrives", kChain,
       [](store::Store& s) {
         // The summary reaches to 3 March, the date of m3, so m2 falls inside it although it
         // arrives while the summary is being saved.
         return static_cast<bool>(index::save_chain_summary(s, "acct|topic:deck", "About: a deck",
                                                            "2026-03-03T10:00:00.000Z", "qwen"));
       },
       store_late_mail, counted_every_mail},
      {"a thin chain's watermark moved as a late mail arrives", kChain,
       [](store::Store& s) {
         // The same race without a summary text: the count has to be right when only the watermark
         // moves.
         return static_cast<bool>(index::advance_summary_watermark(s, "acct|topic:deck",
                                                                   "2026-03-03T10:00:00.000Z"));
       },
       store_late_mail, counted_every_mail},
      {"the founder's ruling on an obligation the other process forgets", kObligations,
       [](store::Store& s) {
         // The obligation exists when the ruling starts and is deleted just before its first
         // write, so an earlier look at the row proves nothing.
         return static_cast<bool>(
             ledger::rule_obligation(s, "a", ledger::ObligationVerdict::kDone, std::nullopt));
       },
       [](store::Store& s) { return exec(s, "DELETE FROM obligations WHERE id = 'a'"); },
       [](store::Store& s, bool, bool other) {
         if (other) {
           EXPECT_EQ(first_value(s, "SELECT COUNT(*) FROM obligation_decisions"), "0")
               << "a ruling is kept for an obligation that is gone";
         }
       }},
      {"a duplicate retired as the other process files it as a task", kObligations,
       [](store::Store& s) { return static_cast<bool>(ledger::retire_duplicate(s, "a", "b")); },
       [](store::Store& s) {
         // Marks the ask as filed directly in its row, just before the retirement is written.
         return exec(s, "UPDATE obligations SET promoted_task_id = 'task-1', promoted_at = 't' "
                        "WHERE id = 'a'");
       },
       [](store::Store& s, bool, bool other) {
         if (other) {
           // Only decisions on a are counted, the ask that got the task.
           EXPECT_EQ(first_value(s, "SELECT COUNT(*) FROM obligation_decisions "
                                    "WHERE obligation_id = 'a'"),
                     "0")
               << "an ask on the task list was retired";
         }
       }},
      {"an ask closed on a later reply as the founder rules on it", kObligations,
       [](store::Store& s) { return static_cast<bool>(ledger::close_verified(s, "a", "Sent it.")); },
       [](store::Store& s) {
         // This ruling is the founder's, made just before the automatic closing of the same ask
         // goes to write.
         return static_cast<bool>(
             ledger::rule_obligation(s, "a", ledger::ObligationVerdict::kOpen, std::nullopt));
       },
       [](store::Store& s, bool, bool other) {
         if (other) {
           // Counted by source, because the founder's own ruling may rightly stand in the same
           // table.
           EXPECT_EQ(first_value(s, "SELECT COUNT(*) FROM obligation_decisions WHERE source = 'kelm'"),
                     "0")
               << "the assistant ruled after the founder";
         }
       }},
      {"the agents' local routes freed, then one set to local again",
       // As in a file from before the move, which the opening of the store has not moved yet.
       "DELETE FROM sync_state WHERE key = 'routes_freed';"
       "INSERT INTO agents (id, account, name, role, remit, prompt, tier, route, created_by, "
       "created_at, updated_at) VALUES ('w1', 'acct', 'Scout', 'worker', 'r', 'p', 'reach', "
       "'local', 'kelm', 't', 't')",
       [](store::Store& s) { return static_cast<bool>(store::free_local_routes(s)); },
       [](store::Store& s) {
         // The other process does the whole move first and sets the route afterwards, so that
         // local is a later choice and not a leftover.
         return store::free_local_routes(s) &&
                exec(s, "UPDATE agents SET route = 'local' WHERE id = 'w1'");
       },
       [](store::Store& s, bool, bool other) {
         // Freeing the routes a second time on the strength of an earlier read would wipe out that
         // choice.
         if (other) {
           EXPECT_EQ(first_value(s, "SELECT route FROM agents"), "local");
         }
       }},
      {"a mailbox connected as another process connects the same one", "",
       [](store::Store& s) {
         // As a connect does: looked for, not found, its secret kept, then its row put in.
         const std::function<bool(const index::MailAccountRow&)> same[] = {
             [](const index::MailAccountRow& row) {
               return index::same_mail_address(row.address, "me@acme.io");
             }};
         auto found = index::find_mail_account(s, "imap", same[0]);
         // The lookup comes before any write, so the other's account is not there yet. Finding one
         // would return without writing, and the test would then stop at its check that the other
         // writer ran.
         if (!found || *found) return false;
         const auto row = index::new_mail_account("mine", "imap", "me@acme.io", "mail.mine");
         // An empty result means this row went in; otherwise it holds the account found in its
         // place. Both are fine for a connect, but a found account has to be the other's.
         auto took = index::insert_mail_account_unless_found(s, row, same);
         // The other's account, found as this one's row went in, is the one this connect takes up.
         return took && (!*took || (*took)->row.id == "theirs");
       },
       [](store::Store& s) {
         return static_cast<bool>(index::insert_mail_account(
             s, index::new_mail_account("theirs", "imap", "ME@acme.io", "mail.theirs")));
       },
       [](store::Store& s, bool, bool) {
         EXPECT_EQ(first_value(s, "SELECT COUNT(*) FROM mail_accounts"), "1")
             << "one mailbox, one account";
       }},
  };
  return all;
}

// For each case, opens two stores on a fresh file, seeds it, arms the other writer, makes this
// process's change and then checks what stands.
TEST(ReadChangeWrite, WhatAnotherProcessWroteMeanwhileStands) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Declared before the stores, so it is destroyed after them and the folder outlives both
    // connections.
    support::TempDir dir;
    const auto file = dir.path() / "index.sqlite3";
    auto mine = store::open_store(file);
    // A failed assertion in this body ends the whole test, and the cases after it are not run.
    ASSERT_TRUE(mine) << mine.error();
    auto theirs = store::open_store(file);
    ASSERT_TRUE(theirs) << theirs.error();
    if (!c.seed.empty()) {
      // The seed has to run before the Interloper exists, as its own INSERT or DELETE would set
      // off the other writer.
      ASSERT_TRUE(exec(**mine, c.seed));
    }
    {
      // The other writer runs inside this one's statement: waiting there for this one's lock would
      // only wait for itself, so it is refused at once instead, and then counts as not answered.
      auto lock = store::lock_store(**theirs);
      // This lock is given back at the end of the block, because the other's change takes the same
      // store's lock later, on this same thread.
      ASSERT_TRUE(lock);
      sqlite3_busy_timeout((*lock)->raw(), 0);
    }
    bool own = false;
    bool other = false;
    {
      // The inner block takes the trace off before the checks begin.
      Interloper interloper(**mine, **theirs, c.other);
      own = c.own(**mine);
      // Without a write there was no race, and the checks would pass without having tested
      // anything.
      ASSERT_TRUE(interloper.ran()) << "the change never went to write";
      other = interloper.acknowledged();
    }
    // Read through this process's store, which sees what either connection has committed.
    c.kept(**mine, own, other);
  }
}

}  // namespace
}  // namespace kelm::app::another_writer
