/*
 * Places a small batch of conversations into eras with one call to the local model. run_eras_pass
 * reads the candidates and the eras, era_prompt numbers both from 1, parse_era_answer turns the
 * returned labels back into chains and eras, and apply_era_assignment stores the result. The
 * labels are only positions in the two vectors, so the same vectors, in the same order and length,
 * have to reach all three steps. Parsing works in memory alone, and the database is changed by its
 * result only once the whole answer has been resolved.
 */
#include "brief/eras_pass.h"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/fence.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "core/time.h"
#include "index/accounts.h"
#include "index/rows_query.h"
#include "model/reading_model.h"
#include "model/router.h"
#include "runtime/runtime.h"
#include "store/sqlite.h"

namespace kelm::brief {

const std::string_view kErasSystemPrompt =
    "You group a founder's email conversations into the phases of their work. A phase is one "
    "project, one relationship or one theme over a span of time, such as \"Raising the seed "
    "round\" or \"Hiring a designer\". Several can run at once.\n\nFor each CONVERSATION decide: "
    "it belongs to an EXISTING phase (give its E label), to a NEW phase you define (give it a key "
    "like N1, and several conversations may share one), or to no phase (null): a receipt, a "
    "newsletter, a one-off. Prefer an existing phase when it is clearly the same work. Never merge "
    "unrelated work because it shares a person or a word.\n\nDo not write dates. Name the subject "
    "(the person, company or project it is a phase of), a short title, and one sentence of "
    "summary.\n\nAnswer with only a JSON object: {\"new\": [{\"key\": \"N1\", \"kind\": "
    "\"project|person|theme\", \"subject\": string, \"title\": string, \"summary\": string}], "
    "\"assign\": [{\"conversation\": \"C1\", \"phase\": \"E2\" | \"N1\" | null}]}";

namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Also the measure of a full batch: run_eras_pass compares the number of candidates with it to
// report whether more may be waiting.
constexpr std::size_t kCandidatesPerRun = 8;
// list_eras puts current eras first, so the ones dropped beyond this number are the last in that
// order.
constexpr std::size_t kErasShown = 40;
constexpr std::size_t kSummaryChars = 600;

// A label's number: digits only after one optional "+", from 1 to `most`.
std::optional<std::size_t> label_number(std::string_view digits, std::size_t most) {
  // One sign is dropped, so "+2" reads as 2, while "++2" fails in the digit loop below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // from_chars would stop quietly at the first odd character, so "1x" has to be refused here.
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::size_t n = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Overflow ends here too. Zero is refused because callers subtract one from the result to index
  // a vector.
  if (error != std::errc() || end != digits.data() + digits.size() || n < 1 || n > most) {
    return std::nullopt;
  }
  return n;
}

// A member as trimmed text; a missing or non-string member is empty.
std::string member_text(const json& item, std::string_view key) {
  if (!item.is_object()) return {};
  const auto found = item.find(key);
  if (found == item.end() || !found->is_string()) return {};
  return trim(found->get_ref<const std::string&>());
}

// Returns a reference into the answer, or to a shared empty array when the member is absent or no
// array, so callers can loop without checks. The answer must outlive that loop.
const json& member_list(const json& answer, std::string_view key) {
  static const json kEmpty = json::array();
  const auto found = answer.is_object() ? answer.find(key) : answer.end();
  return found != answer.end() && found->is_array() ? *found : kEmpty;
}

}  // namespace

std::string collapse_whitespace(std::string_view text) { return normalize_spaces_lower(text); }

// Each era takes one line and each conversation two. The number printed is the index plus one,
// which parse_era_answer undoes.
std::string era_prompt(const std::vector<EraCandidate>& candidates, const std::vector<Era>& eras) {
  std::string out = "EXISTING PHASES:\n";
  if (eras.empty()) out += "(none yet)\n";
  for (std::size_t i = 0; i < eras.size(); ++i) {
    const Era& era = eras[i];
    out +=
        fmt::format("E{}: {}: {} ({}){}\n", i + 1, defuse_marks(era.subject),
                    defuse_marks(era.title), to_string(era.kind), era.ended_at ? " [ended]" : "");
  }
  out += "\nCONVERSATIONS:\n";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // A copy, because the line breaks are replaced in place. Without that a summary could spread
    // over several lines and look like further entries of the list.
    std::string summary = candidates[i].summary;
    std::replace(summary.begin(), summary.end(), '\n', ' ');
    out += fmt::format("C{}: {}\n  {}\n", i + 1, defuse_marks(trim(candidates[i].title)),
                       defuse_marks(cut_chars(trim(summary), kSummaryChars)));
  }
  out += "\nAnswer with the JSON object your instructions describe.";
  return out;
}

