#include "ledger/whose_move.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>

#include "core/text.h"
#include "index/owner_set.h"
#include "index/records.h"
#include "ledger/obligations.h"
#include "store/queries.h"
#include "store/store.h"

namespace kelm::ledger {

namespace {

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
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || is_kept(c)) break;
    piece.remove_prefix(g_utf8_next_char(piece.data()) - piece.data());
  }
  while (!piece.empty()) {
    const char* last = g_utf8_find_prev_char(piece.data(), piece.data() + piece.size());
    if (!last) break;
    gunichar c = g_utf8_get_char_validated(last, piece.data() + piece.size() - last);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || is_kept(c)) break;
    piece.remove_suffix(piece.data() + piece.size() - last);
  }
  return piece;
}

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

constexpr std::string_view kObligationSides = R"sql(
  SELECT id, COALESCE(owed_by, ''), COALESCE(ball_in_court, '') FROM obligations
)sql";

constexpr std::string_view kSetBallInCourt =
    "UPDATE obligations SET ball_in_court = ?2 WHERE id = ?1";

}  // namespace

OwedBySide owed_by_side(std::string_view owed_by, const std::vector<std::string>& owners) {
  bool any_address = false;
  std::size_t start = 0;
  while (start <= owed_by.size()) {
    std::size_t end = start;
    while (end < owed_by.size() && !is_separator(owed_by[end])) ++end;
    auto piece = strip(owed_by.substr(start, end - start));
    if (looks_like_address(piece)) {
      any_address = true;
      if (is_owner(to_lower(piece), owners)) return OwedBySide::kMe;
    }
    start = end + 1;
  }
  return any_address ? OwedBySide::kThem : OwedBySide::kUndetermined;
}

std::string whose_move(OwedBySide side, std::string_view current) {
  if (current == "them") return side == OwedBySide::kMe ? "me" : "them";
  if (current == "me") return side == OwedBySide::kThem ? "them" : "me";
  switch (side) {
    case OwedBySide::kMe:
      return "me";
    case OwedBySide::kThem:
      return "them";
    case OwedBySide::kUndetermined:
      return "shared";
  }
  return "shared";
}

Result<std::uint64_t> rederive_ball_in_court(store::Store& store,
                                             const std::vector<std::string>& owners) {
  struct Side {
    std::string id, owed_by, current;
  };
  std::vector<Side> rows;
  {
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto statement, lock->prepare(kObligationSides));
    while (true) {
      KELM_TRY(bool row, statement.step());
      if (!row) break;
      rows.push_back({statement.text(0), statement.text(1), statement.text(2)});
    }
  }
  std::uint64_t changed = 0;
  for (const auto& row : rows) {
    std::string next = whose_move(owed_by_side(row.owed_by, owners), row.current);
    if (next == row.current) continue;
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto update, lock->prepare(kSetBallInCourt));
    KELM_TRY_VOID(update.bind_all(row.id, next));
    KELM_TRY_VOID(update.run());
    ++changed;
  }
  return changed;
}

namespace {

// The founder's message: sent by them (or, without a readable direction, from their address).
bool founders(const index::TriageMessage& message, const std::vector<std::string>& owners,
              std::optional<Direction> direction) {
  if (direction == Direction::kOut) return true;
  if (direction) return false;
  const std::string sender = to_lower(trim(message.from_email));
  return std::find(owners.begin(), owners.end(), sender) != owners.end();
}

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
  for (const auto& message : messages) {
    if (message.id == evidence_message_id) {
      evidence_at = message.received_at;
      break;
    }
  }
  std::optional<std::string> founder_last;
  std::optional<std::string> other_last;
  for (const auto& message : messages) {
    if (evidence_at && !(message.received_at > *evidence_at)) continue;
    const auto direction =
        message.direction ? parse_direction(*message.direction) : std::optional<Direction>();
    if (founders(message, owners, direction)) {
      if (!founder_last || message.received_at > *founder_last) founder_last = message.received_at;
    } else if (other_sides(message, owners, direction)) {
      if (!other_last || message.received_at > *other_last) other_last = message.received_at;
    }
  }
  if (!founder_last && !other_last) return BallInCourt::kShared;
  if (!founder_last) return BallInCourt::kMe;
  if (!other_last) return BallInCourt::kThem;
  if (*founder_last > *other_last) return BallInCourt::kThem;
  if (*other_last > *founder_last) return BallInCourt::kMe;
  return BallInCourt::kShared;
}

Result<void> rederive_after_owner_change(store::Store& store) {
  KELM_TRY(auto addresses, index::owner_address_set(store));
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
