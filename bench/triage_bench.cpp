// The triage rules without the model: 10,000 candidates from real-looking mail through the guards
// (clauses, parties, due dates, evidence screens), the merging, and the work a triage pass does per
// chain around its model call (the prompt, the answer's reading, the guards).

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "index/records.h"
#include "triage/answer.h"
#include "triage/evidence.h"
#include "triage/guards.h"
#include "triage/merging.h"
#include "triage/prompt.h"

namespace {

using namespace kelm;

const std::vector<std::string> kOwners = {"me@founder.co"};

// Bodies of the kinds mail brings: asks with quoted history, promises, list mail, codes,
// invoices, invitations, reports.
const char* const kBodies[] = {
    "Hi,\nCould you send the signed contract by Friday? Legal needs it for the board.\n"
    "Thanks, Ann\n\nOn Mon, 2 Mar 2026, Founder wrote:\n> Here is the draft.\n> Best",
    "Thanks for the call. I'll send the revised deck tomorrow EOD and loop in Priya.\n"
    "-- \nBob Stone | Acme",
    "Your verification code is 482913. It expires in 10 minutes.\nIf this wasn't you, ignore it.",
    "Invoice INV-2044 for $4,200 is due on 2026-03-31. Please arrange payment to the account "
    "below.\nQuestions? Just reply to this email.",
    "You are invited: Quarterly planning, Thursday 10:00. Please join the call and bring the "
    "numbers.\nJoin Zoom: https://zoom.example/j/123",
    "1. Open the portal\n2. Upload the form\n3. Confirm by 14/3\nLet me know once it's done.",
    "The site is now live and the migration finished overnight. Pending host approval for the "
    "new listing.",
    "If you'd like, we can set up a call next week. Feel free to book a time on my calendar.",
};
const char* const kActions[] = {"Send the signed contract", "Send the revised deck",
                                "Share the verification code", "Arrange payment of the invoice",
                                "Join the planning call", "Upload the form",
                                "Approve the listing", "Book a call"};
const char* const kQuotes[] = {
    "Could you send the signed contract by Friday?", "I'll send the revised deck tomorrow EOD",
    "Your verification code is 482913.", "Please arrange payment to the account below.",
    "Please join the call and bring the numbers.", "2. Upload the form",
    "Pending host approval for the new listing.", "Feel free to book a time on my calendar."};
const char* const kDues[] = {"by Friday", "tomorrow EOD", "", "2026-03-31", "Thursday", "14/3",
                             "", "next week"};

struct Chain {
  std::vector<index::TriageMessage> messages;
  std::vector<triage::Candidate> candidates;
  std::string conversation;
  std::string answer;
};

// 1,250 chains of 8 messages and 8 candidates each: 10,000 candidates.
std::vector<Chain> corpus() {
  std::vector<Chain> chains;
  for (int c = 0; c < 1250; ++c) {
    Chain chain;
    nlohmann::json answer = nlohmann::json::array();
    for (int i = 0; i < 8; ++i) {
      index::TriageMessage m;
      m.id = fmt::format("m{}-{}", c, i);
      m.from_email = i % 3 == 0 ? "me@founder.co" : fmt::format("person{}@client{}.com", i, c % 50);
      m.subject = fmt::format("Re: Project {} update {}", c, i);
      m.body = kBodies[(c + i) % 8];
      m.received_at = fmt::format("2026-03-{:02}T{:02}:00:00.000Z", 1 + i, 8 + (c % 10));
      m.noise_class = i == 2 ? "transactional" : i == 4 ? "calendar" : "human";
      m.direction = i % 3 == 0 ? "out" : "in";
      m.to = {i % 3 == 0 ? "person1@client.com" : "me@founder.co"};
      chain.messages.push_back(std::move(m));
    }
    for (int i = 0; i < 8; ++i) {
      const int k = (c + i) % 8;
      triage::Candidate cand;
      cand.action_text = kActions[k];
      cand.evidence_quote = kQuotes[k];
      cand.evidence_message_id = fmt::format("m{}-{}", c, (i + 1) % 8);
      cand.owed_by = i % 2 ? "me@founder.co" : "";
      if (*kDues[k]) cand.due_raw = kDues[k];
      cand.confidence = 0.3 + 0.1 * i;
      chain.candidates.push_back(cand);
      answer.push_back({{"action", cand.action_text},
                        {"owedBy", cand.owed_by},
                        {"quote", cand.evidence_quote},
                        {"messageId", cand.evidence_message_id},
                        {"status", "open"},
                        {"due", *kDues[k] ? nlohmann::json(kDues[k]) : nlohmann::json(nullptr)},
                        {"confidence", cand.confidence}});
    }
    chain.conversation = triage::conversation_text(chain.messages);
    chain.answer = "<think>reading</think>Here is the list:\n" + answer.dump(2);
    chains.push_back(std::move(chain));
  }
  return chains;
}

const std::vector<Chain>& chains() {
  static const std::vector<Chain> built = corpus();
  return built;
}

// The guards over every candidate, counted per candidate.
void BM_GuardCandidates(benchmark::State& state) {
  std::uint64_t accepted = 0;
  for (auto _ : state) {
    for (const auto& chain : chains()) {
      auto out = triage::guard_candidates(chain.candidates, chain.messages, chain.conversation,
                                          kOwners);
      accepted += out.accepted.size();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 10000);
  state.counters["accepted"] = static_cast<double>(accepted) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GuardCandidates)->Unit(benchmark::kMillisecond);

// Everything a pass does for one chain outside the model call and the store: the prompt, the
// conversation text, reading the answer, the guards and the merging. Items are chains.
void BM_ChainWorkOutsideTheModel(benchmark::State& state) {
  index::Chain chain;
  chain.message_count = 8;
  const auto at = *parse_rfc3339("2026-03-10T09:00:00Z");
  for (auto _ : state) {
    for (const auto& c : chains()) {
      const std::string system = triage::extraction_system_text("");
      const std::string user = triage::extraction_user_message(chain, c.messages, kOwners, at);
      auto parsed = triage::parse_extraction_answer(c.answer);
      auto guarded = triage::guard_candidates(std::move(parsed.candidates), c.messages,
                                              triage::conversation_text(c.messages), kOwners);
      auto kept = triage::collapse_same_quotes(std::move(guarded.accepted));
      auto [first, second] = triage::separate_closings("chain", std::move(kept.kept));
      auto dropped = triage::drop_known_actions(std::move(first), {"Send the deck"});
      benchmark::DoNotOptimize(system);
      benchmark::DoNotOptimize(user);
      benchmark::DoNotOptimize(dropped);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1250);
}
BENCHMARK(BM_ChainWorkOutsideTheModel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
