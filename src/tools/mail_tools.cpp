/*
 * Answers a model's questions about mail by turning JSON arguments into index lookups and
 * formatting the rows as plain text. Each tool reads its arguments, calls the index, passes a
 * failure on through tool_error, and then fills three things together: the text for the model, a
 * one-line summary, and the sources the text rests on. Listings and searches that find nothing
 * count as successful answers, while an unknown id is an error. The ids printed by the listings
 * are what read_mail and read_chain take.
 */
#include "tools/mail_tools.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "index/chains.h"
#include "index/messages.h"
#include "index/search.h"

namespace kelm::tools {

namespace {

// Counted in characters, not bytes, so an accented letter uses up one of the 220.
constexpr std::size_t kPreviewChars = 220;
// A longer conversation is read only in part: with 75 messages, read_chain returns 60 and its
// summary says 60.
constexpr std::int64_t kChainMessages = 60;
constexpr std::int64_t kSearchHits = 25;

std::string subject_of(const std::optional<std::string>& subject) { return subject.value_or("(no subject)"); }

// The address stands in only when the name is absent; a name that is present is used as it is.
std::string sender_of(const std::optional<std::string>& name, const std::string& address) {
  return name ? *name : address;
}

AnswerSource message_source(const index::IndexedMessage& message) {
  return {SourceKind::kMessage, message.id, subject_of(message.subject), message.received_at};
}

// The id leads the line so that the model can copy it into read_mail.
std::string mail_line(const index::IndexedMessage& message) {
  return fmt::format("{} | {} | {} | {}", message.id, message.received_at,
                     sender_of(message.from_name, message.from_email), subject_of(message.subject));
}

// Swaps each line break for one space and leaves other runs of white space alone, unlike
// preview_line, which also collapses and cuts. The string is taken by value, so the caller's copy
// keeps its breaks.
std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}


}  // namespace

// Presence decides, not content: a body that is present but empty is still returned. The server
// state is looked at only when both body and snippet are absent.
std::string message_text_for_model(const index::IndexedMessage& message) {
  if (message.body) return *message.body;
  if (message.snippet) return *message.snippet;
  // An absent state becomes "", matches neither case below, and ends at the "not been fetched yet"
  // text, as would a state this function doesn't know.
  const std::string state = message.server_body_state.value_or("");
  if (state == "never_stored") return "(this message has no stored text)";
  if (state == "purged") {
    return "(the text of this message is not on this machine: Kelm deleted its copy on schedule before it was "
           "indexed)";
  }
  return "(the text of this message has not been fetched yet)";
}

// Collapsing has to come before cutting. With 300 spaces followed by 300 letters, cutting first
// would keep nothing but blanks; this way the preview holds 220 letters.
std::string preview_line(std::string_view text) { return cut_chars(collapse_spaces(text), kPreviewChars); }

ToolResult list_mail(store::Store& store, const nlohmann::json& args) {
  // The default is 10 and the ceiling 100. Zero is raised to 1, while -1, 2.5 and the string "3"
  // fall back to the default.
  const std::int64_t limit = count_arg(args, "limit", 10, 100);
  const bool unread_only = flag_arg(args, "unread_only");
  const bool preview = flag_arg(args, "preview");
  auto messages = index::list_messages(store, limit, unread_only, std::nullopt);
  if (!messages) return tool_error(messages.error());
  if (messages->empty()) return {"No messages indexed.", "mail: nothing indexed", {}, true};
  ToolResult result;
  std::vector<std::string> entries;
  for (const auto& message : *messages) {
    std::string entry = mail_line(message);
    // The preview has no line breaks of its own, so an entry takes exactly two lines.
    if (preview) entry += "\n    " + preview_line(message_text_for_model(message));
    entries.push_back(std::move(entry));
    result.sources.push_back(message_source(message));
  }
  result.text = join(entries, "\n");
  result.summary = fmt::format("read {} message(s)", entries.size());
  return result;
}

ToolResult read_mail(store::Store& store, const nlohmann::json& args) {
  const std::string id = text_or_empty(args, "id");
  auto found = index::message_by_id(store, id);
  // Two layers are unwrapped here: the outer one tells whether the lookup worked, the inner one
  // whether the message exists. Both must be checked before the double dereference below.
  if (!found) return tool_error(found.error());
  if (!*found) return tool_error(fmt::format("no message with id `{}`", id));
  const index::IndexedMessage& message = **found;
  ToolResult result;
  // Name and address each have their own place here, so a missing name is left blank instead of
  // being replaced by the address as sender_of does.
  result.text = fmt::format("From: {} <{}>\nTo: {}\nSubject: {}\nReceived: {}\n\n{}", message.from_name.value_or(""),
                            message.from_email, join(message.to_emails, ", "), subject_of(message.subject),
                            message.received_at, message_text_for_model(message));
  result.summary = "read " + curly_quoted(subject_of(message.subject));
  result.sources.push_back(message_source(message));
  return result;
}

