/*
 * Finds a task's origin by trying the surest evidence first and guessing only at the end. The last
 * step turns the title into a quoted word query, bounds it by the time before the task was
 * created, and keeps the hits as candidates. The text helpers touch no store, so they can be
 * tested alone. Absent evidence moves on to the next step or ends as unknown, while a failing
 * store read ends the whole call with its error.
 */
#include "ingest/origin.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/text.h"
#include "core/time.h"
#include "index/chains.h"
#include "index/search.h"
#include "ledger/ledger_queries.h"

namespace kelm::ingest::origin {
namespace {

constexpr std::size_t kMinWordChars = 3;
constexpr std::size_t kMaxWords = 5;
// A title left with fewer words than this is not searched at all.
constexpr std::size_t kMinWords = 2;
constexpr std::int64_t kMaxCandidates = 3;
constexpr std::chrono::seconds kWindow{1'209'600};  // fourteen days

bool is_stop_word(std::string_view word) {
  return std::find(kOriginStopWords.begin(), kOriginStopWords.end(), word) !=
         kOriginStopWords.end();
}

// The title's maximal runs of letters and digits. A byte that begins no well-formed character
// separates runs like any other non-letter.
std::vector<std::string> letter_digit_runs(std::string_view title) {
  std::vector<std::string> runs;
  std::string current;
  std::size_t pos = 0;
  while (pos < title.size()) {
    // The remaining length is passed so that a character cut off at the end of the title is
    // reported (-2) instead of being read past the view.
    const gunichar c = g_utf8_get_char_validated(title.data() + pos,
                                                 static_cast<gssize>(title.size() - pos));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      if (!current.empty()) runs.push_back(std::move(current));
      // A moved-from string has no guaranteed content, so it is cleared before the next run
      // starts.
      current.clear();
      ++pos;
      continue;
    }
    // The lead byte gives the length; the character was validated above, so it lies wholly inside
    // the title.
    const auto length = static_cast<std::size_t>(g_utf8_skip[static_cast<guchar>(title[pos])]);
    if (g_unichar_isalnum(c)) {
      current.append(title.substr(pos, length));
    } else if (!current.empty()) {
      runs.push_back(std::move(current));
      current.clear();
    }
    pos += length;
  }
  if (!current.empty()) runs.push_back(std::move(current));
  return runs;
}

OriginCandidate candidate_from_hit(index::SearchHit hit) {
  return OriginCandidate{std::move(hit.id),         std::move(hit.chain_id),
                         std::move(hit.subject),    std::move(hit.from_email),
                         std::move(hit.from_name),  std::move(hit.received_at)};
}

// One overload for each alternative and no catch-all, so a new kind of origin does not compile
// until it is named here.
struct BasisName {
  std::string_view operator()(const Promoted&) const { return "promoted"; }
  std::string_view operator()(const Recorded&) const { return "recorded"; }
  std::string_view operator()(const Manual&) const { return "manual"; }
  std::string_view operator()(const Possible&) const { return "possible"; }
  std::string_view operator()(const Unknown&) const { return "unknown"; }
};

}  // namespace

std::string_view basis(const TaskOrigin& origin) { return std::visit(BasisName{}, origin); }

std::optional<std::string> source_message_id(std::string_view json_text) {
  const auto parsed = read_json_document(json_text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& json = *parsed;
  for (const auto key : kSourceMessageKeys) {
    const auto found = json.find(key);
    // A value of another type does not end the search: with email_id 5 and message_id "m2" the
    // answer is "m2".
    if (found == json.end() || !found->is_string()) continue;
    std::string id = trim(found->get_ref<const std::string&>());
    if (!id.empty()) return id;
  }
  return std::nullopt;
}

std::vector<std::string> title_words(std::string_view title) {
  std::vector<std::string> words;
  for (const auto& run : letter_digit_runs(title)) {
    std::string word = to_lower(run);
    // Lower-casing comes first because the stop words are stored in lower case. Length counts
    // characters, not bytes: "été" is five bytes but three characters, so it stays.
    if (char_count(word) < kMinWordChars || is_stop_word(word)) continue;
    words.push_back(std::move(word));
  }
  // Byte order, so a long title searches with its alphabetically first words, not its first ones.
  std::sort(words.begin(), words.end());
  // unique drops only neighbours that are equal, so it needs the sort; cutting afterwards keeps
  // repeats from using up the five places.
  words.erase(std::unique(words.begin(), words.end()), words.end());
  if (words.size() > kMaxWords) words.resize(kMaxWords);
  return words;
}

std::string title_query(const std::vector<std::string>& words) {
  std::string query;
  for (const auto& word : words) {
    if (!query.empty()) query += " AND ";
    query += '"';
    query += word;
    query += '"';
  }
  return query;
}

std::optional<std::pair<std::string, std::string>> search_window(std::string_view created_at) {
  auto instant = parse_rfc3339(created_at);
  if (!instant) return std::nullopt;
  return std::pair{format_rfc3339(*instant - kWindow), format_rfc3339(*instant)};
}

Result<TaskOrigin> of(store::Store& store, std::string_view task_id, std::string_view title,
                      std::string_view created_at, const std::optional<std::string>& source,
                      const std::optional<std::string>& source_message) {
  {
    // The inner block releases the lock before the later steps, which are handed the store and
    // lock it themselves.
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto promoted, ledger::obligation_for_task(lock, task_id));
    if (promoted) {
      return TaskOrigin(Promoted{std::move(promoted->obligation_id), promoted->filer});
    }
  }
  // An id the index does not hold decides nothing, and the label is tried next.
  if (source_message) {
    KELM_TRY(auto message, index::message_by_id(store, *source_message));
    if (message) return TaskOrigin(Recorded{std::move(*message)});
  }
  // The match is exact: a missing source or "Manual" goes on to the search.
  if (source == "manual") return TaskOrigin(Manual{});

  const auto words = title_words(title);
  if (words.size() < kMinWords) return TaskOrigin(Unknown{});
  const auto window = search_window(created_at);
  if (!window) return TaskOrigin(Unknown{});
  KELM_TRY(auto hits, index::search_messages_between(store, title_query(words), window->first,
                                                     window->second, kMaxCandidates));
  // Returning here keeps Possible from ever being built without a candidate.
  if (hits.empty()) return TaskOrigin(Unknown{});
  Possible possible;
  for (auto& hit : hits) possible.candidates.push_back(candidate_from_hit(std::move(hit)));
  return TaskOrigin(std::move(possible));
}

}  // namespace kelm::ingest::origin
