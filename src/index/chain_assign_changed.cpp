// Deriving what the writes since the last run touched: the logged messages and chains, and the
// chains their threads and topic words reach, worked out again and written where they changed.
#include "index/chain_run.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/time.h"
#include "index/chain_keys.h"
#include "index/rows_query.h"
#include "store/batches.h"
#include "store/rekey.h"
#include "store/schema.h"
#include "store/settings.h"

namespace kelm::index::chain_run {
namespace {

// A message as it stands now, with what its chain is made of.
struct StoredMessage {
  std::int64_t rowid = 0;
  std::string account;
  std::string thread_id;
  std::optional<std::string> subject;
  std::string received_at;
  std::string from_email;
  std::optional<std::string> to_emails;
  bool outbound = false;
  std::optional<std::string> chain_id;
};

#define KELM_STORED_MESSAGE_COLUMNS                                                 \
  "SELECT rowid, account, thread_id, subject, received_at, from_email, to_emails, " \
  "COALESCE(direction IN ('out', 'outbound'), 0), chain_id FROM messages "

constexpr std::string_view kStoredMessage = KELM_STORED_MESSAGE_COLUMNS "WHERE rowid = ?1";

#undef KELM_STORED_MESSAGE_COLUMNS

Result<StoredMessage> stored_message_from_row(const store::Row& row) {
  StoredMessage m;
  KELM_TRY(m.rowid, row.integer(0));
  KELM_TRY(m.account, row.text(1));
  KELM_TRY(m.thread_id, row.text(2));
  KELM_TRY(m.subject, row.optional_text(3));
  KELM_TRY(m.received_at, row.text(4));
  KELM_TRY(m.from_email, row.text(5));
  KELM_TRY(m.to_emails, row.optional_text(6));
  KELM_TRY(m.outbound, row.flag(7));
  KELM_TRY(m.chain_id, row.optional_text(8));
  return m;
}

// A message written since the last run, with what that run saw of it (`listed`: it was there).
struct LoggedMessage {
  std::int64_t rowid = 0;
  bool listed = false;
  std::string account;
  std::string thread_id;
  std::optional<std::string> subject;
  std::optional<std::string> chain_id;
  std::string from_email;
  std::optional<std::string> to_emails;
  std::string received_at;
  bool outbound = false;
};

constexpr std::string_view kCountLogged = "SELECT COUNT(*) FROM chain_inputs_changed";
constexpr std::string_view kLoggedMessages = R"sql(
  SELECT message_rowid, listed, account, thread_id, subject, chain_id, from_email, to_emails,
         received_at, COALESCE(direction IN ('out', 'outbound'), 0)
  FROM chain_inputs_changed
)sql";
// What each message of a thread offers as its party, from the thread index alone; the recipients
// of the founder's mail are read from its rows.
constexpr std::string_view kThreadOffers = R"sql(
  SELECT rowid, received_at, COALESCE(direction IN ('out', 'outbound'), 0), from_email
  FROM messages WHERE thread_id = ?1 AND account = ?2
)sql";
constexpr std::string_view kRecipientsOf = "SELECT to_emails FROM messages WHERE rowid = ?1";
constexpr std::string_view kLoggedChains = "SELECT id FROM chains_changed WHERE id <> ''";
constexpr std::string_view kWordUses = "SELECT uses FROM chain_word_counts WHERE word = ?1";
constexpr std::string_view kMessagesWithWord =
    "SELECT message_rowid FROM chain_words WHERE word = ?1";
constexpr std::string_view kChainMembers =
    "SELECT rowid, received_at FROM messages WHERE chain_id = ?1";
constexpr std::string_view kSubjectOf = "SELECT subject FROM messages WHERE rowid = ?1";
constexpr std::string_view kAccountOf = "SELECT account FROM messages WHERE rowid = ?1";
constexpr std::string_view kInsertWord =
    "INSERT OR IGNORE INTO chain_words (word, message_rowid) VALUES (?1, ?2)";
constexpr std::string_view kSetWordUses = R"sql(
  INSERT INTO chain_word_counts (word, uses) VALUES (?1, ?2)
  ON CONFLICT(word) DO UPDATE SET uses = excluded.uses
)sql";
constexpr std::string_view kDeleteWordUses = "DELETE FROM chain_word_counts WHERE word = ?1";

using ThreadKey = std::pair<std::string, std::string>;  // account, thread id

// The key of a chain id whose account is given: none when the id is not that account's.
std::optional<std::string_view> key_of(std::string_view chain_id, std::string_view account) {
  if (chain_id.size() <= account.size() || !chain_id.starts_with(account) ||
      chain_id[account.size()] != '|') {
    return std::nullopt;
  }
  return chain_id.substr(account.size() + 1);
}

}  // namespace

