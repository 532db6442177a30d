/*
 * Builds the prompt for one reply draft and turns the model's answer into a draft, a reason for
 * not replying, or an unusable result. On the way in, text taken from mail is cleared of quoted
 * history, cut, and defused or fenced so that it cannot pass for the prompt's own marks. On the
 * way out, the body is checked against the evidence for dates and amounts, its greeting is mended,
 * and what remains must still be long enough. The system prompt and the parser have to agree on
 * the JSON keys.
 */
#include "brief/reply.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "brief/text_checks.h"
#include "core/fence.h"
#include "core/json_reader.h"
#include "core/regex.h"
#include "core/text.h"
#include "mailtext/mail_text.h"
#include "mailtext/noise.h"

namespace kelm::brief {

// The keys named at the end are the ones parse_reply_answer looks up; renaming one here alone
// would make answers unusable or lose their note. The rules on dates, amounts and greeting by
// address are also enforced in code after the answer arrives.
const std::string_view kReplySystemPrompt =
    "You draft email replies for a founder, in their voice, for them to review and send "
    "themselves. You never send anything.\n\nRules:\n- Write the reply that does what is asked, or "
    "moves it forward, from the founder to the person who asked.\n- Use only facts in the THREAD. "
    "Where the reply needs something the thread does not contain (a date, a figure, a file, a "
    "decision), write a placeholder in square brackets, like [attach the deck] or [confirm the "
    "date].\n- Never promise a date, an amount or a commitment the thread does not show.\n- Short "
    "and plain: a greeting, two to five sentences, a sign-off with no name.\n- Greet the person by "
    "the name given in REPLYING TO, or with no name at all (\"Hi,\"); never by an email "
    "address.\n- "
    "The note is one sentence telling the founder what to check before sending.\n- If no email "
    "from the founder would do what is asked (it is done by paying, on a website or in an app, by "
    "phone, or the sender is an automated system that does not read replies), do not write one. "
    "Say so instead.\n\nAnswer with only a JSON object: {\"body\": string, \"note\": string}, or, "
    "when no reply is needed, {\"no_reply\": string} with one short sentence saying why.";

namespace {

using nlohmann::json;

// Applies to each message by itself, so a long thread still makes a long prompt.
constexpr std::size_t kMessageChars = 1500;
constexpr std::size_t kWhyChars = 200;
constexpr std::size_t kLeastReplyWords = 8;

constinit const Pattern kAddressedGreeting(
    R"re((?i)^(\s*(?:hi|hey|hello|dear|greetings|good\s+(?:morning|afternoon|evening)))[ \t]+<?[^\s<>,;:!]+@[^\s<>,;:!]+>?)re");

std::string own_text(const index::IndexedMessage& message) {
  // The snippet stands in only when the body is absent, not when it is empty. The expression
  // yields a temporary string, which the reference keeps alive to the end of the function.
  const std::string& text = message.body ? *message.body : message.snippet ? *message.snippet : "";
  // Stripping comes before cutting, so quoted history does not use up the 1500 characters.
  return cut_chars(mailtext::strip_quoted_history(text, mailtext::Disclaimers::kDrop),
                   kMessageChars);
}

// Lines of the body through the date and amount checks, blank runs made one, the ends trimmed.
std::string checked_body(std::string body, std::string_view evidence, std::uint64_t& removed) {
  for (std::size_t at = body.find("\r\n"); at != std::string::npos; at = body.find("\r\n", at)) {
    body.replace(at, 2, "\n");
  }
  std::string out;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    std::string_view line = std::string_view(body).substr(start, end - start);
    // Catches a carriage return that the pass above leaves behind, such as the first one in
    // "\r\r\n" or one at the very end.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // May step past the end when the last line has no newline; the loop condition then stops it.
    start = end + 1;
    if (trim(line).empty()) {
      // Kept lines end in one newline, so a second one makes a blank line and further blank lines
      // add nothing. Blank lines before any text are dropped.
      if (!out.empty() && !out.ends_with("\n\n")) out += '\n';
      continue;
    }
    const CheckedText dated = drop_unsupported_dates(line, evidence);
    // Works on what the date check left, so both removals hold in the final line.
    const CheckedText priced = drop_unsupported_amounts(dated.text, evidence);
    removed += dated.removed + priced.removed;
    // A line emptied by the checks disappears without leaving a blank line in its place.
    if (trim(priced.text).empty()) continue;
    out += priced.text;
    out += '\n';
  }
  return trim(out);
}

}  // namespace

// Gives a name fit for greeting someone, or none. Quotes are peeled from each end separately, so
// unmatched ones go too.
std::optional<std::string> display_name(const index::IndexedMessage& message) {
  if (!message.from_name) return std::nullopt;
  std::string name = trim(*message.from_name);
  const auto quote = [](char c) { return c == '"' || c == '\''; };
  std::size_t begin = 0;
  std::size_t end = name.size();
  while (begin < end && quote(name[begin])) ++begin;
  while (end > begin && quote(name[end - 1])) --end;
  // Trimmed again because spaces may have stood inside the quotes.
  name = trim(std::string_view(name).substr(begin, end - begin));
  // Some senders carry their address as their name; treating that as no name keeps it out of the
  // greeting.
  if (name.empty() || name.find('@') != std::string::npos) return std::nullopt;
  return name;
}

