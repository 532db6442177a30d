#include "ledger/whose_move.h"

#include <algorithm>

#include <glib.h>

#include "core/text.h"
#include "store/queries.h"
#include "store/store.h"

namespace kelm::ledger {

namespace {

bool is_separator(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '\f': case '\v':
    case '<': case '>': case '(': case ')': case ',': case ';': case '"': case '\'': case '[': case ']':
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
  if (plus == std::string::npos || plus > at) return false;
  std::string untagged = address.substr(0, plus) + address.substr(at);
  return std::find(owners.begin(), owners.end(), untagged) != owners.end();
}

constexpr std::string_view kObligationSides = R"sql(
  SELECT id, COALESCE(owed_by, ''), COALESCE(ball_in_court, '') FROM obligations
)sql";

constexpr std::string_view kSetBallInCourt = "UPDATE obligations SET ball_in_court = ?2 WHERE id = ?1";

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

Result<std::uint64_t> rederive_ball_in_court(store::Store& store, const std::vector<std::string>& owners) {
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

}  // namespace kelm::ledger
