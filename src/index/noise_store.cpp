#include "index/noise_store.h"

#include <chrono>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "core/text.h"
#include "core/time.h"
#include "index/chains.h"
#include "index/records.h"
#include "index/rows_query.h"
#include "index/sent_to.h"
#include "mailtext/noise.h"
#include "store/batches.h"
#include "store/settings.h"

namespace kelm::index {
namespace {

constexpr std::string_view kUnclassified = R"sql(
  SELECT id, from_email, subject, COALESCE(body, snippet), intent, noise_class IS NOT NULL, bulk
  FROM messages WHERE noise_class IS NULL OR direction IS NULL
  ORDER BY received_at DESC LIMIT ?1
)sql";

// A message's class and direction where it has none, for the rows of a VALUES list of (id, class,
// direction): a statement per message cost as much again as the rows' own writes.
constexpr std::string_view kFillClassesAndDirectionsHead = R"sql(
  UPDATE messages SET noise_class = COALESCE(noise_class, v.column2),
                      direction = COALESCE(direction, v.column3)
  FROM (VALUES )sql";
constexpr std::string_view kFillClassesAndDirectionsTail = ") AS v WHERE messages.id = v.column1";
constexpr std::size_t kFillColumns = 3;
constexpr std::size_t kFillsPerStatement = 64;

const store::ValuesListTexts& fill_texts() {
  static const store::ValuesListTexts texts(kFillClassesAndDirectionsHead, kFillColumns,
                                            kFillClassesAndDirectionsTail, kFillsPerStatement);
  return texts;
}

// The classes and directions worked out and not yet written.
struct PendingFills {
  std::vector<std::string> ids;
  std::vector<std::optional<std::string>> classes;
  std::vector<std::optional<std::string>> directions;
};

Result<void> write_fills(store::StoreLock& lock, PendingFills& pending) {
  std::vector<store::Param> params;
  for (std::size_t at = 0; at < pending.ids.size();) {
    const std::size_t n = fill_texts().rows_for(pending.ids.size() - at);
    params.clear();
    for (std::size_t k = at; k < at + n; ++k) {
      params.insert(params.end(), {pending.ids[k], pending.classes[k], pending.directions[k]});
    }
    KELM_TRY(auto update, lock->prepare_cached(fill_texts().text(n)));
    KELM_TRY_VOID(bind_params(update, params));
    KELM_TRY_VOID(update.run());
    at += n;
  }
  pending.ids.clear();
  pending.classes.clear();
  pending.directions.clear();
  return ok();
}

constexpr std::string_view kAlertCandidates = R"sql(
  SELECT id, from_email, subject, intent FROM messages
  WHERE noise_class IN ('notification', 'marketing')
)sql";

constexpr std::string_view kPromote = R"sql(
  UPDATE messages SET noise_class = 'transactional'
  WHERE id = ?1 AND noise_class IN ('notification', 'marketing')
)sql";

// A slice of them in the order of the chain's class index, from after the last one read (?3 and
// ?4 its time and rowid, none for the first slice): a long conversation's bodies are never all
// held at once.
constexpr std::string_view kChainHumans = R"sql(
  SELECT id, from_email, subject, COALESCE(body, snippet), intent, direction, bulk, received_at,
         rowid
  FROM messages INDEXED BY messages_by_chain_class
  WHERE chain_id = ?1 AND noise_class = 'human' AND (?2 IS NULL OR received_at > ?2)
    AND (?3 IS NULL OR received_at > ?3 OR (received_at = ?3 AND rowid > ?4))
  ORDER BY received_at, rowid LIMIT ?5
)sql";
constexpr std::int64_t kChainHumansPerSlice = 100;

constexpr std::string_view kMoveHuman =
    "UPDATE messages SET noise_class = ?2 WHERE id = ?1 AND noise_class = 'human'";

constexpr std::string_view kAllSentRecipients = R"sql(
  SELECT to_emails, cc_emails, received_at FROM messages
  WHERE direction IN ('out', 'outbound', 'draft')
)sql";

#define KELM_SWEEP_COLUMNS \
  "SELECT rowid, id, from_email, subject, COALESCE(body, snippet), intent, direction, " \
  "detail_fetched_at, bulk FROM messages "

// The class sits behind the body in a row, so the two rowid walks judge it from an index rather
// than stepping through every message's body: the narrow copy in rowid order for the whole
// sweep, the index of bulk human mail for the bulk one.
constexpr std::string_view kSweepAll = KELM_SWEEP_COLUMNS
    "INDEXED BY messages_list_by_rowid "
    "WHERE noise_class = 'human' AND rowid > ?1 ORDER BY rowid LIMIT ?2";