// Resolves the answer in three steps: new eras are matched against known subjects, each
// conversation gets a target, and unused new eras are dropped. Bad items are skipped one by one;
// only an unreadable object fails the whole answer.
std::optional<EraAssignment> parse_era_answer(std::string_view answer,
                                              const std::vector<EraCandidate>& candidates,
                                              const std::vector<Era>& eras) {
  const std::size_t open = answer.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  // Searching from the end keeps nested objects whole and drops prose after them. In "} {" the
  // last closing brace comes before the first opening one, which the next check refuses.
  const std::size_t close = answer.rfind('}');
  if (close == std::string_view::npos || close < open) return std::nullopt;
  auto read = read_json_text<json>(answer.substr(open, close - open + 1));
  if (!read) return std::nullopt;
  const json parsed = std::move(*read);

  // Subject key to era id. Open eras can be joined by a new phase of the same subject, while ended
  // ones can only be followed.
  std::map<std::string, std::string, std::less<>> open_eras;
  std::map<std::string, std::string, std::less<>> ended_eras;
  for (const Era& era : eras) {
    (era.ended_at ? ended_eras : open_eras)[collapse_whitespace(era.subject)] = era.id;
  }

  std::vector<NewEra> made;
  // Runs parallel to made. The key comes from the uncut subject, so two long subjects that differ
  // only after the cut remain two eras.
  std::vector<std::string> made_keys;  // the subject key of each new era
  std::map<std::string, EraTarget, std::less<>> by_key;
  for (const json& item : member_list(parsed, "new")) {
    const std::string key = member_text(item, "key");
    // Lower-casing lets "Project" through. With an unknown kind the item is skipped and its key is
    // never registered, so conversations naming that key end in no era.
    const auto kind = parse_era_kind(to_lower(member_text(item, "kind")));
    const std::string subject = member_text(item, "subject");
    const std::string title = member_text(item, "title");
    if (key.empty() || subject.empty() || title.empty()) continue;
    if (!kind) continue;
    const std::string subject_key = collapse_whitespace(subject);
    EraTarget target;
    // The order matters: an open era wins over everything, then a new era made earlier from this
    // answer, and only then is another made. When an era is reused, the kind, title and summary
    // given here are discarded.
    if (const auto existing = open_eras.find(subject_key); existing != open_eras.end()) {
      target = ExistingEra{existing->second};
    } else if (const auto earlier = std::find(made_keys.begin(), made_keys.end(), subject_key);
               earlier != made_keys.end()) {
      target = NewEraIndex{static_cast<std::size_t>(earlier - made_keys.begin())};
    } else {
      NewEra era;
      era.kind = *kind;
      era.subject = cut_chars(subject, 80);
      era.title = cut_chars(title, 120);
      const std::string summary = cut_chars(member_text(item, "summary"), 400);
      if (!summary.empty()) era.summary = summary;
      // The ended era stays closed; the new one just points back to it.
      if (const auto ended = ended_eras.find(subject_key); ended != ended_eras.end()) {
        era.follows_id = ended->second;
      }
      // The index is taken before the push, when the size equals the position the era is about to
      // get.
      target = NewEraIndex{made.size()};
      made.push_back(std::move(era));
      made_keys.push_back(subject_key);
    }
    by_key[key] = target;
  }

  // Two kinds of nothing: an empty optional means no item has named the conversation yet, while a
  // target holding monostate means it was answered with no era.
  std::vector<std::optional<EraTarget>> recorded(candidates.size());
  for (const json& item : member_list(parsed, "assign")) {
    const std::string conversation = member_text(item, "conversation");
    if (!conversation.starts_with('C')) continue;
    const auto n = label_number(std::string_view(conversation).substr(1), candidates.size());
    // The first item for a conversation stands, even if it said null.
    if (!n || recorded[*n - 1]) continue;
    const std::string phase = member_text(item, "phase");
    // Starts as monostate, so a null phase, an unknown key or a label out of range all come out as
    // no era.
    EraTarget target;
    // Anything beginning with E is read as a label only and never looked up among the new keys, so
    // a new phase keyed "E1x" cannot be reached.
    if (phase.starts_with('E')) {
      if (const auto e = label_number(std::string_view(phase).substr(1), eras.size())) {
        target = ExistingEra{eras[*e - 1].id};
      }
    } else if (!phase.empty()) {
      if (const auto found = by_key.find(phase); found != by_key.end()) target = found->second;
    }
    recorded[*n - 1] = target;
  }

  // New eras that no conversation went to are not made; the others are renumbered in order.
  std::vector<std::optional<std::size_t>> renumbered(made.size());
  EraAssignment out;
  for (std::size_t i = 0; i < made.size(); ++i) {
    // With made holding Lonely and Ann and conversations going only to Ann, renumbered becomes
    // none and 0, and Ann moves to the front.
    const bool used = std::any_of(recorded.begin(), recorded.end(), [i](const auto& t) {
      const auto* index = t ? std::get_if<NewEraIndex>(&*t) : nullptr;
      return index && index->index == i;
    });
    if (!used) continue;
    renumbered[i] = out.new_eras.size();
    out.new_eras.push_back(std::move(made[i]));
  }
  // Walks the candidates, not the answer, so conversations the model left out still get a link,
  // and links[i] belongs to candidates[i]. apply_era_assignment depends on that pairing.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    EraLink link{candidates[i].chain_id, {}};
    if (recorded[i]) {
      link.target = *recorded[i];
      // The lookup has a value here, because a new era that appears in recorded was counted as
      // used above.
      if (auto* index = std::get_if<NewEraIndex>(&link.target))
        index->index = *renumbered[index->index];
    }
    out.links.push_back(std::move(link));
  }
  return out;
}

