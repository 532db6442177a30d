/*
 * Brings stored conversation summaries up to date by sending new mail to a model, one chain at a
 * time. For each chain the unread messages are read and measured; thin ones only have their
 * watermark moved, the others become a prompt, and the reply is filtered against a transcript of
 * the same messages before it is saved. The watermark moves only on a thin skip or a saved
 * summary, so a failed chain stays due for a later run. Progress goes out as events, while the
 * counts gather in one SummaryStats, from which the job's outcome is worded.
 */
#include "triage/summarise.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>

#include "core/fence.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "index/chains.h"
#include "index/records.h"
#include "mailtext/mail_text.h"
#include "model/router.h"
#include "runtime/activities.h"
#include "triage/batches.h"
#include "triage/screens.h"

namespace kelm::triage {

namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;

constexpr std::size_t kSummarisedPerChain = 40;
// The limit applies to the sum over the messages read, not to each one. Ten replies of "ok,
// thanks!" at 11 each make 110 and are skipped; eleven make 121 and go to the model.
constexpr std::uint64_t kThin = 120;

// A body that is present but empty still wins over the snippet. The empty string is static because
// a reference is returned and must outlive the call.
const std::string& text_of(const index::IndexedMessage& m) {
  static const std::string kEmpty;
  return m.body ? *m.body : m.snippet ? *m.snippet : kEmpty;
}

const std::string& writer_of(const index::IndexedMessage& m) {
  return m.from_name ? *m.from_name : m.from_email;
}

ordered_json event(std::string_view kind) {
  ordered_json out = ordered_json::object();
  out["kind"] = kind;
  return out;
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

}  // namespace

const std::string_view kSummarySystem =
    "You summarise one email conversation for a busy founder. Answer in exactly three labelled "
    "lines and nothing else:\n"
    "\n"
    "About: what this conversation is for, in one sentence.\n"
    "Standing: where it has got to, in one or two sentences.\n"
    "Waiting on: the person who owes the next move, or `nobody`.\n"
    "\n"
    "Write plainly. No preamble, no closing remark, no markdown.";

// The pointer parameter is never read; its type alone picks this overload. The shape is built on
// the first call and shared afterwards.
const JsonOut<SummaryStats>& json_out(const SummaryStats*) {
  using S = SummaryStats;
  static const auto shape = JsonOut<S>("SummaryStats")
                                .field("considered", &S::considered)
                                .field("summarised", &S::summarised)
                                .field("starved", &S::starved)
                                .field("failed", &S::failed)
                                .field("sentencesDropped", &S::sentences_dropped)
                                .field("route", &S::route)
                                .field("model", &S::model)
                                .field("ms", &S::ms);
  return shape;
}

std::uint64_t summary_prose_chars(const std::vector<index::IndexedMessage>& messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) {
    total += mailtext::strip_quoted_history(text_of(m), mailtext::Disclaimers::kDrop).size();
  }
  return total;
}

