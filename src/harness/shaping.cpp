/*
 * Turns raw results, failures and founder texts into what the model reads next, and sorts replies
 * and questions by fixed phrase lists. The functions keep no state of their own: the caller passes
 * in the count of notes given, the conversation and the list of received texts. Only
 * drain_steering touches a running turn, by emptying the queue of its RunControl. Lengths are
 * counted in code points, and offset_of_char maps them to byte positions so that a cut does not
 * split a UTF-8 character.
 */
#include "harness/shaping.h"

#include <array>

#include "core/text.h"
#include "harness/run_registry.h"

namespace kelm::harness {

namespace {

constexpr std::string_view kRejectedHeader =
    "A tool call was rejected. Fix exactly what the reason names and call the tool again now \u2014 actually make "
    "the call, do not describe it, print it, or ask me to type it:";

// Entries must be lower case, because they are searched for in lowered text. The declared size
// must equal the number of entries: a larger one would add empty views, and an empty view is found
// in every text. Both rules hold for kCheckKeywords as well.
constexpr std::array<std::string_view, 11> kRefusalPhrases = {
    "cannot see", "can't see", "do not have access", "don't have access", "no access", "not attached",
    "attach",     "unable to", "i do not know",      "i don't know",      "no folder",
};

constexpr std::array<std::string_view, 34> kCheckKeywords = {
    "email",    "mail",      "inbox",     "message", "wrote",     "sent",     "calendar",  "schedule", "meeting",
    "event",    "appointment", "call",    "today",   "tomorrow",  "this week", "my day",   "morning",  "doc",
    "file",     "folder",    "note",      "draft",   "important", "priority", "urgent",    "summary",  "brief",
    "overdue",  "deadline",  "due",       "what's on", "whats on", "what do i", "what needs",
};

constexpr std::string_view kDelegateDescription =
    "Hand a self-contained piece of work to a focused helper that runs on its own, with its own tools, and return "
    "its result. Use it for a sub-task you can describe completely in one instruction \u2014 the helper cannot see "
    "this conversation. The founder approves each delegation before it runs.";
constexpr std::string_view kTaskDescription =
    "Everything the helper needs, in one instruction. It starts with a blank slate and cannot see anything said "
    "here.";
constexpr std::string_view kTierDescription =
    "How far the helper may reach. corpus = the founder's mail only; reach = also the public web; pipeline = also "
    "the attached folder. Never more than you have yourself. Defaults to the same as you.";

// The byte offset at which the code point numbered `index` starts (the text's size past the end).
std::size_t offset_of_char(std::string_view text, std::size_t index) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. In "éa" the é
    // takes bytes 0 and 1, so index 1 gives offset 2.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == index) return i;
    ++seen;
  }
  return text.size();
}

}  // namespace

std::string clip_for_model(std::string_view text, std::size_t budget) {
  const std::size_t count = char_count(text);
  if (count <= budget) return std::string(text);
  // The test for zero keeps the unsigned subtraction from wrapping around.
  const std::size_t keep = budget == 0 ? 0 : budget - 1;
  // For 10000 characters and a budget of 6000, keep is 5999, head 4199 and tail 1800; the marker
  // reports 4001 trimmed, and the tail starts at character 8200.
  const std::size_t head = keep * 7 / 10;
  const std::size_t tail = keep - head;
  std::string out(text.substr(0, offset_of_char(text, head)));
  out += "\n\n[\u2026 " + std::to_string(count - keep) + " characters trimmed to fit; this is an excerpt \u2026]\n\n";
  out += text.substr(offset_of_char(text, count - tail));
  return out;
}

std::string first_line_summary(std::string_view text) {
  // Without a newline find gives npos, and substr then takes the whole text.
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::string trimmed = trim(line);
  if (char_count(trimmed) <= 120) return trimmed;
  // A trimmed line of 121 characters becomes 117 plus the one-character ellipsis, 118 in all.
  return cut_chars(trimmed, 117) + "\u2026";
}

std::optional<std::string> rejected_call_note(const std::vector<FailedCall>& failed, int notes_given, int limit) {
  // The caller does the counting: with a limit of 1, the note is produced while notes_given is 0
  // and withheld from then on.
  if (failed.empty() || notes_given >= limit) return std::nullopt;
  std::string note(kRejectedHeader);
  for (const auto& call : failed) note += "\n- " + call.name + ": " + call.reason;
  return note;
}

bool is_refusal(std::string_view reply) {
  const std::string lower = to_lower(reply);
  for (std::string_view phrase : kRefusalPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

bool asks_to_check(std::string_view last_user_text) {
  const std::string lower = to_lower(last_user_text);
  for (std::string_view keyword : kCheckKeywords) {
    if (lower.find(keyword) != std::string::npos) return true;
  }
  return false;
}

nlohmann::json tool_calls_json(const std::vector<ModelToolCall>& calls) {
  // Starting from an explicit array makes an empty list of calls come out as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& call : calls) {
    nlohmann::json entry = {{"function", {{"name", call.name}, {"arguments", call.arguments}}}};
    // A call without an id gets no "id" key at all, not a null one.
    if (call.id) entry["id"] = *call.id;
    out.push_back(std::move(entry));
  }
  return out;
}

const nlohmann::json& delegate_tool_def() {
  // Built on the first call and shared afterwards; initialisation of a function-local static is
  // thread-safe, and callers get a const reference that stays valid.
  static const nlohmann::json definition = {
      {"type", "function"},
      {"function",
       {{"name", "delegate"},
        {"description", kDelegateDescription},
        {"parameters",
         {{"type", "object"},
          {"properties",
           {{"task", {{"type", "string"}, {"description", kTaskDescription}}},
            {"tier",
             {{"type", "string"},
              {"enum", {"corpus", "reach", "pipeline"}},
              {"description", kTierDescription}}}}},
          {"required", {"task"}}}}}}};
  return definition;
}

std::size_t drain_steering(bool enabled, RunControl* control, std::vector<std::string>& received,
                           nlohmann::json& conversation) {
  // Returning before take_steering leaves waiting texts in the control's queue.
  if (!enabled || control == nullptr) return 0;
  // The queue is emptied in one locked step, so a text pushed during the loop waits for the next
  // drain.
  auto texts = control->take_steering();
  for (auto& text : texts) {
    // The conversation copies the text first; the move on the next line may leave it empty.
    // Moved-from strings still count in texts.size().
    conversation.push_back({{"role", "user"}, {"content", text}});
    received.push_back(std::move(text));
  }
  return texts.size();
}

}  // namespace kelm::harness
