/*
 * Works out from a free-text owed-by and the founder's addresses whether an obligation waits on
 * the founder, on someone else or on both, and writes that back to the obligations table. A text
 * is cut into address-like pieces, the pieces are matched against the owner list, and the
 * resulting side is weighed against the stored value and the addressed flag. The three passes over
 * the store share one shape: read rows in batches, gather the changes in memory, then write them
 * in batches. The verdict for a newly read ask touches no store and falls back on message times
 * when the text names no address.
 */
#include "ledger/whose_move.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>

#include "core/text.h"
#include "index/owner_set.h"
#include "index/records.h"
#include "store/batches.h"
#include "ledger/obligations.h"
#include "mailtext/noise.h"
#include "store/queries.h"
#include "store/store.h"

namespace kelm::ledger {

namespace {

// All of these are ASCII bytes, which never occur inside a multi-byte UTF-8 character, so a cut
// here cannot split one. Typographic quotes are not in the list; strip takes them off the ends of
// a piece.
bool is_separator(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\f':
    case '\v':
    case '<':
    case '>':
    case '(':
    case ')':
    case ',':
    case ';':
    case '"':
    case '\'':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}

bool is_kept(gunichar c) { return g_unichar_isalnum(c) || c == '@' || c == '+'; }

// Strips the characters that are not letters, digits, "@" or "+" from both ends.
std::string_view strip(std::string_view piece) {
  while (!piece.empty()) {
    gunichar c = g_utf8_get_char_validated(piece.data(), static_cast<gssize>(piece.size()));
    // The two casts are GLib's answers for an invalid and for an incomplete sequence. Stripping
    // stops there, because the length of such a character is not known and the next step could
    // land anywhere.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || is_kept(c)) break;
    piece.remove_prefix(g_utf8_next_char(piece.data()) - piece.data());
  }
  while (!piece.empty()) {
    // Steps back to the first byte of the last character, so that a closing curly quote, three
    // bytes long, comes off whole.
    const char* last = g_utf8_find_prev_char(piece.data(), piece.data() + piece.size());
    if (!last) break;
    gunichar c = g_utf8_get_char_validated(last, piece.data() + piece.size() - last);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || is_kept(c)) break;
    piece.remove_suffix(piece.data() + piece.size() - last);
  }
  return piece;
}

// A loose test, not a syntax check: something before the first "@" and a dot somewhere after it.
// "someone@localhost" fails for want of a dot, "@acme.io" for want of a name.
bool looks_like_address(std::string_view piece) {
  auto at = piece.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  return piece.find('.', at + 1) != std::string_view::npos;
}

bool is_owner(const std::string& address, const std::vector<std::string>& owners) {
  if (std::find(owners.begin(), owners.end(), address) != owners.end()) return true;
  auto at = address.find('@');
  auto plus = address.find('+');
  // A leading "+" is part of the address itself, not a tag.
  if (plus == std::string::npos || plus == 0 || plus > at) return false;
  std::string untagged = address.substr(0, plus) + address.substr(at);
  return std::find(owners.begin(), owners.end(), untagged) != owners.end();
}

// The pieces of a free text that read as addresses, lower-cased, in the order written.
std::vector<std::string> addresses_in(std::string_view text) {
  std::vector<std::string> addresses;
  std::size_t start = 0;
  // The bound includes the size because start lands exactly there after a trailing separator,
  // where substr still gives an empty piece. Once end reaches the size, start becomes size + 1 and
  // the loop stops.
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    auto piece = strip(text.substr(start, end - start));
    if (looks_like_address(piece)) addresses.push_back(to_lower(piece));
    start = end + 1;
  }
  return addresses;
}

// Compares the texts whole, without trimming them or picking addresses out of them.
bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return to_lower(a) == to_lower(b);
}

bool listed(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The rowid condition, the order and the limit together page through the table: each batch starts
// after the last rowid read. rederive_ball_in_court reads the columns by position, so their order
// must match the numbers used there.
constexpr std::string_view kObligationSides = R"sql(
  SELECT rowid, id, COALESCE(owed_by, ''), COALESCE(ball_in_court, ''),
         COALESCE(addressed, 'unknown')
  FROM obligations WHERE rowid > ?1 ORDER BY rowid LIMIT ?2
)sql";

constexpr std::string_view kSetBallInCourt =
    "UPDATE obligations SET ball_in_court = ?2 WHERE id = ?1";