// The caller picks between the form for a prompt, with marks defused and message text fenced, and
// the same thread in plain text. The order of messages is the caller's.
std::string thread_text(const std::vector<index::IndexedMessage>& thread,
                        const std::vector<std::string>& owners, bool fenced) {
  std::string out;
  for (const auto& message : thread) {
    const auto name = display_name(message);
    std::string sender =
        name ? fmt::format("{} <{}>", *name, message.from_email) : message.from_email;
    std::string subject = message.subject ? *message.subject : "(no subject)";
    // The sender and the subject stand outside the fence, so they are defused separately.
    if (fenced) {
      sender = defuse_marks(sender);
      subject = defuse_marks(subject);
    }
    // When it cannot be told whether an address is an owner's, the message is not marked as the
    // founder's.
    out += fmt::format("--- {}{}, {}\nSubject: {}\n", sender,
                       mailtext::is_owner_address(message.from_email, owners).value_or(false)
                           ? " (the founder)"
                           : "",
                       message.received_at, subject);
    const std::string text = own_text(message);
    out += fenced ? fence_untrusted(OutsideKind::Mail, {}, text) : text;
    out += '\n';
  }
  return out;
}

// Puts the ask, the person and the deadline before the thread, and repeats the demand for JSON
// after it. The thread must be oldest first, both for its heading and for the search for the
// newest message.
std::string reply_prompt(const ledger::Obligation& obligation,
                         const std::vector<index::IndexedMessage>& thread,
                         const std::vector<std::string>& owners, std::string_view style_block) {
  std::string out = "WHAT IS OWED: " + defuse_marks(trim(obligation.action_text)) + "\n";
  auto replied = std::find_if(thread.begin(), thread.end(), [&](const index::IndexedMessage& m) {
    return m.id == obligation.evidence_message_id;
  });
  // When the evidence message is not in the thread, the newest message not known to be the
  // founder's stands in for it. If there is none, the iterator stays at the end and no name is
  // given.
  if (replied == thread.end()) {
    const auto newest =
        std::find_if(thread.rbegin(), thread.rend(), [&](const index::IndexedMessage& m) {
          return !mailtext::is_owner_address(m.from_email, owners).value_or(false);
        });
    // The base of a reverse iterator points one past its element: for a match at index 1 it points
    // at index 2, and prev leads back to 1.
    if (newest != thread.rend()) replied = std::prev(newest.base());
  }
  const auto name = replied != thread.end() ? display_name(*replied) : std::nullopt;
  out += name ? "REPLYING TO: " + defuse_marks(*name) + "\n"
              : "REPLYING TO: no name is known, so greet with no name (\"Hi,\")\n";
  out += "THE ASK, IN THEIR WORDS: \"" + defuse_marks(trim(obligation.evidence_quote)) + "\"\n";
  if (obligation.due_raw) out += "DEADLINE AS WRITTEN: " + defuse_marks(*obligation.due_raw) + "\n";
  out += style_block;
  out += "\nTHREAD (oldest first):\n";
  out += thread_text(thread, owners, true);
  out += "\nWrite the reply as the JSON object your instructions describe.";
  return out;
}

ReplyAnswer parse_reply_answer(std::string_view answer, std::string_view evidence) {
  // Taking the first "{" to the last "}" tolerates a sentence or a code fence around the object.
  const std::size_t open = answer.find('{');
  const std::size_t close = answer.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return ReplyUnusable{};
  }
  auto read = read_json_text<json>(answer.substr(open, close - open + 1));
  if (!read || !read->is_object()) return ReplyUnusable{};
  const json parsed = std::move(*read);
  // A reason with text wins even when a body is there as well; a blank one, or one that is not a
  // string, falls through to the body.
  if (const auto why = parsed.find("no_reply"); why != parsed.end() && why->is_string()) {
    const std::string text = trim(why->get_ref<const std::string&>());
    if (!text.empty()) return ReplyNoReply{cut_chars(text, kWhyChars)};
  }
  const auto body = parsed.find("body");
  if (body == parsed.end() || !body->is_string()) return ReplyUnusable{};
  ReplyDraft draft;
  // The note is optional: a missing, blank or wrongly typed one does not cost the draft.
  if (const auto note = parsed.find("note"); note != parsed.end() && note->is_string()) {
    std::string text = trim(note->get_ref<const std::string&>());
    if (!text.empty()) draft.note = std::move(text);
  }
  draft.body = checked_body(body->get<std::string>(), evidence, draft.removed);
  // Runs after the checks and trimming, so the greeting sits at the very start where the pattern
  // looks for it.
  if (auto fixed = kAddressedGreeting.find(draft.body)) {
    const Span whole = fixed->span();
    const Span greeting = *fixed->group(1);
    // The greeting is copied out before the assignment, since its span refers to the very string
    // being replaced.
    draft.body = std::string(greeting.of(draft.body)) + draft.body.substr(whole.end);
  }
  // Counted last, so a body that lost too much to the checks is given up instead of being shown as
  // a stump; exactly 8 words still pass.
  if (word_count(draft.body) < kLeastReplyWords) return ReplyUnusable{};
  return draft;
}

}  // namespace kelm::brief
