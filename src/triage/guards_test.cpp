/*
 * Runs guard_candidates over small hand-built conversations and checks either the guard that
 * rejects a candidate or the fields an accepted one comes back with. The builders supply plausible
 * defaults, so a test changes only what it is about, and guard_one reduces the two result lists to
 * one Outcome. Two tables cover rejections and action wording; the remaining tests cover the
 * evidence message, the due date, the debtor and the word helpers.
 */
#include "triage/guards.h"

#include <gtest/gtest.h>

#include "index/records.h"
#include "triage/evidence.h"
#include "triage/words.h"

namespace kelm::triage {
namespace {

const std::vector<std::string> kGuardOwners = {"me@founder.co"};

// The defaults make human mail from an outsider straight to the founder, received on a Wednesday,
// which matters for the weekday due date. Passing std::nullopt as the noise class makes a message
// that cannot anchor evidence.
index::TriageMessage message(std::string id, std::string body,
                             std::optional<std::string> noise = "human",
                             std::string sender = "ann@acme.com") {
  index::TriageMessage m;
  m.id = std::move(id);
  m.from_email = std::move(sender);
  m.subject = "Contract";
  m.body = std::move(body);
  m.received_at = "2025-03-05T10:00:00.000Z";
  m.noise_class = std::move(noise);
  m.to = {"me@founder.co"};
  return m;
}

index::TriageMessage copied(index::TriageMessage m, std::string cc) {
  m.cc = {std::move(cc)};
  return m;
}

// Owed by the founder and with confidence 0.5, clear of the 0.35 limit, so neither gets a
// candidate rejected unless a test changes it.
Candidate candidate(std::string action, std::string quote, std::string id = "m1") {
  Candidate c;
  c.action_text = std::move(action);
  c.evidence_quote = std::move(quote);
  c.evidence_message_id = std::move(id);
  c.owed_by = "me@founder.co";
  c.confidence = 0.5;
  return c;
}

constexpr std::string_view kAsk = "Could you send the signed contract by Friday?";

struct Outcome {
  std::optional<Guard> guard;  // none: accepted
  Candidate candidate;
};

// Relies on one candidate in giving one result out: when accepted is empty, the candidate must be
// in rejected. The conversation text is built from the same messages, as guard_candidates expects.
Outcome guard_one(Candidate c, const std::vector<index::TriageMessage>& messages) {
  auto out = guard_candidates({std::move(c)}, messages, conversation_text(messages), kGuardOwners);
  if (!out.accepted.empty()) return {std::nullopt, out.accepted.front()};
  return {out.rejected.front().guard, out.rejected.front().candidate};
}

TEST(Guards, EachTestRejectsWithItsName) {
  // m1 carries the sentences for rows that must get as far as the later tests; m2 is marketing
  // mail, so a quote found only there cannot anchor.
  const std::vector<index::TriageMessage> thread = {
      copied(message("m1", std::string(kAsk) +
                        "\nYour one-time code is 482913.\n1. Open the portal and upload the form"
                        "\nThe weather in Lisbon was lovely all week.\nThe signed contract must be "
                        "sent by Friday."), "noreply@acme.com"),
      message("m2", "Please review the pricing page for the launch", "marketing"),
  };
  struct Case {
    std::string_view name;
    Candidate candidate;
    std::optional<Guard> guard;
  };
  auto with = [](Candidate c, auto change) {
    change(c);
    return c;
  };
  // The boilerplate, offer and report quotes are in no message, yet expect their own guard, so
  // those tests must run before the search for the quote. The last row confirms it: it has the
  // quote of the report row, but a kDone verdict skips that test and the candidate falls to
  // kVerbatim. Confidence 0.34 fails and 0.35 passes, so the limit itself is accepted.
  const Case cases[] = {
      {"accepted", candidate("Send the signed contract", std::string(kAsk)), std::nullopt},
      {"secret", candidate("Send the code", "Your one-time code is 482913."), Guard::kSecret},
      {"boilerplate", candidate("Reply with questions", "Just hit reply and we will help"),
       Guard::kBoilerplate},
      {"offer", candidate("Book a time", "You can book a time on my calendar."), Guard::kOffer},
      {"report", candidate("Send the invoice", "I have already sent the invoice"), Guard::kReport},
      {"anchor: no message", candidate("Send the signed contract", "nothing like this is there", "m9"),
       Guard::kAnchor},
      {"verbatim: not in its message",
       candidate("Send the signed contract", "nothing like this is there"), Guard::kVerbatim},
      {"anchor: marketing evidence",
       candidate("Review the pricing page", "Please review the pricing page for the launch", "m2"),
       Guard::kAnchor},
      {"verbatim: short", candidate("Send the contract", "send it", "m1"), Guard::kVerbatim},
      {"supports", candidate("Book flights to Berlin", "The weather in Lisbon was lovely all week."),
       Guard::kSupports},
      {"attendance", candidate("Join the board call", std::string(kAsk)), Guard::kAttendance},
      {"standalone: reply to them", candidate("Reply to them asap", std::string(kAsk)),
       Guard::kStandalone},
      {"standalone: bare reply", candidate("Reply", std::string(kAsk)), Guard::kStandalone},
      {"step", candidate("Open the portal and upload the form",
                         "1. Open the portal and upload the form"),
       Guard::kStep},
      {"sliver", candidate("Send", std::string(kAsk)), Guard::kSliver},
      {"confidence below", with(candidate("Send the signed contract", std::string(kAsk)),
                                [](Candidate& c) { c.confidence = 0.34; }),
       Guard::kConfidence},
      {"confidence at the line", with(candidate("Send the signed contract", std::string(kAsk)),
                                      [](Candidate& c) { c.confidence = 0.35; }),
       std::nullopt},
      {"machine", with(candidate("Send the signed contract", "The signed contract must be sent by Friday."),
                       [](Candidate& c) { c.owed_by = "noreply@acme.com"; }),
       Guard::kMachine},
      {"stranger", with(candidate("Send the signed contract", "The signed contract must be sent by Friday."),
                       [](Candidate& c) { c.owed_by = "zed@elsewhere.io"; }),
       Guard::kStranger},
      {"debtor", with(candidate("Send the signed contract", "The signed contract must be sent by Friday."),
                      [](Candidate& c) { c.owed_by = "Bob Jones"; }),
       Guard::kDebtor},
      {"request from the sender goes to the founder",
       with(candidate("Send the signed contract", std::string(kAsk)),
            [](Candidate& c) { c.owed_by = "Ann Smith"; }),
       std::nullopt},
      {"done skips report",
       with(candidate("Send the invoice", "I have already sent the invoice"),
            [](Candidate& c) { c.verdict = ledger::ObligationVerdict::kDone; }),
       Guard::kVerbatim},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(guard_one(c.candidate, thread).guard, c.guard);
  }
}

// One long quote serves each row, so the action alone decides. Joining a call is rejected as
// attendance unless the action also holds other work: sending the deck counts, relaxing does not.
// A reply passes when it says to whom and with what.
TEST(Guards, ActionShapeTables) {
  struct Case {
    std::string_view action;
    std::optional<Guard> guard;
  };
  const std::vector<index::TriageMessage> thread = {message(
      "m1", "Please join the call and send the deck, then relax, and reply to the client with the "
            "revised deck and send invoice")};
  const Case cases[] = {
      {"join the call and send the deck", std::nullopt},
      {"join the call, then relax", Guard::kAttendance},
      {"reply to the client with the revised deck", std::nullopt},
      {"send invoice", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    auto cand = candidate(std::string(c.action),
                          "Please join the call and send the deck, then relax, and reply to the "
                          "client with the revised deck and send invoice");
    EXPECT_EQ(guard_one(cand, thread).guard, c.guard);
  }
}

TEST(Guards, EvidenceIsRepointedAndJudgedOnItsMessage) {
  const std::vector<index::TriageMessage> thread = {
      message("m1", "Thanks for the call."),
      message("m2", std::string(kAsk)),
      message("m3", "Subject line only", std::nullopt),
  };
  // The candidate points at m1, but its quote is only in m2, so it must come back pointing at m2.
  // The founder is on the To line, which gives kDirectly.
  auto out = guard_one(candidate("Send the signed contract", std::string(kAsk), "m1"), thread);
  EXPECT_EQ(out.guard, std::nullopt);
  EXPECT_EQ(out.candidate.evidence_message_id, "m2");
  EXPECT_EQ(out.candidate.addressed, ledger::Addressed::kDirectly);

  // A quote that runs from the subject into the body is in no message.
  auto across = guard_one(candidate("Send the contract", "Contract Thanks for the call."), thread);
  EXPECT_EQ(across.guard, Guard::kVerbatim);
  // A message without a class never anchors.
  std::vector<index::TriageMessage> unsorted = {message("m1", std::string(kAsk), std::nullopt)};
  EXPECT_EQ(guard_one(candidate("Send the signed contract", std::string(kAsk)), unsorted).guard,
            Guard::kAnchor);
  // No messages: everything past the first four tests is an anchor rejection.
  EXPECT_EQ(guard_one(candidate("Send the signed contract", std::string(kAsk)), {}).guard,
            Guard::kAnchor);
}

TEST(Guards, DueIsResolvedOnlyWhenTheConversationSupportsIt) {
  const std::vector<index::TriageMessage> thread = {message("m1", std::string(kAsk))};
  auto c = candidate("Send the signed contract", std::string(kAsk));
  c.due_raw = "by Friday";
  auto out = guard_one(c, thread);
  // Received on Wednesday 5 March, so Friday is 7 March, taken at the last second of the day in
  // UTC.
  EXPECT_EQ(out.candidate.due_at, "2025-03-07T23:59:59.000Z");
  EXPECT_EQ(out.candidate.due_at_source, ledger::DueSource::kWeekday);

  // The conversation never mentions March 20, so the due date is dropped, raw text included, while
  // the candidate itself stays accepted.
  c.due_raw = "March 20";
  out = guard_one(c, thread);
  EXPECT_EQ(out.guard, std::nullopt);
  EXPECT_EQ(out.candidate.due_raw, std::nullopt);
  EXPECT_EQ(out.candidate.due_at, std::nullopt);
}

TEST(Guards, FounderSharingWithAnOutsiderOwesIt) {
  auto sent = message("m1", "Hi Bob, attached is the deck for the board meeting.", "human",
                      "me@founder.co");
  sent.to = {"bob@acme.com"};
  auto c = candidate("Share the deck for the board meeting", "attached is the deck for the board meeting");
  // The stranger row of the first table is rejected for this very address; here the founder is the
  // one sharing the deck, so owed_by is replaced by the founder and the candidate passes.
  c.owed_by = "zed@elsewhere.io";
  auto out = guard_one(c, {sent});
  EXPECT_EQ(out.guard, std::nullopt);
  EXPECT_EQ(out.candidate.owed_by, "me@founder.co");
}

// A stem need not be a word: revised gives revis. The final s comes off uses but stays on was and
// bus.
TEST(Guards, WordHelpers) {
  EXPECT_EQ(stem_word("reviewing"), "review");
  EXPECT_EQ(stem_word("revised"), "revis");
  EXPECT_EQ(stem_word("uses"), "use");
  EXPECT_EQ(stem_word("was"), "was");
  EXPECT_EQ(stem_word("bus"), "bus");
  // Two words can still be a sliver: now adds nothing to send, while invoice names what is sent.
  EXPECT_TRUE(is_sliver("Send now"));
  EXPECT_FALSE(is_sliver("send invoice"));
  EXPECT_TRUE(is_list_step("1. Open the portal"));
  EXPECT_TRUE(is_list_step("\u2022 Open the portal"));
  EXPECT_FALSE(is_list_step("Open the portal"));
}

}  // namespace
}  // namespace kelm::triage