// A person's ruling is checked again at the write: one may have arrived since the read.
constexpr std::string_view kRequestsOwedByOthers = R"sql(
  SELECT o.rowid, o.id, o.owed_by, COALESCE(o.ball_in_court, ''), o.evidence_quote, o.action_text,
         COALESCE(m.from_email, ''), m.to_emails, m.cc_emails, COALESCE(o.addressed, 'unknown')
  FROM obligations o JOIN messages m ON m.id = o.evidence_message_id
  WHERE o.rowid > ?1 AND instr(o.owed_by, '@') > 0
    AND NOT EXISTS (SELECT 1 FROM obligation_decisions d
                    WHERE d.obligation_id = o.id AND d.source = 'person')
  ORDER BY o.rowid LIMIT ?2
)sql";

// The ?4 is the owed-by as it was read; a row edited since then matches nothing and keeps its new
// value. Plain equality is enough here, because the instr test of the reading query lets no null
// through.
constexpr std::string_view kReattribute = R"sql(
  UPDATE obligations SET owed_by = ?2, ball_in_court = ?3 WHERE id = ?1 AND owed_by = ?4
    AND NOT EXISTS (SELECT 1 FROM obligation_decisions d
                    WHERE d.obligation_id = ?1 AND d.source = 'person')
)sql";

// Unlike the query for requests, this one also takes rows whose owed-by is null or empty, since a
// promise can be given to its writer even when nobody was named. The instr test drops messages
// without a sender address.
constexpr std::string_view kWrittenPromises = R"sql(
  SELECT o.rowid, o.id, COALESCE(o.owed_by, ''), COALESCE(o.ball_in_court, ''), o.evidence_quote,
         o.action_text, m.from_email, COALESCE(o.addressed, 'unknown')
  FROM obligations o JOIN messages m ON m.id = o.evidence_message_id
  WHERE o.rowid > ?1 AND instr(m.from_email, '@') > 0
    AND NOT EXISTS (SELECT 1 FROM obligation_decisions d
                    WHERE d.obligation_id = o.id AND d.source = 'person')
  ORDER BY o.rowid LIMIT ?2
)sql";

// The COALESCE mirrors the one in the reading query: a null owed-by was read as empty text, and a
// plain comparison with null would never match such a row.
constexpr std::string_view kReattributeToWriter = R"sql(
  UPDATE obligations SET owed_by = ?2, ball_in_court = ?3
  WHERE id = ?1 AND COALESCE(owed_by, '') = ?4
    AND NOT EXISTS (SELECT 1 FROM obligation_decisions d
                    WHERE d.obligation_id = ?1 AND d.source = 'person')
)sql";

// One new owed-by and whose move, written only while the owed-by is still the one read.
struct Reattribution {
  std::string id;
  std::string owed_by;
  BallInCourt ball_in_court = BallInCourt::kShared;
  // Kept exactly as read, neither trimmed nor lower-cased, because the update compares it with the
  // column.
  std::string read_owed_by;
};

// Serves both guarded updates, so the two statements must keep the same parameter order: id, new
// owed-by, new whose-move, owed-by as read.
Result<std::uint64_t> write_reattributions(store::Store& store, std::string_view sql,
                                           const std::vector<Reattribution>& rows) {
  return store::write_in_batches(store, std::span<const Reattribution>(rows),
                          [sql](store::StoreLock& lock, const Reattribution& row) -> Result<std::uint64_t> {
                            KELM_TRY(auto update, lock->prepare_cached(sql));
                            KELM_TRY_VOID(update.bind_all(row.id, row.owed_by, to_string(row.ball_in_court),
                                                          row.read_owed_by));
                            KELM_TRY_VOID(update.run());
                            // A guard in the statement may let no row through, so the count comes
                            // from the database and a skipped row is not reported as moved.
                            return static_cast<std::uint64_t>(lock->changes());
                          });
}

}  // namespace

// One owner address anywhere in the text decides for the founder, even beside other people's. Only
// when no owner is found does any other address make it kThem.
OwedBySide owed_by_side(std::string_view owed_by, const std::vector<std::string>& owners) {
  const auto addresses = addresses_in(owed_by);
  for (const auto& address : addresses) {
    if (is_owner(address, owners)) return OwedBySide::kMe;
  }
  return addresses.empty() ? OwedBySide::kUndetermined : OwedBySide::kThem;
}

// A stored them gives way only to kMe, and a stored me only to kThem. A stored shared, or an empty
// optional, equals neither and goes on to the switch, where the side alone decides.
BallInCourt whose_move(OwedBySide side, std::optional<BallInCourt> current) {
  if (current == BallInCourt::kThem) return side == OwedBySide::kMe ? BallInCourt::kMe : *current;
  if (current == BallInCourt::kMe) return side == OwedBySide::kThem ? BallInCourt::kThem : *current;
  switch (side) {
    case OwedBySide::kMe:
      return BallInCourt::kMe;
    case OwedBySide::kThem:
      return BallInCourt::kThem;
    case OwedBySide::kUndetermined:
      break;
  }
  return BallInCourt::kShared;
}