// The order is facts, the earlier summary if there is one, then the new messages. With an earlier
// summary a closing line asks for the whole conversation to be covered, since the reply replaces
// the old text.
std::string summary_prompt_facts(const index::Chain& chain,
                                 const std::vector<index::IndexedMessage>& messages) {
  std::string out = "FACTS (computed, not inferred):\n";
  out += fmt::format("- the conversation holds {} messages in total\n", chain.message_count);
  out += fmt::format("- {} of them are new since the last summary\n", messages.size());
  if (chain.first_message_at && chain.last_message_at) {
    out += fmt::format("- it runs from {} to {}\n", *chain.first_message_at, *chain.last_message_at);
  }
  std::vector<std::string> writers;
  for (const auto& m : messages) {
    const std::string name = defuse_marks(writer_of(m));
    // Names are compared after defusing and kept in order of first appearance, so two people with
    // the same display name are listed once.
    if (std::find(writers.begin(), writers.end(), name) == writers.end()) writers.push_back(name);
  }
  std::string joined;
  for (std::size_t i = 0; i < writers.size(); ++i) joined += (i ? ", " : "") + writers[i];
  out += "- the people writing are: " + joined + "\n";
  if (!messages.empty()) {
    // Relies on the messages being oldest first, as the watermark in summarise_chains does.
    out += "- the most recent message is from " + defuse_marks(writer_of(messages.back())) +
           ", at " + messages.back().received_at + "\n";
  }
  if (chain.summary) out += "\nSUMMARY SO FAR:\n" + *chain.summary + "\n";
  out += "\nNEW MESSAGES:\n";
  for (const auto& m : messages) {
    out += "\n--- " + defuse_marks(writer_of(m)) + " <" + defuse_marks(m.from_email) + "> \u2014 " +
           m.received_at + " \u2014 " +
           (m.subject ? defuse_marks(*m.subject) : std::string("(no subject)")) + "\n";
    std::string own = mailtext::strip_quoted_history(text_of(m), mailtext::Disclaimers::kDrop);
    // Only the prompt is shortened here. The transcript used for checking dates keeps the full
    // text.
    if (char_count(own) > 1200) own = cut_chars(own, 1200) + "\u2026";
    out += fence_untrusted(OutsideKind::Mail, {}, own) + "\n";
  }
  if (chain.summary) {
    out += "\nRewrite the three lines so they cover the whole conversation, not only the new "
           "messages.\n";
  }
  return out;
}

// The source that dates in the reply are checked against. Text is neither stripped nor cut, so a
// date in quoted history counts as mentioned. The arrival time is included because the prompt
// shows it too: "since 3/3" holds for a message received on 2026-03-03.
std::string summary_transcript(const std::vector<index::IndexedMessage>& messages) {
  std::string out;
  for (const auto& m : messages) {
    out += m.received_at + "\n";
    if (m.subject) out += *m.subject + "\n";
    out += text_of(m) + "\n";
  }
  return out;
}

