#include "triage/prompt.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include <date/date.h>

#include "core/fence.h"
#include "core/text.h"
#include "index/records.h"
#include "ledger/obligations.h"
#include "mailtext/mail_text.h"

namespace kelm::triage {

namespace {

bool is_out(const std::optional<std::string>& direction) {
  if (!direction) return false;
  auto parsed = ledger::parse_direction(*direction);
  return parsed && *parsed == ledger::Direction::kOut;
}


}  // namespace

const std::string_view kExtractionPrompt =
    "You read one email conversation and list what is OWED and NOT YET DONE.\r\n"
    "\r\n"
    "A task is a NEXT PHYSICAL, VISIBLE ACTION.\r\n"
    "  PHYSICAL — doable with a person's body.\r\n"
    "  VISIBLE  — observable to someone watching.\r\n"
    "  NEXT     — the immediate first step, not step three.\r\n"
    "\r\n"
    "The standalone test: cover the person's name with your thumb. If what remains is\r\n"
    "empty — \"Reply to ___\", \"Follow up with ___\" — the title carries no information.\r\n"
    "The name was doing all the work, and a name is not an action.\r\n"
    "\r\n"
    "Answer with a JSON array and nothing else. Each element:\r\n"
    "\r\n"
    "  {\"action\": \"<imperative, standalone>\",\r\n"
    "   \"owedBy\": \"<the email address of whoever owes it>\",\r\n"
    "   \"quote\": \"<the exact sentence from the conversation that shows it>\",\r\n"
    "   \"messageId\": \"<the id of the message that sentence is in>\",\r\n"
    "   \"status\": \"open\" | \"done\" | \"not_owed\",\r\n"
    "   \"due\": \"<their words for the deadline, or null>\",\r\n"
    "   \"confidence\": 0.0-1.0}\r\n"
    "\r\n"
    "The quote must be copied character for character from a message shown below.\r\n"
    "\r\n"
    "Whoever ASKS for something does not owe it. The person asked owes it.\r\n"
    "\r\n"
    "An offer is not owed. If an ask applies only once the reader chooses to do\r\n"
    "something first (\"once you post…\", \"if you'd like to…\", \"if you're\r\n"
    "interested…\"), leave it out.\r\n"
    "\r\n"
    "The action is read later on a task list, away from the email. Never write\r\n"
    "\"this email\", \"the link\" or \"below\" without saying whose email and which link.\r\n"
    "\r\n"
    "An empty array is a correct and common answer. Return [] rather than reaching.\r\n"
    "\r\n"
    "{{LESSONS}}\r\n";

std::string calibration_lessons(const std::vector<ledger::ClassRuling>& rows) {
  std::vector<ledger::ClassRuling> kept;
  for (const auto& row : rows) {
    if (row.ruled_not_owed > 2) kept.push_back(row);
  }
  if (kept.empty()) return "";
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return a.ruled_not_owed > b.ruled_not_owed;
  });
  if (kept.size() > 4) kept.resize(4);
  std::string out = "The founder has already rejected work you proposed before. Be stricter here:\n";
  for (const auto& row : kept) {
    out += fmt::format("- Of {} you proposed from {} mail, they dismissed {}.\n", row.total,
                       ledger::class_word(row), row.ruled_not_owed);
  }
  out += "This is about how carefully to judge, not about what to write. Do not treat it as a list "
         "of things to avoid saying.";
  return out;
}

std::string extraction_system_text(std::string_view lessons) {
  std::string out;
  std::string_view rest = kExtractionPrompt;
  while (true) {
    const auto at = rest.find(kLessonsMarker);
    if (at == std::string_view::npos) break;
    out.append(rest.substr(0, at));
    out.append(lessons);
    rest.remove_prefix(at + kLessonsMarker.size());
  }
  out.append(rest);
  return out;
}

std::string extraction_user_message(const index::Chain& chain,
                                    const std::vector<index::TriageMessage>& messages,
                                    const std::vector<std::string>& owners, TimePoint now) {
  using namespace std::chrono;
  std::string out = "TODAY IS " +
                    date::format("%A, %d %B %Y (%H:%M UTC)", floor<minutes>(now)) + ".\n\n";
  out += "FACTS (computed, not inferred):\n";
  if (!messages.empty()) {
    if (auto last = parse_rfc3339(messages.back().received_at)) {
      const auto seconds = duration_cast<std::chrono::seconds>(now - *last).count();
      const std::int64_t days = std::max<std::int64_t>(0, seconds / 86400);
      out += fmt::format("- the newest message is {} day{} old\n", days, days == 1 ? "" : "s");
    }
  }
  out += "- you are reading on behalf of " + join(owners, ", ") + "\n";
  out += fmt::format("- the conversation holds {} messages in total\n", chain.message_count);
  out += fmt::format("- {} of them are new since the last reading\n", messages.size());
  std::vector<std::string> writers;
  for (const auto& m : messages) {
    const std::string from = defuse_marks(m.from_email);
    if (std::find(writers.begin(), writers.end(), from) == writers.end()) writers.push_back(from);
  }
  out += "- the people writing are: " + join(writers, ", ") + "\n";
  if (!messages.empty()) {
    out += "- the most recent message is from " + defuse_marks(messages.back().from_email) +
           " at " + messages.back().received_at + "\n";
  }
  const auto sent = std::count_if(messages.begin(), messages.end(),
                                  [](const auto& m) { return is_out(m.direction); });
  out += fmt::format("- you have sent {} of these messages yourself\n", sent);
  if (chain.summary) out += "\nWHAT THIS CONVERSATION IS:\n" + *chain.summary + "\n";
  out += "\nMESSAGES:\n";
  for (const auto& m : messages) {
    out += "\n--- id: " + m.id + " | from: " + defuse_marks(m.from_email) +
           (is_out(m.direction) ? " (you)" : "") + " | " + m.received_at + " | " +
           (m.subject ? defuse_marks(*m.subject) : std::string("(no subject)")) + "\n";
    const std::string& text = m.body ? *m.body : m.snippet ? *m.snippet : std::string();
    std::string own = mailtext::strip_quoted_history(text, mailtext::Disclaimers::kDrop);
    if (char_count(own) > 1500) own = cut_chars(own, 1500) + "\u2026";
    out += defuse_fence_marks(own);
    out += "\n";
  }
  return out;
}

}  // namespace kelm::triage