constexpr std::string_view kSweepBodies = KELM_SWEEP_COLUMNS
    "WHERE noise_class = 'human' AND body IS NOT NULL AND detail_fetched_at IS NOT NULL "
    "AND detail_fetched_at > ?1 ORDER BY detail_fetched_at LIMIT ?2";
constexpr std::string_view kSweepBulk = KELM_SWEEP_COLUMNS
    "INDEXED BY messages_bulk_human "
    "WHERE bulk > 0 AND noise_class = 'human' AND rowid > ?1 ORDER BY rowid LIMIT ?2";

#undef KELM_SWEEP_COLUMNS

constexpr std::string_view kSweepVersion = "1";

// The process's clock: the index's row writers run inside the ingest pipeline, the importer and the
// reading passes' inner steps, which hand no clock down this far.
std::string year_ago() { return format_rfc3339(now() - std::chrono::seconds(31'536'000)); }

std::string sender_key(std::string_view from_email) { return ascii_lower(trim(from_email)); }

// The address of one recipient entry: the text in the last angle brackets, else the entry.
std::optional<std::string> recipient_address(std::string_view entry) {
  const std::size_t open = entry.rfind('<');
  const std::size_t close = entry.rfind('>');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    entry = entry.substr(open + 1, close - open - 1);
  }
  std::string address = ascii_lower(trim(entry));
  if (address.find('@') == std::string::npos) return std::nullopt;
  return address;
}

bool owner_sender(std::string_view from_email, const std::vector<std::string>& owners) {
  const std::string sender = to_lower(trim(from_email));
  if (sender.empty()) return false;
  for (const auto& owner : owners) {
    if (owner == sender) return true;
  }
  return false;
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

Result<std::int64_t> move_human(store::Statement& update, store::StoreLock& lock,
                                std::string_view id, NoiseClass target) {
  const store::Param params[] = {id, to_string(target)};
  KELM_TRY_VOID(bind_params(update, params));
  auto done = update.run();
  (void)update.reset();
  KELM_TRY_VOID(done);
  return lock->changes();
}

}  // namespace

Result<std::int64_t> classify_unclassified(store::Store& store,
                                           const std::vector<std::string>& owner_addresses,
                                           std::int64_t limit) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto rows, read_rows(lock, kUnclassified, {clamp_limit(limit)}, unclassified_from_row));
  // One commit for the slice: a commit per message was most of a pass that lists new mail.
  KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
  // Whether the founder wrote to a sender in the last year, by sender: each answer reads every
  // sent message, and a slice of new mail holds many bulk mails from the same few senders. A
  // message of the founder's that this slice marks as sent may change the answers, which are
  // then asked again, with every class and direction worked out before written first.
  std::unordered_map<std::string, bool> wrote_lately;
  PendingFills pending;
  std::int64_t visited = 0;
  for (const auto& row : rows) {
    std::optional<NoiseClass> noise_class;
    if (!row.has_class) {
      noise_class = mailtext::classify_noise(
          mailtext::NoiseInput{row.from_email, row.subject, row.text, row.intent});
      if (noise_class == NoiseClass::kHuman && (row.bulk == 1 || row.bulk == 2)) {
        if (!owner_sender(row.from_email, owner_addresses)) {
          if (row.bulk == 2) {
            noise_class = NoiseClass::kNotification;
          } else {
            const std::string sender = sender_key(row.from_email);
            auto known = wrote_lately.find(sender);
            if (known == wrote_lately.end()) {
              KELM_TRY_VOID(write_fills(lock, pending));
              KELM_TRY(auto wrote, sent_to_pattern(lock, row.from_email));
              known = wrote_lately.emplace(sender, wrote.in_last_year).first;
            }
            if (!known->second) noise_class = NoiseClass::kMarketing;
          }
        }
      }
    }
    std::optional<std::string> direction;
    if (!owner_addresses.empty()) {
      direction = owner_sender(row.from_email, owner_addresses) ? "out" : "in";
    }
    std::optional<std::string> class_text;
    if (noise_class) class_text = std::string(to_string(*noise_class));
    if (direction == "out") wrote_lately.clear();
    pending.ids.push_back(row.id);
    pending.classes.push_back(std::move(class_text));
    pending.directions.push_back(std::move(direction));
    if (pending.ids.size() == kFillsPerStatement) KELM_TRY_VOID(write_fills(lock, pending));
    ++visited;
  }
  KELM_TRY_VOID(write_fills(lock, pending));
  if (visited > 0) KELM_TRY_VOID(count_chain_input_write(lock));
  KELM_TRY_VOID(transaction.commit());
  return visited;
}