// The zero bytes keep the fields apart, so "ab" with "c" and "a" with "bc" hash differently. The
// chain lets one subject have several eras, while case and spacing of the subject do not change
// the id.
std::string era_id(std::string_view account, std::string_view subject, std::string_view chain_id) {
  std::string bytes(account);
  bytes += '\0';
  bytes += collapse_whitespace(subject);
  bytes += '\0';
  bytes += chain_id;
  return sha256_hex(bytes).substr(0, 32);
}

namespace {

// An era already stored under the id leaves the row count at zero, which apply_era_assignment uses
// to tell new from known.
constexpr std::string_view kInsertEra = R"sql(
  INSERT OR IGNORE INTO eras (id, account, kind, subject, title, summary, follows_id, created_at)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)
)sql";
constexpr std::string_view kInsertInferred = R"sql(
  INSERT INTO era_decisions (era_id, verdict, source, note, at) VALUES (?1, 'inferred', 'kelm', NULL, ?2)
)sql";
constexpr std::string_view kEraOfAccount = "SELECT 1 FROM eras WHERE id = ?1 AND account = ?2";
constexpr std::string_view kInsertEvidence = R"sql(
  INSERT OR IGNORE INTO era_evidence (chain_id, era_id, linked_at) VALUES (?1, ?2, ?3)
)sql";
// Keeps one mark per conversation and moves it to the latest summary judged.
constexpr std::string_view kUpsertConsidered = R"sql(
  INSERT INTO era_considered (chain_id, through, at) VALUES (?1, ?2, ?3)
  ON CONFLICT(chain_id) DO UPDATE SET through = excluded.through, at = excluded.at
)sql";

}  // namespace

