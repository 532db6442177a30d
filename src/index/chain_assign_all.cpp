// Deriving every chain: every message read once, its chain worked out again, and the chains,
// chain ids and kept words written where they differ from what is stored.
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

// Texts kept for the length of a run at addresses that do not move, so that views of them can
// key the run's maps. A mailbox repeats most of its texts (addresses, threads, subjects of
// replies); each is kept once.
class TextArena {
 public:
  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > kBlock / 8) {
      large_.push_back(std::make_unique<char[]>(text.size()));
      std::memcpy(large_.back().get(), text.data(), text.size());
      return {large_.back().get(), text.size()};
    }
    if (blocks_.empty() || used_ + text.size() > kBlock) {
      blocks_.push_back(std::make_unique<char[]>(kBlock));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, text.data(), text.size());
    used_ += text.size();
    return {at, text.size()};
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::unique_ptr<char[]>> large_;
  std::size_t used_ = 0;
};

// A thread as the chains see it: the account and the thread id.
struct ThreadName {
  std::string_view account;
  std::string_view thread_id;
  bool operator==(const ThreadName&) const = default;
};

struct ThreadNameHash {
  std::size_t operator()(const ThreadName& name) const {
    const std::size_t a = std::hash<std::string_view>()(name.account);
    return a ^ (std::hash<std::string_view>()(name.thread_id) + 0x9e3779b97f4a7c15ULL + (a << 6) +
                (a >> 2));
  }
};

constexpr std::uint32_t kNone = 0xffffffffu;

// One message of the whole read, as small as the run can keep it: its texts are views into the
// arena, its thread, subject and chains numbers.
struct ReadMessage {
  std::int64_t rowid = 0;
  std::string_view received_at;
  std::uint32_t thread = 0;
  std::uint32_t subject = 0;
  std::uint32_t previous = kNone;  // the chain it was in, by number among the previous ids
  std::uint32_t chain = 0;         // the chain it is in now
};

// One distinct subject text: its topic words (places in the run's word list) and the word its key
// takes once the counts are known.
struct SubjectEntry {
  std::string_view text;
  std::uint32_t words_begin = 0;
  std::uint32_t words_end = 0;
  std::uint32_t chosen = kNone;
};

// The best offer of a thread's party so far (chain_keys' rule 6).
struct ThreadParty {
  int rank = 0;
  std::string_view received_at;
  std::string_view party;
};

// In rowid order, from the copy of these columns kept for this read (the table's own pages hold
// the bodies' first bytes, and a walk of them reads most of the mailbox's text).
constexpr std::string_view kReadChainMessages = R"sql(
  SELECT account, thread_id, subject, received_at, from_email, to_emails, rowid
  FROM messages INDEXED BY messages_chain_read ORDER BY rowid
)sql";

// The previous chain ids, from the chain index alone (it holds the rowid).
constexpr std::string_view kPreviousChainIds =
    "SELECT rowid, chain_id FROM messages WHERE chain_id IS NOT NULL";

// The outbound rows, from the index of sent mail alone (it holds the rowid).
constexpr std::string_view kOutboundRowids =
    "SELECT rowid FROM messages WHERE direction IN ('out', 'outbound')";

constexpr std::string_view kStoredWords =
    "SELECT word, message_rowid FROM chain_words ORDER BY word, message_rowid";
constexpr std::string_view kStoredWordUses =
    "SELECT word, uses FROM chain_word_counts ORDER BY word";
constexpr std::string_view kDeleteWordAnyUses =
    "DELETE FROM chain_word_counts WHERE word = ?1 AND uses = ?2";

