/*
 * Checks the pass in its three testable steps: the exact prompt text, the reading of model
 * answers, and the writes to a test database. Small builders make candidates and eras with
 * predictable ids, so expected results can be written as short strings. The storing tests feed
 * real output of parse_era_answer into apply_era_assignment, so they also cover the agreement
 * between the two on indexes and order. No model is called; the answers are literals.
 */
#include "brief/eras_pass.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto.h"
#include "support/test_store.h"

namespace kelm::brief {
namespace {

// Counts from 1 so that chain1 is the conversation labelled C1. The watermark w1 is what its
// considered mark should later hold.
std::vector<EraCandidate> offered(std::size_t n) {
  std::vector<EraCandidate> out;
  for (std::size_t i = 1; i <= n; ++i) {
    out.push_back({fmt::format("chain{}", i), fmt::format("Title {}", i), std::nullopt,
                   std::nullopt, "A summary.", fmt::format("w{}", i)});
  }
  return out;
}

// Only ended_at separates an ended era from an open one here. The status keeps its default, since
// neither the prompt nor the parser reads it.
Era shown_era(std::string id, std::string subject, bool ended = false) {
  Era era;
  era.id = std::move(id);
  era.kind = EraKind::kProject;
  era.subject = std::move(subject);
  era.title = "Title of " + era.subject;
  if (ended) era.ended_at = "2026-01-01T23:59:59Z";
  return era;
}

// The targets of the links as text: "-" none, "E:id" an existing era, "N:subject" a new one.
std::string targets(const EraAssignment& a) {
  std::string out;
  for (const auto& link : a.links) {
    if (!out.empty()) out += ' ';
    if (const auto* e = std::get_if<ExistingEra>(&link.target)) {
      out += "E:" + e->id;
    } else if (const auto* n = std::get_if<NewEraIndex>(&link.target)) {
      // Reads the subject through the index, so a mistake in renumbering shows up as the wrong
      // subject.
      out += "N:" + a.new_eras[n->index].subject;
    } else {
      out += "-";
    }
  }
  return out;
}

TEST(ErasPrompt, TheSystemTextIsFixedAndTheUserMessageListsErasAndConversations) {
  // The length, together with the start and end below, catches most accidental edits to the middle
  // of the text without repeating it all.
  EXPECT_EQ(kErasSystemPrompt.size(), 930u);
  EXPECT_TRUE(kErasSystemPrompt.starts_with("You group a founder's email conversations"));
  EXPECT_TRUE(kErasSystemPrompt.ends_with("\"phase\": \"E2\" | \"N1\" | null}]}"));

  auto candidates = offered(2);
  // The outer spaces should be trimmed and the angle brackets replaced by single quotation marks
  // of the same count.
  candidates[0].title = "  Seed <<<round>>>  ";
  candidates[0].summary = " Ann asked\nfor the deck. " + std::string(700, 'x');
  std::vector<Era> eras = {shown_era("e1", "Acme"), shown_era("e2", "Hiring", true)};
  const std::string prompt = era_prompt(candidates, eras);
  // The limit of 600 characters applies after trimming: "Ann asked for the deck. " takes 24, which
  // leaves 576 of the 700 x's. The line break inside the summary has become a space.
  const std::string summary = "Ann asked for the deck. " + std::string(576, 'x');
  EXPECT_EQ(
      prompt,
      "EXISTING PHASES:\nE1: Acme: Title of Acme (project)\n"
      "E2: Hiring: Title of Hiring (project) [ended]\n\nCONVERSATIONS:\n"
      "C1: Seed \u2039\u2039\u2039round\u203a\u203a\u203a\n  " +
          summary +
          "\n"
          "C2: Title 2\n  A summary.\n\nAnswer with the JSON object your instructions describe.");
  EXPECT_TRUE(
      era_prompt(offered(1), {}).starts_with("EXISTING PHASES:\n(none yet)\n\nCONVERSATIONS:\n"));
}

TEST(ErasAnswer, AnswersAreReadFromTheFirstBraceToTheLastAndResolvedToEras) {
  // The five eras are offered as E1 to E5. The first is open and the second ended, for the two
  // subject matches; the other three make E5 a valid label and E7 an invalid one.
  const std::vector<Era> eras = {shown_era("open1", "Acme"), shown_era("old1", "Seed Round", true),
                                 shown_era("e3", "x"), shown_era("e4", "y"), shown_era("e5", "z")};
  struct Case {
    std::string_view name;
    std::string answer;
    std::size_t offered;
    std::string want;  // "unreadable", or the links' targets and the new eras' kind/follows
  };
  // In the case of malformed labels, E7 exceeds the five eras, so C1 gets none. C9 exceeds the
  // three conversations and the small c is no label, so both items are dropped. "C+2" and "E+5"
  // read as 2 and 5, and " C3 " is trimmed, but "E1x" is no number. That gives "- E:e5 -".
  const Case cases[] = {
      {"no brace", "I could not decide.", 2, "unreadable"},
      {"no closing brace after the first", "} {", 2, "unreadable"},
      {"not JSON", "{new: []}", 2, "unreadable"},
      {"empty object places nothing", "{}", 3, "- - - |"},
      {"prose around the object",
       "Here you go: {\"assign\": [{\"conversation\": \"C2\", \"phase\": \"E1\"}]} Hope that "
       "helps.",
       2, "- E:open1 |"},
      {"capital kind accepted, unknown kind skipped",
       R"({"new": [{"key": "N1", "kind": "Project", "subject": "Launch", "title": "T"},
                   {"key": "N2", "kind": "company", "subject": "Other", "title": "T"}],
           "assign": [{"conversation": "C1", "phase": "N1"}, {"conversation": "C2", "phase": "N2"}]})",
       2, "N:Launch - | project:-"},
      {"subjects differing in case and spacing are one era",
       R"({"new": [{"key": "N1", "kind": "theme", "subject": "Board  Meetings", "title": "A"},
                   {"key": "N2", "kind": "theme", "subject": " board meetings", "title": "B"}],
           "assign": [{"conversation": "C1", "phase": "N1"}, {"conversation": "C2", "phase": "N2"}]})",
       2, "N:Board  Meetings N:Board  Meetings | theme:-"},
      {"a new subject matching an open era joins it",
       R"({"new": [{"key": "N1", "kind": "project", "subject": "ACME", "title": "A"}],
           "assign": [{"conversation": "C1", "phase": "N1"}]})",
       1, "E:open1 |"},
      {"a new subject matching an ended era follows it",
       R"({"new": [{"key": "N1", "kind": "project", "subject": "seed round", "title": "Again"}],
           "assign": [{"conversation": "C1", "phase": "N1"}]})",
       1, "N:seed round | project:old1"},
      {"an era nobody is assigned to is not made",
       R"({"new": [{"key": "N1", "kind": "project", "subject": "Lonely", "title": "A"},
                   {"key": "N2", "kind": "person", "subject": "Ann", "title": "B"}],
           "assign": [{"conversation": "C1", "phase": "N2"}]})",
       1, "N:Ann | person:-"},
      {"the first item for a conversation wins, even a null phase",
       R"({"assign": [{"conversation": "C1", "phase": null}, {"conversation": "C1", "phase": "E1"}]})",
       1, "- |"},
      {"out-of-range and malformed labels are skipped",
       R"({"assign": [{"conversation": "C1", "phase": "E7"}, {"conversation": "C9", "phase": "E1"},
                      {"conversation": "c2", "phase": "E1"}, {"conversation": "C+2", "phase": "E+5"},
                      {"conversation": " C3 ", "phase": "E1x"}]})",
       3, "- E:e5 - |"},
      {"a key starting with E is never a phase",
       R"({"new": [{"key": "E1x", "kind": "project", "subject": "Eager", "title": "A"}],
           "assign": [{"conversation": "C1", "phase": "E1x"}]})",
       1, "- |"},
      {"missing members count as empty",
       R"({"new": [{"key": "N1", "kind": "project", "subject": "", "title": "A"}, 7],
           "assign": [{"conversation": "C1", "phase": "N1"}, "C2"]})",
       2, "- - |"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_era_answer(c.answer, offered(c.offered), eras);
    if (!parsed) {
      // A readable answer cannot pass for this word, because its text contains the bar added
      // below. Each case therefore fails if it is read when it should not be, or the reverse.
      EXPECT_EQ("unreadable", c.want);
      continue;
    }
    // New eras follow the bar in their final order, so an era that should have been dropped would
    // appear here even with no conversation pointing to it.
    std::string shown = targets(*parsed) + " |";
    for (const auto& e : parsed->new_eras)
      shown += " " + std::string(to_string(e.kind)) + ":" + e.follows_id.value_or("-");
    EXPECT_EQ(shown, c.want);
  }
}