// The store is taken by reference and used after each suspension, so it must outlive the
// coroutine. A store error ends the run at once without a "done" event; summaries saved before it
// remain.
asio::awaitable<Result<SummaryStats>> summarise_chains(store::Store& store, ModelAccess access,
                                                       model::Route route,
                                                       std::optional<std::string> model,
                                                       std::int64_t limit, EventSink on_event) {
  auto listed = index::chains_to_summarise(store, limit);
  if (!listed) co_return fail(listed.error());
  const std::vector<index::Chain> chains = std::move(*listed);
  SummaryStats stats;
  stats.route = std::string(model::to_string(route));
  // Stands in until a reply names the model that really answered.
  stats.model = model ? *model : "(route default)";
  stats.considered = chains.size();
  {
    auto started = event("started");
    started["chains"] = chains.size();
    send_event(on_event, std::move(started));
  }
  const auto start = std::chrono::steady_clock::now();
  runtime::ActivityGuard activity(runtime::register_activity(runtime::ActivityPass::kSummarise,
                                                             "Summarising", std::nullopt, model));
  // The time is set before the stats are written, so the report in the event carries it.
  const auto done = [&] {
    stats.ms = ms_since(start);
    auto finished = event("done");
    finished["report"] = write_json(stats);
    send_event(on_event, std::move(finished));
  };
  const auto trouble = [&](const std::string& id, const std::string& message) {
    auto t = event("trouble");
    t["id"] = id;
    t["message"] = message;
    send_event(on_event, std::move(t));
  };

  for (std::size_t i = 0; i < chains.size(); ++i) {
    const index::Chain& chain = chains[i];
    runtime::update_activity(activity.id(), chain.title, i + 1, chains.size());
    std::function<Result<std::vector<index::IndexedMessage>>(std::int64_t)> read =
        [&](std::int64_t count) {
          return index::chain_messages(store, chain.id, chain.summary_through_at, count);
        };
    auto messages_read = read_whole_instants(read, kSummarisedPerChain);
    if (!messages_read) co_return fail(messages_read.error());
    const std::vector<index::IndexedMessage> messages = std::move(*messages_read);
    // Such a chain is in `considered` but in no other count, so the counts need not add up to it.
    if (messages.empty()) continue;
    // Taken from the last message read, not from the clock, so that the watermark covers no mail
    // beyond what the prompt was built from.
    const std::string through = messages.back().received_at;
    const std::uint64_t prose = summary_prose_chars(messages);
    if (prose < kThin) {
      ++stats.starved;
      auto skipped = event("skipped");
      skipped["id"] = chain.id;
      skipped["why"] = fmt::format("only {} characters of human prose", prose);
      send_event(on_event, std::move(skipped));
      // Without this move the same pleasantry would come back on each run. The skipped text is not
      // carried over: 60 characters now and 80 in a later run are two thin reads, not one of 140.
      auto moved = index::advance_summary_watermark(store, chain.id, through);
      if (!moved) co_return fail(moved.error());
      continue;
    }
    model::ModelRequest request;
    request.prompt = summary_prompt_facts(chain, messages);
    request.system = std::string(kSummarySystem);
    request.model = model;
    request.max_tokens = 400;
    request.context_size = 8192;
    request.temperature = 0.2f;
    auto reply = co_await model::route_model_call(access.base_url, access.auth, std::move(request),
                                                  route);
    if (!reply) {
      trouble(chain.id, reply.error().message);
      // The remaining chains would go by the same route, so the run stops here instead of failing
      // on each. This chain is not added to `failed`.
      if (reply.error().kind == model::ModelError::Kind::kUnavailable) {
        done();
        co_return fail(model::to_error(reply.error()));
      }
      ++stats.failed;
      // Counted apart from `failed`, which also takes replies that lost all their lines;
      // read_nothing compares the two.
      ++stats.calls_failed;
      stats.last_failure = model::to_error(reply.error());
      continue;
    }
    const KeptLines kept = drop_unsupported_lines(reply->text, summary_transcript(messages));
    stats.sentences_dropped += kept.dropped;
    const std::string summary = trim(kept.text);
    if (summary.empty()) {
      ++stats.failed;
      // The model did answer, so `calls_failed` stays as it is and the run does not count as
      // having read nothing.
      stats.last_failure = "every sentence carried a date not in the messages";
      trouble(chain.id, *stats.last_failure);
      continue;
    }
    // Summary and watermark go in with one call, and the chain is counted only once that has
    // succeeded.
    auto saved = index::save_chain_summary(store, chain.id, summary, through, reply->model);
    if (!saved) co_return fail(saved.error());
    ++stats.summarised;
    stats.model = reply->model;
    auto finished = event("chain");
    finished["id"] = chain.id;
    finished["title"] = chain.title ? ordered_json(*chain.title) : ordered_json(nullptr);
    // The position in the list, counting skipped and failed chains as well, not the number
    // summarised so far.
    finished["done"] = i + 1;
    finished["of"] = chains.size();
    send_event(on_event, std::move(finished));
  }
  done();
  co_return stats;
}

// The chains that got as far as a finished model call are `summarised` plus `failed`. Two failed
// calls and one thin chain give 2 == 0 + 2, so nothing was read; one failed call beside one
// summary gives 1 against 2. The first test keeps a run of thin chains only, 0 == 0, from passing
// for a failure.
bool read_nothing(const SummaryStats& stats) {
  return stats.calls_failed != 0 && stats.calls_failed == stats.summarised + stats.failed;
}

store::PassOutcome summarise_outcome(const Result<SummaryStats>& run) {
  if (!run) return store::failed_outcome("could not summarise: ", run.error());
  std::string said = fmt::format("{} summarised, {} too thin", run->summarised, run->starved);
  // Say what the model server did, so that the founder can tell a missing model from one that
  // crashed or a server that answers badly.
  const std::string why = run->last_failure ? ": " + *run->last_failure : std::string();
  if (read_nothing(*run)) {
    // The last failure's kind is passed on with its sentence; kOther serves stats that hold no
    // failure.
    return {said + " \u00b7 nothing could be read" + why, false, false,
            run->last_failure ? run->last_failure->kind() : ErrorKind::kOther};
  }
  if (run->failed != 0) said += fmt::format(" \u00b7 {} failed{}", run->failed, why);
  return {said, true, run->considered >= 20};
}

}  // namespace kelm::triage
