/*
 * Pins down, without a store or a model, three decisions of a prepare run: whether an ask can be
 * answered by email at all, where a reply would go, and which sentence sums up the run. The
 * helpers build an ask and a message that belong together and raise no objection with an outside
 * sender, so each case changes only what it is about. Expected sentences are compared whole, so a
 * change of wording has to be made here as well.
 */
#include "brief/prepare_pass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelm::brief {
namespace {

using filing::FilingChoice;
using filing::FilingKind;

// The ids are fixed because the tests lean on them: "o1" is the key under which a case files its
// kind, and "chain|1" and "m1" reappear in the expected revisions. The default texts describe an
// ask that an email does answer.
ledger::Obligation ask(std::string action = "Send the signed contract",
                       std::string quote = "Could you send it?") {
  ledger::Obligation o;
  o.id = "o1";
  o.chain_id = "chain|1";
  o.evidence_message_id = "m1";
  o.action_text = std::move(action);
  o.evidence_quote = std::move(quote);
  return o;
}

// A later message needs an id of its own, since the newest id becomes part of the revision. An
// absent subject and a blank one are different inputs, which is why the parameter is optional.
index::IndexedMessage from(std::string address, std::string id = "m1",
                           std::optional<std::string> subject = "Contract") {
  index::IndexedMessage m;
  m.id = std::move(id);
  m.from_email = std::move(address);
  m.subject = std::move(subject);
  m.body = "Could you send it?";
  m.received_at = "2026-03-02T09:00:00.000Z";
  return m;
}

// Already trimmed and lower-cased, as PrepareInputs asks of its owners, so differences in case or
// spacing come from the sender's side only.
const std::vector<std::string> kPrepareOwners = {"me@founder.co"};

// Each row yields one reason or none; where several could apply, the expected sentence also fixes
// which one wins.
TEST(NoReplyReason, AsksThatNoEmailWouldAnswerArePassedOver) {
  const std::string dont_show =
      "this kind of ask is set to Don't show in Settings \u203a What Kelm files";
  const std::string automated = "this came from an automated sender, so a reply would reach no one";
  struct Case {
    std::string_view name;
    // Without a kind the ask gets no entry in the context, and only the sender, the noise class
    // and the wording are left to decide.
    std::optional<FilingKind> kind;
    // Without a choice nothing is stored for the kind, so the default applies: a security ask is
    // then hidden, while a correspondent's is not hidden on that ground.
    std::optional<FilingChoice> choice;
    std::string action;
    std::string sender;
    std::optional<std::string> noise;
    std::string quote;
    // Empty when the ask may need a reply.
    std::string want;
  };
  // The first two rows differ only in the stored choice: kAdd lifts the "Don't show" answer, yet a
  // security ask still counts as automated. The footer row has a "human" noise class and a
  // harmless action, so its quote alone must give the reason. The last row is the counterpart that
  // must pass every test.
  const Case cases[] = {
      {"security without a stored choice", FilingKind::kSecurity, std::nullopt, "Send it",
       "ann@acme.com", std::nullopt, "Could you send it?", dont_show},
      {"security chosen add", FilingKind::kSecurity, FilingChoice::kAdd, "Send it", "ann@acme.com",
       std::nullopt, "Could you send it?", automated},
      {"correspondent hidden by the founder", FilingKind::kCorrespondent, FilingChoice::kHide,
       "Send it", "ann@acme.com", std::nullopt, "Could you send it?", dont_show},
      {"money or expiry", FilingKind::kMoneyOrExpiry, std::nullopt, "Send it", "ann@acme.com",
       std::nullopt, "Could you send it?",
       "this is a notice about your own account, and it is settled in the account, not by "
       "replying"},
      {"theirs", FilingKind::kTheirs, std::nullopt, "Send it", "ann@acme.com", std::nullopt,
       "Could you send it?", automated},
      {"a no-reply sender", FilingKind::kCorrespondent, std::nullopt, "Send it", "noreply@acme.com",
       std::nullopt, "Could you send it?", "the sender says nobody reads replies to this address"},
      {"transactional mail", std::nullopt, std::nullopt, "Send it", "ann@acme.com", "transactional",
       "Could you send it?", automated},
      {"a footer", std::nullopt, std::nullopt, "Send it", "ann@acme.com", "human",
       "This email and any attachments are confidential and intended solely for the addressee.",
       "the ask is a disclaimer or a footer, not something anyone asked you"},
      {"pay first", std::nullopt, std::nullopt, "Pay the invoice", "ann@acme.com", std::nullopt,
       "Could you send it?",
       "what is asked is done somewhere else, by paying, on a website or by phone, not by "
       "replying"},
      {"on their portal", std::nullopt, std::nullopt, "Upload the form on their supplier portal",
       "ann@acme.com", std::nullopt, "Could you send it?",
       "what is asked is done somewhere else, by paying, on a website or by phone, not by "
       "replying"},
      {"send a document", FilingKind::kNewPerson, std::nullopt, "Send the signed contract",
       "ann@acme.com", "human", "Could you send it?", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that no kind or choice carries over from the row before.
    NoReplyContext context;
    if (c.kind) context.kinds.emplace("o1", *c.kind);
    // Choices are keyed by kind, so a choice in a row without a kind would be dropped here without
    // a word.
    if (c.kind && c.choice) context.choices.emplace(*c.kind, *c.choice);
    auto message = from(c.sender);
    // No reason becomes the empty string, which lets one column of the table hold both results.
    EXPECT_EQ(no_reply_reason(context, ask(c.action, c.quote), message, c.noise).value_or(""),
              c.want);
  }
}

TEST(SkipReason, AsksWithNobodyToReplyToAreSkippedAndOthersGetATarget) {
  // Turns either alternative into one string, so a case can expect a skip sentence or "address /
  // subject / revision" with the same comparison, and a wrong alternative shows up readably in the
  // failure.
  const auto shown = [](const std::variant<std::string, ReplyTarget>& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    const auto& t = std::get<ReplyTarget>(v);
    return t.to_email + " / " + t.subject + " / " + t.revision;
  };
  const std::vector<index::IndexedMessage> none;
  EXPECT_EQ(shown(skip_reason(ask(), from("ann@acme.com", "m1", "[Sandbox] Contract"), none, false,
                              kPrepareOwners)),
            "the ask is in a rehearsal message ([Sandbox] or [Test])");
  // The leading space and the capitals must not hide that the sender is an owner.
  EXPECT_EQ(shown(skip_reason(ask(), from(" ME@founder.co"), none, false, kPrepareOwners)),
            "the ask is in your own message, so there is nobody to reply to");
  // A founder's message among the later ones is enough by itself, even though the flag says false.
  const std::vector<index::IndexedMessage> reply = {from("me@founder.co", "m2")};
  EXPECT_EQ(shown(skip_reason(ask(), from("ann@acme.com"), reply, false, kPrepareOwners)),
            "you have written in this conversation since the ask");
  // The founder's reply may lie past the later messages read for the revision.
  EXPECT_EQ(shown(skip_reason(ask(), from("ann@acme.com"), none, true, kPrepareOwners)),
            "you have written in this conversation since the ask");
  // A blank sender and, below, one without an "@" both count as having no address.
  EXPECT_EQ(shown(skip_reason(ask(), from("  "), none, false, kPrepareOwners)),
            "the ask has no address to reply to");
  EXPECT_EQ(shown(skip_reason(ask(), from("ann"), none, false, kPrepareOwners)),
            "the ask has no address to reply to");
  // The address is trimmed but keeps its case. With nothing later in the chain, the revision takes
  // the ask's own message id and a count of 0.
  EXPECT_EQ(shown(skip_reason(ask(), from(" Ann@Acme.com "), none, false, kPrepareOwners)),
            "Ann@Acme.com / Re: Contract / chain|1|m1|0");
  // A subject that already starts with "Re:", in whatever case, is trimmed but gets no second
  // prefix.
  EXPECT_EQ(shown(skip_reason(ask(), from("ann@acme.com", "m1", " RE: Contract"), none, false,
                              kPrepareOwners)),
            "ann@acme.com / RE: Contract / chain|1|m1|0");
  EXPECT_EQ(
      shown(skip_reason(ask(), from("ann@acme.com", "m1", "  "), none, false, kPrepareOwners)),
      "ann@acme.com / Re: your message / chain|1|m1|0");
  // Oldest first, so the revision must take its id from the last element: m3, with a count of 2.
  // The absent subject in this case reads the same as the blank one above.
  const std::vector<index::IndexedMessage> later = {from("bob@acme.com", "m2"),
                                                    from("cy@acme.com", "m3")};
  EXPECT_EQ(shown(skip_reason(ask(), from("ann@acme.com", "m1", std::nullopt), later, false,
                              kPrepareOwners)),
            "ann@acme.com / Re: your message / chain|1|m3|2");
}

// Goes from a failed run through an empty one to a report that is filled in step by step, so each
// expectation shows what the newly set fields add.
TEST(PrepareOutcome, TheSentenceSaysWhatTheRunDid) {
  EXPECT_EQ(prepare_outcome(Result<PrepareReport>(fail("disk I/O error"))).says,
            "could not prepare drafts: disk I/O error");
  EXPECT_FALSE(prepare_outcome(Result<PrepareReport>(fail("x"))).ok);
  EXPECT_EQ(prepare_outcome(PrepareReport{}).says, "nothing waiting on you to draft for");
  PrepareReport report;
  // The counts need not add up to the number waiting: 2 drafted and 1 retired stand beside 10
  // here.
  report.waiting = 10;
  report.drafted = 2;
  report.retired = 1;
  EXPECT_EQ(prepare_outcome(report).says, "2 drafted, 0 unchanged, 1 retired of 10 waiting on you");
  EXPECT_TRUE(prepare_outcome(report).ok);
  // Undrafted asks turn the outcome to not ok, although the same run also made drafts.
  report.undrafted = 2;
  report.failure = "the model could not be reached";
  EXPECT_EQ(prepare_outcome(report).says,
            "2 drafted, 0 unchanged, 1 retired of 10 waiting on you · 2 could not be drafted: the "
            "model could not be reached; Kelm tries again when the conversation moves on");
  EXPECT_FALSE(prepare_outcome(report).ok);
  // Changes only the ending of the sentence, from waiting for the conversation to waiting for the
  // next round.
  report.retry_next_run = true;
  EXPECT_TRUE(prepare_outcome(report).says.ends_with("; Kelm tries again at its next round"));
}

}  // namespace
}  // namespace kelm::brief