ToolResult search_mail(store::Store& store, const nlohmann::json& args) {
  const std::string query = text_or_empty(args, "query");
  // Trimming is only for this test; the index and the replies get the query as it was given.
  if (trim(query).empty()) return tool_error("search needs a query");
  auto hits = index::search_messages(store, query, kSearchHits);
  if (!hits) return tool_error(hits.error());
  if (hits->empty()) {
    return {fmt::format("Nothing matches `{}`. Try fewer words, or list_chains to see what is there.", query),
            fmt::format("searched for {}: nothing", curly_quoted(query)),
            {},
            true};
  }
  ToolResult result;
  std::vector<std::string> entries;
  for (const auto& hit : *hits) {
    // Flattening the snippet keeps each hit to two lines, the second indented under the first.
    entries.push_back(fmt::format("{} | {} | {} | {}\n    {}", hit.id, hit.received_at,
                                  sender_of(hit.from_name, hit.from_email), subject_of(hit.subject),
                                  one_line(hit.snippet)));
    result.sources.push_back({SourceKind::kMessage, hit.id, subject_of(hit.subject), hit.received_at});
  }
  result.text = join(entries, "\n");
  result.summary = fmt::format("searched for {}: {} hit(s)", curly_quoted(query), entries.size());
  return result;
}

ToolResult list_chains(store::Store& store, const nlohmann::json& args) {
  const std::int64_t limit = count_arg(args, "limit", 15, 100);
  auto chains = index::recent_chains(store, limit);
  if (!chains) return tool_error(chains.error());
  if (chains->empty()) {
    return {"No conversations indexed yet. The founder may not have synced their mail.", "chains: none yet", {}, true};
  }
  ToolResult result;
  std::vector<std::string> blocks;
  for (const auto& chain : *chains) {
    // An untitled conversation shows "(no subject)", and one without a last message time ends in a
    // bare "last ".
    std::string block = fmt::format("{} | {} | {} message(s) | last {}", chain.id, subject_of(chain.title),
                                    chain.message_count, chain.last_message_at.value_or(""));
    if (!chain.summary) {
      block += "\n    (not summarised yet)";
    } else {
      // Indents the first summary line; the loop does the same after each break, so "one\ntwo"
      // comes out as two lines with four spaces each.
      block += "\n    ";
      for (const char c : *chain.summary) {
        block += c;
        // Every line of the summary stays indented under its conversation.
        if (c == '\n') block += "    ";
      }
    }
    blocks.push_back(std::move(block));
    result.sources.push_back({SourceKind::kChain, chain.id, subject_of(chain.title), chain.last_message_at});
  }
  // Blocks span several lines, so a blank line separates them where the mail listings use a single
  // break.
  result.text = join(blocks, "\n\n");
  result.summary = fmt::format("read {} conversation(s)", blocks.size());
  return result;
}

ToolResult read_chain(store::Store& store, const nlohmann::json& args) {
  const std::string id = text_or_empty(args, "id");
  auto chain = index::chain_by_id(store, id);
  if (!chain) return tool_error(chain.error());
  if (!*chain) return tool_error(fmt::format("no conversation with id `{}`", id));
  auto messages = index::chain_messages(store, (*chain)->id, std::nullopt, kChainMessages);
  if (!messages) return tool_error(messages.error());
  ToolResult result;
  // Without a summary neither heading is written, and the text starts straight at the first
  // message's separator.
  if ((*chain)->summary) result.text = "SUMMARY:\n" + *(*chain)->summary + "\n\nMESSAGES:\n";
  for (const auto& message : *messages) {
    result.text += fmt::format("\n--- {} <{}> \u2014 {} \u2014 {}\n", message.from_name.value_or(""),
                               message.from_email, message.received_at, subject_of(message.subject));
    result.text += message_text_for_model(message);
    result.text += "\n";
    result.sources.push_back(message_source(message));
  }
  // An untitled conversation is named by its id here, not by "(no subject)". The count is of
  // messages read, which the cap may hold below the conversation's full size.
  result.summary = fmt::format("read {} ({} messages)", curly_quoted((*chain)->title.value_or((*chain)->id)),
                               messages->size());
  return result;
}

// Shows direction and a preview for each message exchanged with one address. The lookup uses the
// trimmed address, while the replies repeat the argument as it was typed.
ToolResult history_with(store::Store& store, const nlohmann::json& args) {
  const std::string given = text_or_empty(args, "email");
  const std::string address = trim(given);
  if (address.empty()) return tool_error("history_with needs an email address");
  const std::int64_t limit = count_arg(args, "limit", 15, 100);
  auto messages = index::messages_to_or_from(store, address, limit);
  if (!messages) return tool_error(messages.error());
  if (messages->empty()) {
    return {fmt::format("No messages to or from {} on this machine.", given),
            fmt::format("history with {}: nothing", given),
            {},
            true};
  }
  const std::string them = ascii_lower(address);
  ToolResult result;
  std::vector<std::string> lines;
  for (const auto& message : *messages) {
    const bool from_them = ascii_lower(trim(message.from_email)) == them;
    lines.push_back(fmt::format("{} | {} | {} | {}", from_them ? "\u2190 them" : "you \u2192", message.received_at,
                                subject_of(message.subject), preview_line(message_text_for_model(message))));
    result.sources.push_back(message_source(message));
  }
  result.text = join(lines, "\n");
  result.summary = fmt::format("history with {}: {} message(s)", given, lines.size());
  return result;
}

}  // namespace kelm::tools