Result<std::int64_t> promote_alerts(store::Store& store) {
  KELM_TRY(auto swept, store::load_setting(store, store::kNoiseAlertsSwept));
  if (swept == "1") return 0;
  std::int64_t moved = 0;
  {
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto rows, read_rows(lock, kAlertCandidates, {}, alert_candidate_from_row));
    KELM_TRY(auto update, lock->prepare(kPromote));
    for (const auto& row : rows) {
      const mailtext::NoiseInput input{row.from_email, row.subject.value_or(""), std::nullopt,
                                       row.intent};
      if (!mailtext::machine_mail_kind(input)) continue;
      const store::Param params[] = {row.id};
      KELM_TRY_VOID(bind_params(update, params));
      auto done = update.run();
      (void)update.reset();
      KELM_TRY_VOID(done);
      moved += lock->changes();
    }
    if (moved > 0) KELM_TRY_VOID(count_chain_input_write(lock));
  }
  KELM_TRY_VOID(store::save_setting(store, store::kNoiseAlertsSwept, "1"));
  return moved;
}

Result<std::int64_t> reclassify_chain_humans(store::Store& store, std::string_view chain_id,
                                             const std::optional<std::string>& after,
                                             const std::vector<std::string>& owner_addresses) {
  KELM_TRY(auto lock, store::lock_store(store));
  // Asked once per chain a triage pass reads: both statements stay prepared on the connection, as
  // preparing an UPDATE of messages compiles every trigger on it again.
  KELM_TRY(auto update, lock->prepare_cached(kMoveHuman));
  std::unordered_map<std::string, WroteTo> asked;
  std::int64_t moved = 0;
  std::optional<std::string> last_at;
  std::int64_t last_rowid = 0;
  while (true) {
    struct Sliced {
      ReclassifyRow row;
      std::string received_at;
      std::int64_t rowid = 0;
    };
    KELM_TRY(auto rows, read_kept_rows(lock, kChainHumans,
                                       {chain_id, after, last_at, last_rowid, kChainHumansPerSlice},
                                       [](const store::Row& row) -> Result<Sliced> {
                                         Sliced sliced;
                                         KELM_TRY(sliced.row, reclassify_row_from_row(row));
                                         KELM_TRY(sliced.received_at, row.text(7));
                                         KELM_TRY(sliced.rowid, row.integer(8));
                                         return sliced;
                                       }));
    for (const auto& [row, received_at, rowid] : rows) {
      // Each lookup reads all the sent mail: asked once per sender, and only when the judgement
      // turns on it.
      const auto wrote_to = [&, &row = row]() -> Result<WroteTo> {
        const std::string key = sender_key(row.from_email);
        auto found = asked.find(key);
        if (found == asked.end()) {
          KELM_TRY(auto wrote, sent_to_pattern(lock, key));
          found = asked.emplace(key, wrote).first;
        }
        return found->second;
      };
      KELM_TRY(const auto target, rejudge_human(RejudgeInput{row.from_email, row.subject, row.text,
                                                             row.intent, row.direction, row.bulk},
                                                owner_addresses, wrote_to));
      if (!target) continue;
      KELM_TRY(auto n, move_human(update, lock, row.id, *target));
      moved += n;
    }
    if (static_cast<std::int64_t>(rows.size()) < kChainHumansPerSlice) break;
    last_at = rows.back().received_at;
    last_rowid = rows.back().rowid;
  }
  if (moved > 0) KELM_TRY_VOID(count_chain_input_write(lock));
  return moved;
}