Result<EraPlacement> apply_era_assignment(store::Store& store, std::string_view account,
                                          const std::vector<EraCandidate>& candidates,
                                          const EraAssignment& assignment, const Clock& clock) {
  const std::string at = clock.now_rfc3339();
  std::vector<std::string> ids(assignment.new_eras.size());
  // An era's id needs its first conversation, so ids are settled before any row is written. Each
  // new era must have at least one link, which parse_era_answer ensures; otherwise its id would
  // stay empty.
  for (const EraLink& link : assignment.links) {
    const auto* index = std::get_if<NewEraIndex>(&link.target);
    if (index && ids[index->index].empty()) {
      ids[index->index] = era_id(account, assignment.new_eras[index->index].subject, link.chain_id);
    }
  }
  EraPlacement placement;
  // Declared before the transaction, so the lock is released only after the transaction has ended,
  // on early returns as well.
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
  for (std::size_t i = 0; i < assignment.new_eras.size(); ++i) {
    const NewEra& era = assignment.new_eras[i];
    KELM_TRY(const auto inserted,
             index::run_statement(lock, kInsertEra,
                                  {ids[i], account, to_string(era.kind), era.subject, era.title,
                                   era.summary, era.follows_id, at}));
    // The era was stored by an earlier run: it gets no second ruling and is not counted, but its
    // conversations are still linked below.
    if (inserted == 0) continue;
    KELM_TRY(const auto ruled, index::run_statement(lock, kInsertInferred, {ids[i], at}));
    static_cast<void>(ruled);
    ++placement.new_phases;
  }
  for (std::size_t i = 0; i < assignment.links.size(); ++i) {
    const EraLink& link = assignment.links[i];
    std::optional<std::string> target;
    if (const auto* existing = std::get_if<ExistingEra>(&link.target)) {
      // The eras were read before the model was asked, under an earlier hold of the lock, so the
      // id is checked again, and against this account. One that is not found counts as no era.
      KELM_TRY(const auto found,
               store::read_optional_row(lock, kEraOfAccount, {existing->id, account},
                                        store::presence()));
      if (found) target = existing->id;
    } else if (const auto* made = std::get_if<NewEraIndex>(&link.target)) {
      target = ids[made->index];
    }
    if (target) {
      KELM_TRY(const auto linked,
               index::run_statement(lock, kInsertEvidence, {link.chain_id, *target, at}));
      // Adds the rows really inserted, so a link that already exists adds zero.
      placement.placed += static_cast<std::uint64_t>(linked);
    } else {
      ++placement.none;
    }
    const std::optional<std::string>& through =
        i < candidates.size() ? candidates[i].through : std::nullopt;
    // Conversations placed nowhere are marked too; without the mark era_candidates would offer
    // them again on the next run.
    KELM_TRY(const auto marked,
             index::run_statement(lock, kUpsertConsidered, {link.chain_id, through, at}));
    static_cast<void>(marked);
  }
  KELM_TRY_VOID(transaction.commit());
  return placement;
}

// The address is taken by value because the coroutine outlives the call expression. The index, the
// clock and auth are held by reference or pointer and must live until it finishes.
asio::awaitable<store::PassOutcome> run_eras_pass(store::Index& index, std::string base_url,
                                                  cloud::AuthState* auth, const Clock& clock) {
  auto opened = index.get();
  if (!opened) co_return store::PassOutcome{"no index", false, false};
  store::Store& store = opened->get();
  auto account = runtime::run_blocking([&] { return index::mail_account(store); });
  if (!account) {
    co_return store::failed_outcome("could not resolve the mailbox: ", account.error());
  }
  if (!*account) co_return store::PassOutcome{"no mail indexed yet", false, false};
  const std::optional<std::string> any_model;
  // Comes before era_candidates, which can write marks of its own, so a run without a model
  // changes nothing there.
  auto model = co_await model::ensure_reading_model(base_url, any_model);
  if (!model) co_return store::failed_outcome(model.error());
  const auto failed = [](const Error& error) {
    return store::failed_outcome("could not place conversations: ", error);
  };
  const TimePoint at = clock.now();
  auto candidates = runtime::run_blocking(
      [&] { return era_candidates(store, **account, kCandidatesPerRun, clock); });
  if (!candidates) co_return failed(candidates.error());
  // Returns before the eras are read, so an idle run sends no prompt.
  if (candidates->empty()) co_return store::PassOutcome{"nothing new to place", true, false};
  auto eras = runtime::run_blocking([&] { return list_eras(store, **account, at); });
  if (!eras) co_return failed(eras.error());
  // Has to happen before the prompt is built: the parser checks labels against this same size, so
  // E41 is out of range.
  if (eras->size() > kErasShown) eras->resize(kErasShown);

  model::ModelRequest request;
  request.prompt = era_prompt(*candidates, *eras);
  request.system = std::string(kErasSystemPrompt);
  request.model = *model;
  request.max_tokens = 1200;
  request.context_size = 16384;
  request.temperature = 0.2f;
  auto reply =
      co_await model::route_model_call(base_url, auth, std::move(request), model::Route::kLocal);
  if (!reply) co_return failed(model::to_error(reply.error()));
  const auto assignment = parse_era_answer(reply->text, *candidates, *eras);
  // Nothing is marked considered on this path, so the same conversations can be offered again.
  if (!assignment) {
    co_return store::PassOutcome{"the model answered in a shape Kelm cannot read", false, false};
  }
  auto placement = runtime::run_blocking(
      [&] { return apply_era_assignment(store, **account, *candidates, *assignment, clock); });
  if (!placement) co_return failed(placement.error());
  // The last value is true for a full batch: 8 candidates give true, 5 give false.
  co_return store::PassOutcome{
      fmt::format("{} conversations placed, {} new phases, {} in none", placement->placed,
                  placement->new_phases, placement->none),
      true, candidates->size() == kCandidatesPerRun};
}

}  // namespace kelm::brief