BallInCourt unless_not_addressed(BallInCourt ball, Addressed addressed) {
  return ball == BallInCourt::kMe && addressed == Addressed::kNo ? BallInCourt::kShared : ball;
}

namespace {

// Whose move a stored row comes to, from the side of its new owed-by and its stored whose-move
// and addressed texts.
BallInCourt rederived(OwedBySide side, std::string_view stored_ball, std::string_view addressed) {
  // The addressed check comes last, so it also lowers a me that was already stored: stored me, an
  // undetermined side and Addressed::kNo give shared. A second run then starts from shared and
  // ends there again.
  return unless_not_addressed(whose_move(side, parse_ball_in_court(stored_ball)),
                              stored_addressed(addressed));
}

}  // namespace

Result<std::uint64_t> rederive_ball_in_court(store::Store& store,
                                             const std::vector<std::string>& owners) {
  struct Move {
    std::string id, next;
  };
  // The changes are gathered first and written once the reading is over, so no batch is read from
  // rows this pass has already altered.
  std::vector<Move> moves;
  KELM_TRY_VOID(store::read_in_batches(store, kObligationSides, [&](const store::CopiedRow& row) {
    const std::string current = row.text(3);
    // Compared as text, so a stored value that is none of the known three, or a null read as
    // empty, differs from the result and is rewritten.
    const auto next = to_string(rederived(owed_by_side(row.text(2), owners), current, row.text(4)));
    if (next != current) moves.push_back({row.text(1), std::string(next)});
  }));
  KELM_TRY_VOID(store::write_in_batches(store, std::span<const Move>(moves),
                                 [](store::StoreLock& lock, const Move& move) -> Result<std::uint64_t> {
                                   KELM_TRY(auto update, lock->prepare_cached(kSetBallInCourt));
                                   KELM_TRY_VOID(update.bind_all(move.id, move.next));
                                   KELM_TRY_VOID(update.run());
                                   return std::uint64_t{1};
                                 }));
  return static_cast<std::uint64_t>(moves.size());
}

Result<std::uint64_t> reattribute_owed_by(store::Store& store,
                                          const std::vector<std::string>& owners,
                                          const AskReading& reading) {
  // Without an address there is nobody to move a request to, and front() needs at least one
  // element.
  if (owners.empty()) return std::uint64_t{0};
  const std::string& primary = owners.front();
  std::vector<Reattribution> rows;
  KELM_TRY_VOID(store::read_in_batches(store, kRequestsOwedByOthers, [&](const store::CopiedRow& row) {
    const std::string owed_by = row.text(2);
    // The query accepts any text with an "@" in it; this keeps only those that name a full address
    // and no owner.
    if (owed_by_side(owed_by, owners) != OwedBySide::kThem) return;
    const std::string from = row.text(6);
    const std::string sender = to_lower(trim(from));
    // What the founder asked of others stays with whoever it names.
    if (listed(owners, sender)) return;
    if (!reading.ask_or_offer(row.text(4), row.text(5))) return;
    bool stranger_or_sender = same_text_ignoring_case(owed_by, from);
    const auto to = row.optional_text(7);
    const auto cc = row.optional_text(8);
    // With neither recipient field stored, nobody can be called a stranger to the message, so only
    // the sender case can move the row.
    if (!stranger_or_sender && (to || cc)) {
      std::vector<std::string> participants = {sender};
      for (const auto& lines : {to, cc}) {
        if (!lines) continue;
        std::size_t start = 0;
        // The stored recipients stand one to a line. The last line needs no newline after it,
        // because a missing one is taken as the end of the text.
        while (start <= lines->size()) {
          std::size_t end = lines->find('\n', start);
          if (end == std::string::npos) end = lines->size();
          participants.push_back(index::bare_address(std::string_view(*lines).substr(start, end - start)));
          start = end + 1;
        }
      }
      const auto named = addresses_in(owed_by);
      stranger_or_sender = std::none_of(named.begin(), named.end(), [&](const std::string& a) {
        return listed(participants, a);
      });
    }
    if (!stranger_or_sender) return;
    rows.push_back(
        {row.text(1), primary,
         rederived(owed_by_side(primary, owners), row.text(3), row.text(9)),
         owed_by});
  }));
  return write_reattributions(store, kReattribute, rows);
}