Result<std::int64_t> sweep_human_noise(store::Store& store, std::int64_t page,
                                       const std::vector<std::string>& owner_addresses) {
  const std::int64_t limit = std::max<std::int64_t>(clamp_limit(page), 1);
  KELM_TRY(auto swept, store::load_setting(store, store::kNoiseHumanSwept));
  KELM_TRY(auto body_swept_at, store::load_setting(store, store::kNoiseHumanBodySweptAt));
  KELM_TRY(auto bulk_at_text, store::load_setting(store, store::kNoiseHumanBulkAt));
  const std::int64_t bulk_at = parse_integer(bulk_at_text.value_or("")).value_or(0);

  // The stored marker is "version:position" or "version:done"; another version starts over.
  bool run_full = true;
  std::int64_t full_from = 0;
  if (swept) {
    const std::size_t colon = swept->find(':');
    if (colon != std::string::npos && std::string_view(*swept).substr(0, colon) == kSweepVersion) {
      const std::string_view rest = std::string_view(*swept).substr(colon + 1);
      if (swept->ends_with(":done")) run_full = false;
      full_from = parse_integer(rest).value_or(0);
    }
  }

  // Each read takes the lock for itself and the moves are written a batch per hold, so that other
  // commands get through between them; a move names the class it expects, so a message another
  // writer moved meanwhile is left as that writer set it.
  const std::string recent_from = year_ago();
  std::unordered_set<std::string> ever;
  std::unordered_set<std::string> recent;
  {
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto statement, lock->prepare(kAllSentRecipients));
    while (true) {
      KELM_TRY(const bool more, statement.step());
      if (!more) break;
      const store::Row row(statement);
      KELM_TRY(auto to, row.optional_text(0));
      KELM_TRY(auto cc, row.optional_text(1));
      KELM_TRY(auto at, row.text(2));
      const bool is_recent = at >= recent_from;
      for (const auto* list : {&to, &cc}) {
        for (const auto& entry : address_list(*list)) {
          auto address = recipient_address(entry);
          if (!address) continue;
          if (is_recent) recent.insert(*address);
          ever.insert(std::move(*address));
        }
      }
    }
  }
  auto read_sweep = [&](std::string_view sql,
                        store::Params params) -> Result<std::vector<HumanSweepRow>> {
    KELM_TRY(auto lock, store::lock_store(store));
    return read_rows(lock, sql, params, human_sweep_row_from_row);
  };
  struct Move {
    std::string id;
    NoiseClass target;
  };
  // Each read is judged as soon as it is in and its rows (bodies among them) let go before the
  // next: only the moves are kept.
  std::vector<Move> moves;
  auto judge = [&](const std::vector<HumanSweepRow>& rows) {
    for (const auto& row : rows) {
      const std::string key = sender_key(row.from_email);
      const WroteTo wrote{ever.contains(key), recent.contains(key)};
      const auto target = rejudge_human(
          RejudgeInput{row.from_email, row.subject, row.text, row.intent, row.direction, row.bulk},
          owner_addresses, wrote);
      if (target) moves.push_back(Move{row.id, *target});
    }
  };
  std::optional<std::string> new_marker;
  if (run_full) {
    KELM_TRY(auto full, read_sweep(kSweepAll, {full_from, limit}));
    new_marker = std::string(kSweepVersion) + ":" +
                 (static_cast<std::int64_t>(full.size()) < limit
                      ? std::string("done")
                      : std::to_string(full.back().rowid));
    judge(full);
  }
  std::optional<std::string> new_body_at;
  {
    KELM_TRY(auto bodies, read_sweep(kSweepBodies, {body_swept_at.value_or(""), limit}));
    for (const auto& row : bodies) {
      if (row.detail_fetched_at && (!new_body_at || *row.detail_fetched_at > *new_body_at)) {
        new_body_at = row.detail_fetched_at;
      }
    }
    judge(bodies);
  }
  std::int64_t new_bulk_at = 0;
  {
    KELM_TRY(auto bulk, read_sweep(kSweepBulk, {bulk_at, limit}));
    new_bulk_at = static_cast<std::int64_t>(bulk.size()) >= limit ? bulk.back().rowid : 0;
    judge(bulk);
  }
  KELM_TRY(const std::uint64_t moved,
           store::write_in_batches(store, std::span<const Move>(moves),
                                   [](store::StoreLock& lock,
                                      const Move& move) -> Result<std::uint64_t> {
                                     KELM_TRY(auto update, lock->prepare(kMoveHuman));
                                     KELM_TRY(auto n, move_human(update, lock, move.id, move.target));
                                     if (n > 0) KELM_TRY_VOID(count_chain_input_write(lock));
                                     return static_cast<std::uint64_t>(n);
                                   }));
  if (new_marker) KELM_TRY_VOID(store::save_setting(store, store::kNoiseHumanSwept, *new_marker));
  if (new_body_at) {
    KELM_TRY_VOID(store::save_setting(store, store::kNoiseHumanBodySweptAt, *new_body_at));
  }
  KELM_TRY_VOID(store::save_setting(store, store::kNoiseHumanBulkAt, std::to_string(new_bulk_at)));
  return static_cast<std::int64_t>(moved);
}

Result<bool> human_sweep_due(store::Store& store) {
  KELM_TRY(auto stamp, store::load_setting(store, store::kNoiseHumanSwept));
  return !stamp || *stamp != "1:done";
}

}  // namespace kelm::index
