/*
 * Reads the conversations that still have unread mail, asks a language model what is owed in them,
 * and stores the answers that pass the guards as obligations. run_triage_pass takes chains one at
 * a time: fetch new messages, gate on prose, call the model, parse, guard, fold duplicates,
 * upsert, and finally move the chain's watermark. One TriageStats and one guard tally gather
 * counts across the whole pass, and triage_outcome later turns the stats into a sentence and a
 * verdict. The watermark moves after the other writes, so a chain that fails midway keeps its old
 * one.
 */
#include "triage/triage_pass.h"

#include <fmt/format.h>

#include <chrono>
#include <map>

#include "core/obligation_key.h"
#include "core/json_writer.h"
#include "core/regex.h"
#include "core/time.h"
#include "core/trouble.h"
#include "index/chains.h"
#include "index/messages.h"
#include "index/noise_store.h"
#include "index/records.h"
#include "ledger/duplicates.h"
#include "ledger/extractions.h"
#include "ledger/tallies.h"
#include "ledger/upsert.h"
#include "mailtext/mail_text.h"
#include "model/reading_model.h"
#include "model/router.h"
#include "runtime/activities.h"
#include "runtime/runtime.h"
#include "store/facts.h"
#include "triage/answer.h"
#include "triage/batches.h"
#include "triage/clauses.h"
#include "triage/evidence.h"
#include "triage/guards.h"
#include "triage/merging.h"
#include "triage/parties.h"
#include "triage/prompt.h"

namespace kelm::triage {

namespace {

namespace asio = boost::asio;
using runtime::run_blocking;

constexpr std::size_t kMessagesPerChain = 25;
// Compared with a byte count summed over a chain's new messages: 199 can be starved, 200 goes to
// the model.
constexpr std::uint64_t kProseGate = 200;

// A label in parentheses, such as the initial "(route default)", is a marker and not a model name,
// so it gets one fixed span name.
std::string span_name(std::string_view label) {
  if (label.starts_with("(")) return "route_default";
  return store::span_name_or_placeholder(label);
}

// A message with no class yet matches no name, so it adds nothing to the prose.
bool is_class(const index::TriageMessage& m, std::string_view name) {
  return m.noise_class && *m.noise_class == name;
}

// Builds the lessons text once per account and keeps it in the caller's map for the rest of the
// pass. A failed query is cached as empty text too, so it neither stops the pass nor is tried
// again during it.
std::string lessons_for(store::Store& store, const std::string& account,
                        std::map<std::string, std::string>& lessons, const Clock& clock) {
  auto known = lessons.find(account);
  if (known != lessons.end()) return known->second;
  // 5184000 seconds is 60 days, so older rejections no longer shape the prompt.
  const std::string since = format_rfc3339(clock.now() - std::chrono::seconds(5184000));
  auto rows = run_blocking([&] { return ledger::not_owed_by_class(store, account, since); });
  std::string text = rows ? calibration_lessons(*rows) : std::string();
  lessons.emplace(account, text);
  return text;
}

// Replaces the dropped list instead of adding to it, and must run before the stats are serialised,
// on the early exit as well as the normal one.
void fill_dropped(TriageStats& stats, const ledger::GuardTally& tally,
                  std::chrono::steady_clock::time_point start) {
  stats.dropped.clear();
  for (const auto& [guard, count] : tally) stats.dropped.emplace_back(ledger::to_string(guard), count);
  stats.ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                            start)
          .count());
}

// The new words of each human or transactional message, quoted history and disclaimers cut.
std::vector<std::string> prose_of(const std::vector<index::TriageMessage>& messages) {
  std::vector<std::string> prose;
  for (const auto& m : messages) {
    if (!is_class(m, "human") && !is_class(m, "transactional")) continue;
    // The last branch is a temporary, so the whole expression yields a copy whose life the
    // reference extends. The snippet stands in when there is no body, and a message with neither
    // gives empty prose.
    const std::string& text = m.body ? *m.body : m.snippet ? *m.snippet : std::string();
    prose.push_back(mailtext::strip_quoted_history(text, mailtext::Disclaimers::kDrop));
  }
  return prose;
}

// Tests each message by itself, so words from two messages can't join into one ask.
bool prose_holds_work(const std::vector<index::TriageMessage>& messages) {
  const std::vector<std::string> prose = prose_of(messages);
  return std::any_of(prose.begin(), prose.end(),
                     [](const std::string& text) { return holds_ask_offer_or_promise(text); });
}

}  // namespace