// Answers none when the writes since the last run are not for this kind of run: the cap moved,
// or so much was written that deriving every chain costs less.
Result<std::optional<ChainStats>> assign_changed(store::StoreLock& lock,
                                                 const std::string& counted) {
  KELM_TRY(const auto total, store::read_row(lock, kCountMessages, {}, store::integer_column()));
  KELM_TRY(const auto written, store::read_row(lock, kCountLogged, {}, store::integer_column()));
  if (written * 2 > total) return std::optional<ChainStats>();
  KELM_TRY(const auto logged,
           read_rows(lock, kLoggedMessages, {}, [](const store::Row& row) -> Result<LoggedMessage> {
             LoggedMessage m;
             KELM_TRY(m.rowid, row.integer(0));
             KELM_TRY(m.listed, row.flag(1));
             if (m.listed) {
               KELM_TRY(m.account, row.text(2));
               KELM_TRY(m.thread_id, row.text(3));
               KELM_TRY(m.subject, row.optional_text(4));
               KELM_TRY(m.chain_id, row.optional_text(5));
               KELM_TRY(m.from_email, row.text(6));
               KELM_TRY(m.to_emails, row.optional_text(7));
               KELM_TRY(m.received_at, row.text(8));
               KELM_TRY(m.outbound, row.flag(9));
             }
             return m;
           }));
  KELM_TRY(const auto logged_chains, read_rows(lock, kLoggedChains, {}, store::text_column()));

  // What is to be keyed again, by rowid: every logged message still there, first.
  std::map<std::int64_t, StoredMessage> affected;
  std::unordered_set<std::int64_t> logged_rowids;
  std::int64_t before_total = total;
  {
    KELM_TRY(auto read, lock->prepare_cached(kStoredMessage));
    for (const auto& entry : logged) {
      logged_rowids.insert(entry.rowid);
      KELM_TRY(auto now, store::read_optional_row(read, {entry.rowid}, stored_message_from_row));
      if (now) affected.emplace(entry.rowid, std::move(*now));
      if (now && !entry.listed) --before_total;
      if (!now && entry.listed) ++before_total;
    }
  }
  const auto cap = frequency_cap(static_cast<std::uint64_t>(total));
  if (cap != frequency_cap(static_cast<std::uint64_t>(before_total))) {
    return std::optional<ChainStats>();
  }

  // How the count of each word moved, and the counts as they stand.
  std::map<std::string, std::int64_t> moved;
  std::unordered_map<std::int64_t, std::vector<std::string>> old_words;
  for (const auto& entry : logged) {
    if (!entry.listed) continue;
    auto& list = old_words[entry.rowid];
    list = words_of(entry.subject);
    for (const auto& word : list) --moved[word];
  }
  std::unordered_map<std::int64_t, std::vector<std::string>> new_words;
  for (const auto& [rowid, message] : affected) {
    auto& list = new_words[rowid];
    list = words_of(message.subject);
    for (const auto& word : list) ++moved[word];
  }
  std::unordered_map<std::string, std::uint64_t> uses_before;
  KELM_TRY(auto read_uses, lock->prepare_cached(kWordUses));
  const auto before_of = [&](const std::string& word) -> Result<std::uint64_t> {
    const auto found = uses_before.find(word);
    if (found != uses_before.end()) return found->second;
    KELM_TRY(auto uses, store::read_optional_row(read_uses, {word}, store::integer_column()));
    const auto n = static_cast<std::uint64_t>(uses.value_or(0));
    uses_before.emplace(word, n);
    return n;
  };
  const auto after_of = [&](const std::string& word) -> Result<std::uint64_t> {
    KELM_TRY(const auto n, before_of(word));
    const auto change = moved.find(word);
    return change == moved.end()
               ? n
               : static_cast<std::uint64_t>(static_cast<std::int64_t>(n) + change->second);
  };
  std::erase_if(moved, [](const auto& entry) { return entry.second == 0; });
  const auto allowed = [&](std::uint64_t n) { return !cap || n <= *cap; };

  // Other messages whose subject holds a word whose count moved may now take another word. A
  // word too common before and after names no chain either time.
  std::set<std::int64_t> candidates;
  {
    KELM_TRY(auto with_word, lock->prepare_cached(kMessagesWithWord));
    for (const auto& [word, change] : moved) {
      KELM_TRY(const auto before, before_of(word));
      KELM_TRY(const auto after, after_of(word));
      if (!allowed(before) && !allowed(after)) continue;
      KELM_TRY_VOID(with_word.bind(1, word));
      KELM_TRY(auto rowids, collect_rows(with_word, store::integer_column()));
      (void)with_word.reset();
      for (const auto rowid : rowids) {
        if (!logged_rowids.contains(rowid)) candidates.insert(rowid);
      }
    }
  }
  // Whether such a message's word can change: the word its chain is named by moved, or a moved
  // word of its subject is allowed now and outranks it (or the chain was named by none).
  const auto may_move = [&](const StoredMessage& message,
                            const std::vector<std::string>& subject) -> Result<bool> {
    if (!message.chain_id) return true;
    const auto key = key_of(*message.chain_id, message.account);
    if (!key) return true;
    std::optional<std::string> named;
    std::uint64_t named_uses = 0;
    if (key->starts_with("topic:")) {
      const std::string_view rest = key->substr(6);
      named = std::string(rest.substr(0, rest.find('@')));
      if (std::find(subject.begin(), subject.end(), *named) == subject.end()) return true;
      if (moved.contains(*named)) return true;
      KELM_TRY(named_uses, after_of(*named));
      if (!allowed(named_uses)) return true;
    } else if (!key->starts_with("thread:")) {
      return true;
    }
    for (const auto& word : subject) {
      if (!moved.contains(word)) continue;
      KELM_TRY(const auto n, after_of(word));
      if (!allowed(n)) continue;
      if (!named || n > named_uses || (n == named_uses && word < *named)) return true;
    }
    return false;
  };
  // Those that may move, with the party their thread had (their thread's mail did not change).
  std::unordered_map<std::int64_t, std::string> known_party;
  std::set<ThreadKey> party_threads;
  {
    KELM_TRY(auto read, lock->prepare_cached(kStoredMessage));
    for (const auto rowid : candidates) {
      KELM_TRY(auto now, store::read_optional_row(read, {rowid}, stored_message_from_row));
      // A word of a message that is gone: what was kept no longer tells the truth.
      if (!now) return std::optional<ChainStats>();
      auto subject = words_of(now->subject);
      KELM_TRY(const bool moves, may_move(*now, subject));
      if (!moves) continue;
      const auto key = now->chain_id ? key_of(*now->chain_id, now->account) : std::nullopt;
      if (key && key->starts_with("topic:")) {
        const auto at = key->find('@');
        known_party.emplace(
            rowid, at == std::string_view::npos ? std::string() : std::string(key->substr(at + 1)));
      } else {
        party_threads.emplace(now->account, now->thread_id);
      }
      new_words.emplace(rowid, std::move(subject));
      affected.emplace(rowid, std::move(*now));
    }
  }

  // A thread whose mail changed may have another party now: it is worked out from what each
  // message offers as the thread stands and as the last run saw it (its unchanged messages and
  // the logged ones as they were). Where it moved, every message of the thread is keyed again.
  std::map<ThreadKey, std::vector<const LoggedMessage*>> was_in_thread;
  std::set<ThreadKey> changed_threads;
  for (const auto& entry : logged) {
    if (entry.listed) {
      changed_threads.emplace(entry.account, entry.thread_id);
      was_in_thread[ThreadKey{entry.account, entry.thread_id}].push_back(&entry);
    }
    const auto now = affected.find(entry.rowid);
    if (now != affected.end()) changed_threads.emplace(now->second.account, now->second.thread_id);
  }
  std::map<ThreadKey, std::string> parties;
  {
    KELM_TRY(auto offers_of, lock->prepare_cached(kThreadOffers));
    KELM_TRY(auto recipients_of, lock->prepare_cached(kRecipientsOf));
    KELM_TRY(auto read, lock->prepare_cached(kStoredMessage));
    struct Offer {
      std::int64_t rowid = 0;
      std::string received_at;
      bool outbound = false;
      std::string from_email;
    };
    // The party of a list of offers, and the thread's offers as they stand.
    const auto party_of = [](const std::vector<ChainMessage>& offers) {
      const std::vector<std::uint32_t> one(offers.size(), 0);
      return numbered_thread_parties(offers, one, 1).front();
    };
    // Each message's rowid beside its offer.
    using Offers = std::vector<std::pair<std::int64_t, ChainMessage>>;
    const auto party_of_offers = [&](const Offers& offers) {
      std::vector<ChainMessage> bare;
      for (const auto& [rowid, offer] : offers) bare.push_back(offer);
      return party_of(bare);
    };
    const auto offers_now = [&](const ThreadKey& thread) -> Result<Offers> {
      KELM_TRY_VOID(offers_of.bind(1, thread.second));
      KELM_TRY_VOID(offers_of.bind(2, thread.first));
      auto members = collect_rows(offers_of, [](const store::Row& row) -> Result<Offer> {
        Offer offer;
        KELM_TRY(offer.rowid, row.integer(0));
        KELM_TRY(offer.received_at, row.text(1));
        KELM_TRY(offer.outbound, row.flag(2));
        KELM_TRY(offer.from_email, row.text(3));
        return offer;
      });
      (void)offers_of.reset();
      KELM_TRY_VOID(members);
      Offers offers;
      for (auto& member : *members) {
        ChainMessage offer;
        offer.received_at = std::move(member.received_at);
        offer.from_email = std::move(member.from_email);
        offer.outbound = member.outbound;
        if (member.outbound) {
          KELM_TRY(auto to, store::read_optional_row(recipients_of, {member.rowid},
                                                     store::optional_text_column()));
          if (to) offer.to_emails = std::move(*to);
        }
        offers.emplace_back(member.rowid, std::move(offer));
      }
      return offers;
    };
    for (const auto& thread : changed_threads) {
      KELM_TRY(auto now, offers_now(thread));
      std::vector<ChainMessage> before;
      for (const auto& [rowid, offer] : now) {
        if (!logged_rowids.contains(rowid)) before.push_back(offer);
      }
      for (const LoggedMessage* entry : was_in_thread[thread]) {
        ChainMessage offer;
        offer.received_at = entry->received_at;
        offer.from_email = entry->from_email;
        offer.to_emails = entry->to_emails;
        offer.outbound = entry->outbound;
        before.push_back(std::move(offer));
      }
      if (now.empty()) continue;
      const std::string party = party_of_offers(now);
      const bool moved_party = before.empty() || party_of(before) != party;
      parties[thread] = party;
      if (!moved_party) continue;
      for (const auto& [rowid, offer] : now) {
        if (affected.contains(rowid)) continue;
        KELM_TRY(auto member, store::read_optional_row(read, {rowid}, stored_message_from_row));
        if (!member) continue;
        new_words.emplace(rowid, words_of(member->subject));
        affected.emplace(rowid, std::move(*member));
      }
    }
    for (const auto& thread : party_threads) {
      if (parties.contains(thread)) continue;
      KELM_TRY(auto now, offers_now(thread));
      if (!now.empty()) parties[thread] = party_of_offers(now);
    }
  }

  // Each affected message's chain now, by the counts as they stand.
  std::unordered_map<std::int64_t, std::string> chain_now;
  for (const auto& [rowid, message] : affected) {
    const auto words_found = new_words.find(rowid);
    if (words_found == new_words.end()) return std::optional<ChainStats>();
    const auto& subject = words_found->second;
    std::vector<std::uint64_t> uses;
    for (const auto& word : subject) {
      KELM_TRY(const auto n, after_of(word));
      uses.push_back(n);
    }
    const auto chosen = chosen_word_place(
        subject.size(), [&](std::size_t i) -> const std::string& { return subject[i]; },
        [&](std::size_t i) { return uses[i]; }, cap);
    std::string party;
    const auto thread = parties.find(ThreadKey{message.account, message.thread_id});
    const auto known = known_party.find(rowid);
    if (thread != parties.end()) {
      party = thread->second;
    } else if (known != known_party.end()) {
      party = known->second;
    } else {
      return std::optional<ChainStats>();
    }
    const std::string key =
        chain_key_of_word(true, chosen ? &subject[*chosen] : nullptr, message.thread_id, party);
    chain_now.emplace(rowid, message.account + "|" + key);
  }

  // The chains whose members or rows changed: every one an affected message was in or is in now,
  // the ones deleted messages were in, and those whose rows were written by others.
  std::set<std::string> touched(logged_chains.begin(), logged_chains.end());
  for (const auto& [rowid, message] : affected) {
    if (message.chain_id) touched.insert(*message.chain_id);
    touched.insert(chain_now.at(rowid));
  }
  for (const auto& entry : logged) {
    if (entry.listed && entry.chain_id) touched.insert(*entry.chain_id);
  }
  std::map<std::string, PreviousChain, std::less<>> before;
  {
    KELM_TRY(auto read, lock->prepare_cached(kChainRow));
    for (const auto& id : touched) {
      KELM_TRY(auto row, store::read_optional_row(read, {id}, previous_chain_from_row));
      if (row) before.emplace(std::move(row->first), std::move(row->second));
    }
  }
  const auto row_of = [&](const std::optional<std::string>& id) -> const PreviousChain* {
    if (!id) return nullptr;
    const auto found = before.find(*id);
    return found == before.end() ? nullptr : &found->second;
  };
  std::vector<std::pair<std::int64_t, std::string_view>> changed;
  for (const auto& [rowid, message] : affected) {
    const std::string& id = chain_now.at(rowid);
    if (message.chain_id != id) changed.emplace_back(rowid, id);
  }

  KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
  KELM_TRY_VOID(lock->exec(kRunWrites));
  KELM_TRY_VOID(write_chain_ids(lock, changed, total));

  ChainStats stats;
  KELM_TRY(auto writes, prepare_chain_writes(lock));
  KELM_TRY(auto members_of, lock->prepare_cached(kChainMembers));
  KELM_TRY(auto subject_of, lock->prepare_cached(kSubjectOf));
  for (const auto& id : touched) {
    const PreviousChain* was = row_of(id);
    ChainTally tally(was);
    // The members that stay where they were: they are read from the chain index, which the
    // writes above kept current, so those that moved out are no longer among them.
    struct Stayed {
      std::int64_t rowid;
      std::string received_at;
    };
    KELM_TRY_VOID(members_of.bind(1, id));
    auto stayed = collect_rows(members_of, [](const store::Row& row) -> Result<Stayed> {
      Stayed s;
      KELM_TRY(s.rowid, row.integer(0));
      KELM_TRY(s.received_at, row.text(1));
      return s;
    });
    (void)members_of.reset();
    KELM_TRY_VOID(stayed);
    std::int64_t first_rowid = 0;
    for (const auto& member : *stayed) {
      const auto moved_in = affected.find(member.rowid);
      if (moved_in != affected.end()) {
        tally.add(member.received_at, member.rowid, row_of(moved_in->second.chain_id),
                  moved_in->second.chain_id.has_value());
      } else {
        tally.add(member.received_at, member.rowid, was, true);
      }
      if (tally.size() == 1 || member.rowid < first_rowid) first_rowid = member.rowid;
    }
    if (tally.size() == 0) {
      if (was) KELM_TRY_VOID(run_prepared(writes.remove, {id}));
      continue;
    }
    // A new row takes the account of its first member; a row there keeps its own.
    std::string account;
    if (!was) {
      const auto first = affected.find(first_rowid);
      if (first != affected.end()) {
        account = first->second.account;
      } else {
        KELM_TRY(account, store::read_row(lock, kAccountOf, {first_rowid}, store::text_column()));
      }
    }
    std::optional<std::string> newest_subject;
    const auto newest = affected.find(tally.newest_rowid());
    if (newest != affected.end()) {
      newest_subject = newest->second.subject;
    } else {
      KELM_TRY(auto subject, store::read_optional_row(subject_of, {tally.newest_rowid()},
                                                      store::optional_text_column()));
      if (subject) newest_subject = std::move(*subject);
    }
    KELM_TRY(const bool reset, write_chain(writes, id, account, tally, newest_subject));
    stats.summaries_invalidated += reset;
  }

  // The words of the messages written since, as they stand now.
  {
    KELM_TRY(auto remove_word, lock->prepare_cached(kDeleteWord));
    KELM_TRY(auto insert_word, lock->prepare_cached(kInsertWord));
    for (const auto& [rowid, list] : old_words) {
      for (const auto& word : list) KELM_TRY_VOID(run_prepared(remove_word, {word, rowid}));
    }
    for (const auto rowid : logged_rowids) {
      const auto now = new_words.find(rowid);
      if (now == new_words.end()) continue;
      for (const auto& word : now->second) KELM_TRY_VOID(run_prepared(insert_word, {word, rowid}));
    }
    KELM_TRY(auto set_uses, lock->prepare_cached(kSetWordUses));
    KELM_TRY(auto delete_uses, lock->prepare_cached(kDeleteWordUses));
    for (const auto& [word, change] : moved) {
      KELM_TRY(const auto n, after_of(word));
      if (n == 0) {
        KELM_TRY_VOID(run_prepared(delete_uses, {word}));
      } else {
        KELM_TRY_VOID(run_prepared(set_uses, {word, static_cast<std::int64_t>(n)}));
      }
    }
  }

  KELM_TRY_VOID(finish_run(lock, counted));
  KELM_TRY_VOID(transaction.commit());
  KELM_TRY(auto stored, stats_of_stored_chains(lock));
  stored.summaries_invalidated = stats.summaries_invalidated;
  return std::optional<ChainStats>(stored);
}

}  // namespace kelm::index::chain_run