TEST(ErasAnswer, NewErasAreCutToTheirLengths) {
  // Braces are doubled because the text goes through fmt::format, which turns each pair into one.
  // The three long values each exceed their limit by ten characters: 90 over 80, 130 over 120 and
  // 410 over 400.
  const std::string answer = fmt::format(
      R"({{"new": [{{"key": "N1", "kind": "theme", "subject": "{}", "title": "{}", "summary": "{}"}},
                   {{"key": "N2", "kind": "theme", "subject": "S", "title": "T", "summary": 5}}],
          "assign": [{{"conversation": "C1", "phase": "N1"}}, {{"conversation": "C2", "phase": "N2"}}]}})",
      std::string(90, 's'), std::string(130, 't'), std::string(410, 'u'));
  const auto parsed = parse_era_answer(answer, offered(2), {});
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->new_eras.size(), 2u);
  EXPECT_EQ(parsed->new_eras[0].subject, std::string(80, 's'));
  EXPECT_EQ(parsed->new_eras[0].title, std::string(120, 't'));
  EXPECT_EQ(parsed->new_eras[0].summary, std::string(400, 'u'));
  // A summary that is a number reads as empty text, and empty text is stored as no summary instead
  // of an empty string.
  EXPECT_EQ(parsed->new_eras[1].summary, std::nullopt);
}