// Counts bytes after the quoted history is cut, so a long thread under a two-word reply weighs
// only those two words, and an accented UTF-8 letter counts more than once.
std::uint64_t triage_prose_chars(const std::vector<index::TriageMessage>& messages) {
  std::uint64_t total = 0;
  for (const auto& text : prose_of(messages)) total += text.size();
  return total;
}

// Stops at the first clause that any of the tests accepts. Clauses are judged with their sentence
// where the test needs the context, and text without sentences gives false.
bool holds_ask_offer_or_promise(std::string_view text) {
  for (const auto& sentence : cut_sentences(text)) {
    for (const auto& clause : cut_clauses(sentence)) {
      if (ask_or_offer(sentence, clause) || asks_in_words(clause) ||
          promise_kind(sentence, clause) || offer_kind(sentence, clause) == OfferKind::kOffer ||
          kWriterOfferPattern.matches(clause)) {
        return true;
      }
    }
  }
  return false;
}

// A pass whose chains were all starved has no failures, so it doesn't count as having read
// nothing.
bool read_nothing(const TriageStats& stats) { return stats.read == 0 && stats.failed != 0; }

// The order of the checks matters: a pass with no reply at all is reported before one whose
// replies were all unreadable, and both before success. The kept count and the too-old note lead
// the text in every case.
store::PassOutcome triage_outcome(const TriageStats& stats) {
  std::string said = fmt::format("{} kept of {}", stats.kept, stats.considered);
  if (stats.too_old > 0) {
    said += fmt::format(" \u00b7 {} set aside as too old to trust", stats.too_old);
  }
  if (read_nothing(stats)) {
    // Say what the server did, so that the founder can tell a model that is missing from one
    // that crashed or a server that is down.
    const std::string why = stats.last_failure ? ": " + *stats.last_failure : std::string();
    return {said + " \u00b7 nothing could be read" + why, false, false,
            stats.last_failure ? stats.last_failure->kind() : ErrorKind::kOther};
  }
  // One readable reply is enough to avoid this: 3 read and 3 unreadable fails, 3 read and 2
  // unreadable goes on to the success cases.
  if (stats.read != 0 && stats.read == stats.unreadable) {
    return {said + " \u00b7 the model answered in a shape Kelm cannot read", false, false};
  }
  // Asks for another round only if this one read or starved something, so a pass that made no
  // headway doesn't call for a repeat. With 12 considered and 2 starved there is more to read;
  // with 11 the pass is done.
  if (stats.read + stats.starved != 0 && stats.considered >= 12) {
    return {said + ", more to read", true, true};
  }
  return {said, true, false};
}