// Makes a table of (text, integer) rows, read in key order by `stored`, hold the `size` rows that
// `wanted(i)` gives in the same order: rows it lacks are inserted with `insert_head`, rows it holds
// in excess deleted one by one with `remove`.
template <class Wanted>
Result<void> write_differences(store::StoreLock& lock, std::string_view stored,
                               std::string_view remove, std::string_view insert_head,
                               std::size_t size, Wanted&& wanted) {
  std::vector<std::pair<std::string, std::int64_t>> excess;
  std::vector<std::size_t> missing;
  {
    KELM_TRY(auto statement, lock->prepare(stored));
    std::size_t next = 0;
    while (true) {
      KELM_TRY(const bool more, statement.step());
      if (!more) break;
      const store::Row row(statement);
      KELM_TRY(const std::string_view text, row.text_view(0));
      KELM_TRY(const std::int64_t number, row.integer(1));
      const std::pair<std::string_view, std::int64_t> held(text, number);
      while (next < size && wanted(next) < held) missing.push_back(next++);
      if (next < size && wanted(next) == held) {
        ++next;
      } else {
        excess.emplace_back(std::string(text), number);
      }
    }
    while (next < size) missing.push_back(next++);
  }
  KELM_TRY(auto delete_row, lock->prepare(remove));
  for (const auto& [text, number] : excess) {
    KELM_TRY_VOID(run_prepared(delete_row, {text, number}));
  }
  return insert_pairs(lock, insert_head, missing.size(),
                      [&](std::size_t i, std::vector<store::Param>& params) {
                        const auto [text, number] = wanted(missing[i]);
                        params.emplace_back(text);
                        params.emplace_back(number);
                      });
}

}  // namespace