TEST(ErasAnswer, AnEraIdIsTheDigestOfAccountSubjectKeyAndFirstChain) {
  EXPECT_EQ(collapse_whitespace("  Board\t\nMEETINGS  "), "board meetings");
  // The length is given because the literal contains zero bytes, at which a plain conversion would
  // stop. It counts 3 for acc, 14 for the subject key, 2 for c1 and 2 separators: 21.
  EXPECT_EQ(era_id("acc", "Board  Meetings", "c1"),
            sha256_hex(std::string("acc\0board meetings\0c1", 21)).substr(0, 32));
  EXPECT_EQ(era_id("acc", "x", "c1").size(), 32u);
}

using ApplyEras = store::fixture::TestStore;

TEST_F(ApplyEras, NewErasEvidenceAndConsideredMarksAreWrittenTogether) {
  // One era belongs to the account under test and one to another account, to show that an id alone
  // is not enough for a link.
  exec(
      "INSERT INTO eras (id, account, kind, subject, title, created_at) "
      "VALUES ('old', 'acc', 'project', 'Acme', 'Acme deal', 'x'), ('alien', 'other', 'theme', "
      "'A', 'A', 'x')");
  const auto candidates = offered(4);
  // C1 and C3 share a new era, C2 joins a stored one, and C4 names the era of the other account.
  // The parser accepts E2 because it was offered; the refusal comes when storing.
  const std::string answer =
      R"({"new": [{"key": "N1", "kind": "person", "subject": "Ann Lee", "title": "Ann"}],
      "assign": [{"conversation": "C1", "phase": "N1"}, {"conversation": "C2", "phase": "E1"},
                 {"conversation": "C3", "phase": "N1"}, {"conversation": "C4", "phase": "E2"}]})";
  const std::vector<Era> eras = {shown_era("old", "Acme"), shown_era("alien", "A")};
  const auto parsed = parse_era_answer(answer, candidates, eras);
  ASSERT_TRUE(parsed);
  auto placed = apply_era_assignment(store(), "acc", candidates, *parsed);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(placed->new_phases, 1u);
  // The three are C1 and C3 in the new era and C2 in the old one.
  EXPECT_EQ(placed->placed, 3u);
  EXPECT_EQ(placed->none, 1u);  // an era of another mailbox is no era
  // chain3 goes to this era too, but the id is built from the first conversation linked to it.
  const std::string id = era_id("acc", "Ann Lee", "chain1");
  EXPECT_EQ(scalar("SELECT group_concat(id || ':' || kind || ':' || subject, ' ') FROM eras WHERE "
                   "account = 'acc' "
                   "AND id <> 'old'"),
            id + ":person:Ann Lee");
  // The only ruling is the one written with the new era. The eras inserted by hand have none, and
  // linking to one adds none.
  EXPECT_EQ(
      scalar(
          "SELECT group_concat(era_id || ':' || verdict || ':' || source, ' ') FROM era_decisions"),
      id + ":inferred:kelm");
  EXPECT_EQ(scalar("SELECT group_concat(chain_id || '>' || era_id, ' ') FROM "
                   "(SELECT * FROM era_evidence ORDER BY chain_id)"),
            "chain1>" + id + " chain2>old chain3>" + id);
  // chain4 is marked although it was placed nowhere.
  EXPECT_EQ(scalar("SELECT group_concat(chain_id || '@' || through, ' ') FROM "
                   "(SELECT * FROM era_considered ORDER BY chain_id)"),
            "chain1@w1 chain2@w2 chain3@w3 chain4@w4");

  // The same era again (same account, subject key and first chain): not inserted twice, no
  // second ruling, not a new phase; its conversations still link to it.
  auto again = apply_era_assignment(store(), "acc", candidates, *parsed);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->new_phases, 0u);
  // The evidence rows are already there, so inserting them again changes nothing and the count
  // stays at zero.
  EXPECT_EQ(again->placed, 0u);
  EXPECT_EQ(count("era_decisions"), 1);
}

TEST_F(ApplyEras, AFailureWhileLinkingUndoesTheWholeRun) {
  // The trigger fires on the first evidence row, when the era and its ruling have already been
  // inserted. Empty tables afterwards therefore show a rollback, not merely an early stop.
  exec(
      "CREATE TRIGGER refuse_evidence BEFORE INSERT ON era_evidence BEGIN "
      "SELECT RAISE(ABORT, 'the disk is full'); END");
  const auto candidates = offered(1);
  const auto parsed = parse_era_answer(
      R"({"new": [{"key": "N1", "kind": "theme", "subject": "S", "title": "T"}],
          "assign": [{"conversation": "C1", "phase": "N1"}]})",
      candidates, {});
  ASSERT_TRUE(parsed);
  auto placed = apply_era_assignment(store(), "acc", candidates, *parsed);
  ASSERT_FALSE(placed);
  // The database's own message comes through unchanged.
  EXPECT_EQ(placed.error(), "the disk is full");
  EXPECT_EQ(count("eras"), 0);
  EXPECT_EQ(count("era_decisions"), 0);
  // Without a mark the conversation can be offered again by a later run.
  EXPECT_EQ(count("era_considered"), 0);
}

}  // namespace
}  // namespace kelm::brief