// A coroutine keeps references as references, so store and clock must outlive the awaited pass,
// while the other arguments are held by value. Store errors and an unavailable model end it with a
// failure; other model errors are counted and the loop goes on.
asio::awaitable<Result<TriageStats>> run_triage_pass(
    store::Store& store, std::vector<std::string> owners, ModelAccess access, model::Route route,
    std::optional<std::string> model, std::int64_t limit, EventSink on_event, const Clock& clock) {
  auto listed = run_blocking([&] { return index::chains_to_extract(store, limit); });
  if (!listed) co_return fail(listed.error());
  const std::vector<index::Chain> chains = std::move(*listed);

  TriageStats stats;
  stats.considered = chains.size();
  stats.route = std::string(model::to_string(route));
  stats.model = model ? *model : "(route default)";
  send_started(on_event, chains.size());
  const auto start = std::chrono::steady_clock::now();
  store::Span run_span = store::start_trace(store::FactEvent::kTriaged, span_name(stats.model));
  std::map<std::string, std::string> lessons;
  // Without a model of its own the pass asks for the preferred reading model; the route's
  // provider answers with what it has.
  const std::string asked = model ? *model : std::string(model::kReadingModels.front());
  runtime::ActivityGuard activity(
      runtime::register_activity(runtime::ActivityPass::kTriage, "Reading", std::nullopt, asked));
  ledger::GuardTally tally;

  for (std::size_t i = 0; i < chains.size(); ++i) {
    const index::Chain& chain = chains[i];
    const std::uint64_t n = i + 1;
    runtime::update_activity(activity.id(), chain.title, n, chains.size());
    (void)run_blocking([&] {
      // Runs before the messages are fetched because the prose gate depends on their classes. Its
      // result is dropped on purpose: a failure here leaves the old classes and the chain is still
      // read.
      return index::reclassify_chain_humans(store, chain.id, chain.extracted_through_at, owners);
    });
    std::function<Result<std::vector<index::TriageMessage>>(std::int64_t)> read =
        [&](std::int64_t count) {
          return run_blocking([&] {
            return index::triage_messages(store, chain.id, chain.extracted_through_at, count);
          });
        };
    // The watermark below is a time, not a message id, so a batch that split messages sharing one
    // instant could not record where it stopped.
    auto fresh_read = read_whole_instants(read, kMessagesPerChain);
    if (!fresh_read) co_return fail(fresh_read.error());
    const std::vector<index::TriageMessage> fresh = std::move(*fresh_read);
    // Nothing new means no watermark to move, and back() on an empty vector would be undefined.
    if (fresh.empty()) continue;
    const std::string watermark = fresh.back().received_at;

    const std::uint64_t prose = triage_prose_chars(fresh);
    // A transactional message with a subject passes the gate however short its body is.
    const bool titled_transaction = std::any_of(fresh.begin(), fresh.end(), [](const auto& m) {
      return is_class(m, "transactional") && m.subject.has_value();
    });
    // A short direct ask is what the ledger exists for: its length never starves it.
    if (!titled_transaction && prose < kProseGate && !prose_holds_work(fresh)) {
      ++stats.starved;
      send_skipped(on_event, chain.id,
                   fmt::format("only {} characters of human prose that could carry work", prose));
      // Moving the watermark here keeps the same thin messages from being weighed again;
      // "(starved)" is stored where a model name would otherwise go.
      auto marked = run_blocking(
          [&] { return index::mark_chain_extracted(store, chain.id, watermark, "(starved)"); });
      if (!marked) co_return fail(marked.error());
      continue;
    }

    const std::string system =
        extraction_system_text(lessons_for(store, chain.account, lessons, clock));
    const std::string user = extraction_user_message(chain, fresh, owners, clock.now());
    model::ModelRequest request;
    request.prompt = user;
    request.system = system;
    request.model = asked;
    request.max_tokens = 2048;
    request.context_size = 16384;
    request.temperature = 0.1f;
    store::Span call_span =
        store::start_child_span(run_span, store::FactEvent::kModelCalled, span_name(asked));
    auto reply = co_await model::route_model_call(access.base_url, access.auth, std::move(request),
                                                  route);
    if (!reply) {
      const std::string message = reply.error().message;
      run_blocking([&] {
        store::finish_span_as(std::move(call_span), store, store::FactEvent::kModelFailed,
                               trouble_class(reply.error().cause));
      });
      send_trouble(on_event, chain.id, message);
      stats.last_failure = model::to_error(reply.error());
      // A failure tied to this one request skips the chain with its watermark unmoved, so its
      // messages stay unread. An unavailable model would fail the remaining chains too, so the
      // pass closes its span, sends the final stats and stops; chains already stored stay stored.
      if (reply.error().kind != model::ModelError::Kind::kUnavailable) {
        ++stats.failed;
        continue;
      }
      fill_dropped(stats, tally, start);
      run_blocking([&] {
        store::finish_span_as(std::move(run_span), store, store::FactEvent::kTriaged,
                               span_name(stats.model), static_cast<std::int64_t>(stats.kept));
      });
      send_done(on_event, write_json(stats));
      co_return fail(message);
    }
    run_blocking([&] {
      store::finish_span_with_tokens(
          std::move(call_span), store, std::nullopt,
          reply->input_tokens ? std::optional<std::int64_t>(*reply->input_tokens) : std::nullopt,
          reply->output_tokens ? std::optional<std::int64_t>(*reply->output_tokens) : std::nullopt);
    });
    ++stats.read;
    // Takes about four bytes per token and flags a prompt of which the model reports seeing less
    // than half. For 18486 bytes the estimate is 5000 tokens: 2400 reported is flagged, 2500 is
    // not. The reply is still used.
    if (reply->input_tokens && 2 * *reply->input_tokens < (user.size() + 1514) / 4) {
      ++stats.truncated;
    }
    ParsedAnswer parsed = parse_extraction_answer(reply->text);
    stats.claimed += parsed.candidates.size();
    const ledger::ExtractionChain where{chain.account, chain.id};
    // A plain empty array is a valid "nothing owed". Other text without candidates is logged as a
    // shape rejection, then falls through with empty lists, so the chain is still marked as
    // extracted.
    if (parsed.candidates.empty() && !is_empty_array_answer(reply->text)) {
      ++stats.unreadable;
      const std::string why = reply->truncated ? "the answer was cut off at the token limit"
                              : parsed.failure ? *parsed.failure
                                               : "unparseable";
      auto logged = run_blocking([&] {
        return ledger::insert_extraction(store, chain.account, chain.id, why, std::nullopt, false,
                                         ledger::Guard::kShape, reply->model);
      });
      if (!logged) co_return fail(logged.error());
    }
    GuardedCandidates guarded =
        guard_candidates(std::move(parsed.candidates), fresh, conversation_text(fresh), owners);
    stats.repointed += guarded.repointed;
    auto recorded = run_blocking([&] {
      return ledger::record_extractions(store, where, guarded.rejected, reply->model, tally);
    });
    if (!recorded) co_return fail(recorded.error());
    // Taken before the move on the next line empties the list.
    const std::uint64_t accepted = guarded.accepted.size();
    Split same_quotes = collapse_same_quotes(std::move(guarded.accepted));
    stats.collapsed += same_quotes.other.size();
    auto [first, second] = separate_closings(chain.id, std::move(same_quotes.kept));
    // Read once, before this chain's upsert, so both lists are compared with what earlier passes
    // stored and not with each other.
    auto existing = run_blocking([&] { return ledger::chain_obligations(store, chain.id); });
    if (!existing) co_return fail(existing.error());
    Split first_kept = drop_known_actions(std::move(first), *existing);
    Split second_kept = drop_known_actions(std::move(second), *existing);
    stats.collapsed += first_kept.other.size() + second_kept.other.size();
    const std::uint64_t found = first_kept.kept.size() + second_kept.kept.size();
    // The counts are unsigned, so the test keeps the subtraction from wrapping round.
    if (accepted > found) stats.superseded += accepted - found;
    for (const auto* list : {&first_kept.kept, &second_kept.kept}) {
      for (const auto& c : *list) {
        auto logged = run_blocking([&] {
          return ledger::insert_extraction(store, chain.account, chain.id, c.action_text,
                                           c.evidence_quote, true, std::nullopt, reply->model);
        });
        if (!logged) co_return fail(logged.error());
      }
    }
    auto counts = run_blocking([&] {
      return ledger::upsert_obligations(store, where, first_kept.kept, second_kept.kept, fresh,
                                        owners);
    });
    if (!counts) co_return fail(counts.error());
    stats.kept += counts->written;
    stats.unchanged += counts->unchanged;
    stats.withheld += counts->kept_by_person;
    stats.collapsed += counts->retired_as_duplicate;
    stats.too_old += counts->too_old;
    // Comes last for the chain: an error in any store step above returns first and leaves these
    // messages to be read again.
    auto marked = run_blocking(
        [&] { return index::mark_chain_extracted(store, chain.id, watermark, reply->model); });
    if (!marked) co_return fail(marked.error());
    // From here the stats and the closing span name the model that actually answered, which may
    // differ from the one asked for.
    stats.model = reply->model;
    send_chain(on_event, chain.id, chain.title, found, n, chains.size());
  }

  fill_dropped(stats, tally, start);
  run_blocking([&] {
    // Events have to be recorded while run_span is still open, since finishing it moves it away.
    for (const auto& [guard, count] : tally) {
      store::record_span_event(run_span, store, store::FactEvent::kTriaged,
                                ledger::to_string(guard), static_cast<std::int64_t>(count));
    }
    if (stats.unreadable > 0) {
      store::record_span_event(run_span, store, store::FactEvent::kModelFailed, "unreadable",
                                static_cast<std::int64_t>(stats.unreadable));
    }
    if (stats.truncated > 0) {
      store::record_span_event(run_span, store, store::FactEvent::kModelFailed, "truncated",
                                static_cast<std::int64_t>(stats.truncated));
    }
    store::finish_span_as(std::move(run_span), store, store::FactEvent::kTriaged,
                           span_name(stats.model), static_cast<std::int64_t>(stats.kept));
  });
  send_done(on_event, write_json(stats));
  // Returned as a success even if every call failed; triage_outcome is what turns such stats into
  // a failed outcome.
  co_return stats;
}

}  // namespace kelm::triage