Result<ChainStats> assign_all(store::StoreLock& lock, const std::string& counted) {
  TextArena arena;

  // The chains as they stood, each known by number; a message's previous chain is found by its
  // id among them (an id without a row gets a number without a row).
  std::vector<std::string_view> previous_ids;
  std::vector<std::optional<PreviousChain>> previous_rows;
  std::unordered_map<std::string_view, std::uint32_t> previous_number;
  {
    KELM_TRY(auto statement, lock->prepare(kExistingChains));
    while (true) {
      KELM_TRY(const bool more, statement.step());
      if (!more) break;
      KELM_TRY(auto read, previous_chain_from_row(store::Row(statement)));
      const std::string_view id = arena.keep(read.first);
      if (!previous_number.try_emplace(id, static_cast<std::uint32_t>(previous_ids.size()))
               .second) {
        continue;
      }
      previous_ids.push_back(id);
      previous_rows.emplace_back(std::move(read.second));
    }
  }
  const auto previous_of = [&](std::string_view id) -> std::uint32_t {
    const auto found = previous_number.find(id);
    if (found != previous_number.end()) return found->second;
    const std::string_view kept = arena.keep(id);
    const auto number = static_cast<std::uint32_t>(previous_ids.size());
    previous_ids.push_back(kept);
    previous_rows.emplace_back(std::nullopt);
    previous_number.emplace(kept, number);
    return number;
  };
  // The messages come in rowid order: walking the sorted outbound rowids and previous chains
  // beside them answers each message's without a lookup.
  std::vector<std::pair<std::int64_t, std::uint32_t>> previous_by_rowid;
  {
    KELM_TRY(auto statement, lock->prepare(kPreviousChainIds));
    while (true) {
      KELM_TRY(const bool more, statement.step());
      if (!more) break;
      const store::Row row(statement);
      KELM_TRY(const auto rowid, row.integer(0));
      KELM_TRY(const auto id, row.text(1));
      previous_by_rowid.emplace_back(rowid, previous_of(id));
    }
  }
  std::sort(previous_by_rowid.begin(), previous_by_rowid.end());
  KELM_TRY(auto outbound, read_rows(lock, kOutboundRowids, {}, store::integer_column()));
  std::sort(outbound.begin(), outbound.end());
  KELM_TRY(const auto expected, store::read_row(lock, kCountMessages, {}, store::integer_column()));

  std::vector<ReadMessage> messages;
  messages.reserve(static_cast<std::size_t>(expected));
  // Each subject text is normalised once; its topic words serve both the counts and the key.
  std::vector<SubjectEntry> subjects;
  std::unordered_map<std::string_view, std::uint32_t> subject_number;
  std::vector<std::uint32_t> subject_words;  // word places, by the entries' ranges
  std::vector<std::string_view> words;       // by place
  std::vector<std::uint64_t> word_uses;      // messages whose topic words hold it, by place
  std::unordered_map<std::string_view, std::uint32_t> word_number;
  // Each thread (account and thread id) is numbered once, with the best offer of its party.
  std::vector<ThreadName> threads;
  std::vector<ThreadParty> parties;
  std::unordered_map<ThreadName, std::uint32_t, ThreadNameHash> thread_number;
  // A mailbox has far fewer correspondents than messages: each address text is reduced once. The
  // reduction trims first, so an untrimmed recipient line gives what its trimmed text would.
  std::unordered_map<std::string_view, std::string_view> party_of;
  const auto party = [&](std::string_view address) -> std::string_view {
    const auto found = party_of.find(address);
    if (found != party_of.end()) return found->second;
    const std::string_view kept = arena.keep(address_party(address));
    party_of.emplace(arena.keep(address), kept);
    return kept;
  };
  {
    auto next_outbound = outbound.cbegin();
    auto next_previous = previous_by_rowid.cbegin();
    KELM_TRY(auto statement, lock->prepare(kReadChainMessages));
    while (true) {
      KELM_TRY(const bool more, statement.step());
      if (!more) break;
      const store::Row row(statement);
      ReadMessage message;
      KELM_TRY(message.rowid, row.integer(6));
      // Read in place; what the run keeps of them goes into the arena.
      KELM_TRY(const std::string_view account, row.text_view(0));
      KELM_TRY(const std::string_view thread_id, row.text_view(1));
      KELM_TRY(const auto subject_text, row.optional_text_view(2));
      KELM_TRY(const std::string_view received_at, row.text_view(3));
      KELM_TRY(const std::string_view from_email, row.text_view(4));
      KELM_TRY(const auto to_emails, row.optional_text_view(5));
      const std::string_view subject = subject_text.value_or(std::string_view());
      message.received_at = arena.keep(received_at);

      while (next_outbound != outbound.cend() && *next_outbound < message.rowid) ++next_outbound;
      const bool is_outbound = next_outbound != outbound.cend() && *next_outbound == message.rowid;
      while (next_previous != previous_by_rowid.cend() && next_previous->first < message.rowid) {
        ++next_previous;
      }
      if (next_previous != previous_by_rowid.cend() && next_previous->first == message.rowid) {
        message.previous = next_previous->second;
      }

      // An absent and an empty subject both give the thread's key and no title.
      auto entry = subject_number.find(subject);
      if (entry == subject_number.end()) {
        SubjectEntry fresh;
        fresh.text = arena.keep(subject);
        fresh.words_begin = static_cast<std::uint32_t>(subject_words.size());
        for (const auto& word : topic_words(normalise_subject(subject))) {
          auto known = word_number.find(word);
          if (known == word_number.end()) {
            const std::string_view kept = arena.keep(word);
            known = word_number.emplace(kept, static_cast<std::uint32_t>(words.size())).first;
            words.push_back(kept);
            word_uses.push_back(0);
          }
          subject_words.push_back(known->second);
        }
        fresh.words_end = static_cast<std::uint32_t>(subject_words.size());
        entry =
            subject_number.emplace(fresh.text, static_cast<std::uint32_t>(subjects.size())).first;
        subjects.push_back(fresh);
      }
      message.subject = entry->second;
      const SubjectEntry& used = subjects[entry->second];
      for (std::uint32_t w = used.words_begin; w < used.words_end; ++w)
        ++word_uses[subject_words[w]];

      auto thread = thread_number.find(ThreadName{account, thread_id});
      const PartyOffer offer = party_offer(is_outbound, from_email, to_emails);
      const std::string_view offered = party(offer.address);
      if (thread == thread_number.end()) {
        const ThreadName kept{arena.keep(account), arena.keep(thread_id)};
        thread = thread_number.emplace(kept, static_cast<std::uint32_t>(threads.size())).first;
        threads.push_back(kept);
        parties.push_back(ThreadParty{offer.rank, message.received_at, offered});
      } else {
        ThreadParty& best = parties[thread->second];
        if (party_offer_beats(offer.rank, message.received_at, offered, best.rank, best.received_at,
                              best.party)) {
          best = ThreadParty{offer.rank, message.received_at, offered};
        }
      }
      message.thread = thread->second;
      messages.push_back(message);
    }
  }
  const auto total = static_cast<std::uint64_t>(messages.size());

  // The word a subject gives its key depends on the counts alone: chosen once per subject text.
  const auto cap = frequency_cap(total);
  for (auto& entry : subjects) {
    const std::uint32_t* places = subject_words.data() + entry.words_begin;
    const auto chosen = chosen_word_place(
        entry.words_end - entry.words_begin, [&](std::size_t i) { return words[places[i]]; },
        [&](std::size_t i) { return word_uses[places[i]]; }, cap);
    if (chosen) entry.chosen = places[*chosen];
  }

  // A message's key follows from its thread and its subject's entry alone: each pair of them is
  // keyed once.
  ChainStats stats;
  std::deque<std::string> ids;  // by chain number; a deque, so the map's views stay valid
  std::vector<std::string_view> accounts;
  std::vector<bool> thread_keys;
  std::vector<ChainTally> tallies;
  std::unordered_map<std::string_view, std::uint32_t> chain_number;
  std::unordered_map<std::uint64_t, std::uint32_t> chain_of_pair;
  chain_of_pair.reserve(threads.size());
  for (auto& message : messages) {
    const std::uint64_t pair = (std::uint64_t{message.thread} << 32) | message.subject;
    auto [known, fresh] = chain_of_pair.try_emplace(pair, 0);
    if (fresh) {
      const SubjectEntry& subject = subjects[message.subject];
      std::string chosen;
      if (subject.chosen != kNone) chosen = std::string(words[subject.chosen]);
      const ThreadName& thread = threads[message.thread];
      const std::string key = chain_key_of_word(true, subject.chosen != kNone ? &chosen : nullptr,
                                                thread.thread_id, parties[message.thread].party);
      std::string id = std::string(thread.account) + "|" + key;
      const auto found = chain_number.find(id);
      if (found != chain_number.end()) {
        known->second = found->second;
      } else {
        known->second = static_cast<std::uint32_t>(ids.size());
        ids.push_back(std::move(id));
        chain_number.emplace(ids.back(), known->second);
        accounts.push_back(thread.account);
        thread_keys.push_back(key.starts_with("thread:"));
        const auto before = previous_number.find(ids.back());
        const PreviousChain* row = nullptr;
        if (before != previous_number.end() && previous_rows[before->second]) {
          row = &*previous_rows[before->second];
        }
        tallies.emplace_back(row);
      }
    }
    message.chain = known->second;
    if (thread_keys[message.chain]) ++stats.thread_fallbacks;
    const PreviousChain* was_in = nullptr;
    if (message.previous != kNone && previous_rows[message.previous]) {
      was_in = &*previous_rows[message.previous];
    }
    tallies[message.chain].add(message.received_at, message.rowid, was_in,
                               message.previous != kNone);
  }

  std::vector<std::pair<std::int64_t, std::string_view>> changed;
  for (const auto& message : messages) {
    const std::string_view now_in = ids[message.chain];
    if (message.previous == kNone || previous_ids[message.previous] != now_in) {
      changed.emplace_back(message.rowid, now_in);
    }
  }

  KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
  KELM_TRY_VOID(lock->exec(kRunWrites));
  // A failure anywhere below rolls the drops back with everything else.
  KELM_TRY_VOID(write_chain_ids(lock, changed, static_cast<std::int64_t>(messages.size())));
  {
    KELM_TRY(auto delete_chain, lock->prepare(kDeleteChain));
    for (std::uint32_t p = 0; p < previous_ids.size(); ++p) {
      if (!previous_rows[p]) continue;
      if (!chain_number.contains(previous_ids[p])) {
        KELM_TRY_VOID(run_prepared(delete_chain, {previous_ids[p]}));
      }
    }
  }

  // Most rows new or changed (the first run over a mailbox, a shift of the word counts): the
  // chains' own indexes are built once afterwards rather than kept current row by row.
  std::size_t kept_rows = 0;
  for (const auto& id : ids) {
    const auto before = previous_number.find(id);
    kept_rows += before != previous_number.end() && previous_rows[before->second].has_value();
  }
  std::vector<DroppedIndex> dropped_chain_indexes;
  if ((ids.size() - kept_rows) * 2 > ids.size()) {
    KELM_TRY(dropped_chain_indexes, drop_indexes(lock, kChainsTableIndexes));
  }
  // The newest member of each chain, for its title.
  std::unordered_map<std::int64_t, std::uint32_t> newest_subject;
  newest_subject.reserve(ids.size());
  for (const auto& tally : tallies) newest_subject.emplace(tally.newest_rowid(), kNone);
  for (const auto& message : messages) {
    const auto found = newest_subject.find(message.rowid);
    if (found != newest_subject.end()) found->second = message.subject;
  }
  // The chains' id index is written in order.
  std::vector<std::uint32_t> chain_order(ids.size());
  for (std::uint32_t c = 0; c < ids.size(); ++c) chain_order[c] = c;
  std::sort(chain_order.begin(), chain_order.end(),
            [&ids](std::uint32_t a, std::uint32_t b) { return ids[a] < ids[b]; });
  KELM_TRY(auto writes, prepare_chain_writes(lock));
  for (const std::uint32_t number : chain_order) {
    const ChainTally& tally = tallies[number];
    const std::string_view subject = subjects[newest_subject.at(tally.newest_rowid())].text;
    KELM_TRY(const bool reset,
             write_chain(writes, ids[number], accounts[number], tally, std::string(subject)));
    stats.summaries_invalidated += reset;
    stats.largest =
        std::max<std::uint64_t>(stats.largest, static_cast<std::uint64_t>(tally.size()));
    if (tally.size() == 1) ++stats.singletons;
  }
  stats.chains = ids.size();
  KELM_TRY_VOID(rebuild_indexes(lock, dropped_chain_indexes));

  // The words of every message, each with its count, in the tables' key order. Most of a table
  // usually holds already what the run finds (a run over every message seldom follows a change of
  // most subjects): only what differs is written.
  std::vector<std::uint32_t> word_order(words.size());
  for (std::uint32_t w = 0; w < words.size(); ++w) word_order[w] = w;
  std::sort(word_order.begin(), word_order.end(),
            [&words](std::uint32_t a, std::uint32_t b) { return words[a] < words[b]; });
  std::vector<std::uint32_t> rank(words.size());
  for (std::uint32_t r = 0; r < word_order.size(); ++r) rank[word_order[r]] = r;
  std::vector<std::pair<std::uint32_t, std::int64_t>> entries;  // (word rank, rowid)
  for (const auto& message : messages) {
    const SubjectEntry& subject = subjects[message.subject];
    for (std::uint32_t w = subject.words_begin; w < subject.words_end; ++w) {
      entries.emplace_back(rank[subject_words[w]], message.rowid);
    }
  }
  std::sort(entries.begin(), entries.end());
  KELM_TRY_VOID(write_differences(
      lock, kStoredWords, kDeleteWord, kInsertWordsHead, entries.size(), [&](std::size_t i) {
        return std::pair(words[word_order[entries[i].first]], entries[i].second);
      }));
  KELM_TRY_VOID(write_differences(
      lock, kStoredWordUses, kDeleteWordAnyUses, kInsertCountsHead, word_order.size(),
      [&](std::size_t i) {
        return std::pair(words[word_order[i]], static_cast<std::int64_t>(word_uses[word_order[i]]));
      }));

  KELM_TRY_VOID(finish_run(lock, counted));
  KELM_TRY_VOID(transaction.commit());
  return stats;
}

}  // namespace kelm::index::chain_run