Result<std::uint64_t> reattribute_from_sender(store::Store& store,
                                              const std::vector<std::string>& owners,
                                              const AskReading& reading) {
  if (owners.empty()) return std::uint64_t{0};
  std::vector<Reattribution> rows;
  KELM_TRY_VOID(store::read_in_batches(store, kWrittenPromises, [&](const store::CopiedRow& row) {
    if (!reading.promise_kind(row.text(4), row.text(5))) return;
    const std::string owed_by = row.text(2);
    const std::string from = row.text(6);
    const std::string sender = to_lower(trim(from));
    std::string next;
    if (listed(owners, sender)) {
      // An alias or a tagged form of an owner address already counts as the founder, so it is not
      // replaced by the primary one.
      if (owed_by_side(owed_by, owners) == OwedBySide::kMe) return;
      next = owners.front();
    } else {
      if (same_text_ignoring_case(owed_by, from)) return;
      if (mailtext::is_machine_sender(trim(from))) return;
      // The writer's capitals are kept, since owed_by_side lower-cases whatever it compares.
      next = trim(from);
    }
    rows.push_back(
        {row.text(1), next,
         rederived(owed_by_side(next, owners), row.text(3), row.text(7)),
         owed_by});
  }));
  return write_reattributions(store, kReattributeToWriter, rows);
}

namespace {

// The founder's message: sent by them (or, without a readable direction, from their address).
bool founders(const index::TriageMessage& message, const std::vector<std::string>& owners,
              std::optional<Direction> direction) {
  if (direction == Direction::kOut) return true;
  // Any other readable direction settles it: an inbound message or a draft does not count as sent
  // by the founder, even when the sender address is theirs.
  if (direction) return false;
  const std::string sender = to_lower(trim(message.from_email));
  return std::find(owners.begin(), owners.end(), sender) != owners.end();
}

// Not the plain opposite of founders: a draft belongs to neither, so an unsent reply does not
// shift the move. Only without a readable direction does the sender's address decide.
bool other_sides(const index::TriageMessage& message, const std::vector<std::string>& owners,
                 std::optional<Direction> direction) {
  if (direction == Direction::kIn) return true;
  if (direction == Direction::kOut || direction == Direction::kDraft) return false;
  const std::string sender = to_lower(trim(message.from_email));
  return std::find(owners.begin(), owners.end(), sender) == owners.end();
}

}  // namespace

BallInCourt owed_by_verdict(std::string_view owed_by, std::string_view evidence_message_id,
                            const std::vector<index::TriageMessage>& messages,
                            const std::vector<std::string>& owners) {
  switch (owed_by_side(owed_by, owners)) {
    case OwedBySide::kMe:
      return BallInCourt::kMe;
    case OwedBySide::kThem:
      return BallInCourt::kThem;
    case OwedBySide::kUndetermined:
      break;
  }
  // Nobody named by address: whoever has to answer the latest message after the evidence.
  std::optional<std::string> evidence_at;
  // When the evidence message is not among the messages, evidence_at stays empty and the whole
  // conversation is weighed.
  for (const auto& message : messages) {
    if (message.id == evidence_message_id) {
      evidence_at = message.received_at;
      break;
    }
  }
  std::optional<std::string> founder_last;
  std::optional<std::string> other_last;
  for (const auto& message : messages) {
    // Strictly later, so the evidence message itself and others of the same instant are left out.
    // The times are compared as text, which follows time order only while they share one format
    // and zone.
    if (evidence_at && !(message.received_at > *evidence_at)) continue;
    const auto direction =
        message.direction ? parse_direction(*message.direction) : std::optional<Direction>();
    if (founders(message, owners, direction)) {
      if (!founder_last || message.received_at > *founder_last) founder_last = message.received_at;
    } else if (other_sides(message, owners, direction)) {
      if (!other_last || message.received_at > *other_last) other_last = message.received_at;
    }
  }
  // Whoever wrote last has handed the move to the other side. With no later message from either,
  // it stays shared.
  if (!founder_last && !other_last) return BallInCourt::kShared;
  if (!founder_last) return BallInCourt::kMe;
  if (!other_last) return BallInCourt::kThem;
  // With a founder's reply at 10:00 and an inbound message at 11:00, other_last is the greater and
  // the move is the founder's. Equal times fall through to shared.
  if (*founder_last > *other_last) return BallInCourt::kThem;
  if (*other_last > *founder_last) return BallInCourt::kMe;
  return BallInCourt::kShared;
}

Result<void> rederive_after_owner_change(store::Store& store) {
  KELM_TRY(auto addresses, index::owner_address_set(store));
  // The set is normalised first because is_owner compares exactly, against lower-cased pieces.
  auto changed = rederive_ball_in_court(store, index::normalise_addresses(std::move(addresses)));
  if (!changed) {
    std::fprintf(stderr, "could not re-derive whose move: %s\n", changed.error().c_str());
  } else if (*changed > 0) {
    std::fprintf(stderr, "re-derived whose move for %llu obligation(s) after an address change\n",
                 static_cast<unsigned long long>(*changed));
  }
  return ok();
}

}  // namespace kelm::ledger
