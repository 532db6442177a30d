/*
 * Gives a model the current date, the founder's stored memory and the means to create agents. The
 * memory tools first settle whose memory it is, then turn a path into a listing or a single entry.
 * A write goes through only with evidence: a quote found in the founder's own messages or an open
 * question of the same account. Creating an agent is checked against the rights, depth and tier of
 * the agent that asks, and the new one takes its route and model from it. Refusals come back as
 * tool errors, while memory with nothing in it is a normal answer.
 */
#include "tools/record_tools.h"

#include <array>
#include <charconv>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/agents_table.h"
#include "core/crypto.h"
#include "core/text.h"
#include "core/time.h"
#include "memory/memory_queries.h"

namespace kelm::tools {

namespace {

constexpr std::string_view kEverything = "everything you know about the founder";
constexpr std::size_t kShortestQuote = 12;
constexpr std::int64_t kDeepestAgent = 2;

// The caller must make sure that the range lies inside the text, because from_chars works on raw
// pointers and no bound is checked here. Without leading digits the value stays 0.
int number_at(std::string_view text, std::size_t at, std::size_t length) {
  int value = 0;
  std::from_chars(text.data() + at, text.data() + at + length, value);
  return value;
}

// The English name of the weekday of a "YYYY-MM-DD" day.
std::string_view weekday_name(std::string_view day) {
  // The order must follow c_encoding, which numbers Sunday 0 and Saturday 6.
  static constexpr std::array<std::string_view, 7> kNames = {
      "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  // The offsets step over the dashes: "2026-03-01" gives 2026, 3 and 1, which is a Sunday, index
  // 0.
  const date::year_month_day ymd{date::year(number_at(day, 0, 4)),
                                 date::month(static_cast<unsigned>(number_at(day, 5, 2))),
                                 date::day(static_cast<unsigned>(number_at(day, 8, 2)))};
  return kNames[date::weekday(date::sys_days(ymd)).c_encoding()];
}

AnswerSource memory_source(const memory::MemoryEntry& entry) {
  return {SourceKind::kMemory, entry.path, entry.summary, entry.updated_at};
}

// Only the ends are stripped: "/people/ana/" becomes "people/ana", and a text of nothing but
// slashes becomes empty.
std::string trim_slashes(std::string text) {
  const std::size_t first = text.find_first_not_of('/');
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of('/');
  return text.substr(first, last - first + 1);
}

// A path whose first segment names a namespace is that namespace's address of its subject; any
// other path, or one the namespace refuses, is looked up lower-cased as it stands.
std::string fact_path(std::string_view path) {
  // Without a slash, find returns npos and the whole path is the first segment.
  const std::string_view first = path.substr(0, path.find('/'));
  if (auto memory_namespace = memory::parse_memory_namespace(first)) {
    if (auto normalised = memory::normalise_path(*memory_namespace, path)) return *normalised;
  }
  return to_lower(path);
}

// What stands beside a summary: the words of the founder it was kept from, so that whoever reads
// it can weigh the summary against what was actually said.
std::string founders_words(const memory::MemoryEntry& entry) {
  if (!entry.quote) return "";
  return " (the founder's words: " + curly_quoted(*entry.quote) + ")";
}

// The quote is the founder's when, spaces collapsed and lower-cased, it is long enough to say
// something and stands whole inside one of their own messages.
bool founder_said(std::string_view quote, const std::vector<std::string>& founders_words) {
  // Quote and messages go through the same normalising; otherwise a capital letter or a line break
  // would hide a true match.
  const std::string wanted = normalize_spaces_lower(quote);
  // Measured after collapsing, so padding with spaces cannot lengthen a short quote.
  if (char_count(wanted) < kShortestQuote) return false;
  for (const std::string& words : founders_words) {
    if (normalize_spaces_lower(words).find(wanted) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

ToolResult now_tool(const Clock& clock) {
  // The clock is read once, so the local day, the local time and the UTC stamp all describe the
  // same instant, even around midnight.
  const TimePoint at = clock.now();
  const std::int64_t seconds = local_seconds_of_day(at);
  const std::string local = local_day(at);
  // The first 19 characters are the date and time down to the second; whatever follows is cut and
  // the Z put back.
  const std::string utc = format_rfc3339(at).substr(0, 19) + "Z";
  // For example, 34500 seconds into the day is 9 hours with 2100 seconds over, shown as 09:35.
  return {fmt::format("{} {:02}:{:02} (local). {} (UTC). Day of week: {}.", local, seconds / 3600,
                      seconds % 3600 / 60, utc, weekday_name(local)),
          "checked the date",
          {},
          true};
}

// A blank account falls back to the one cos_account finds. A failed lookup also gives nullopt, so
// callers see one case for "no account" and must check it before use.
std::optional<std::string> memory_account(store::Store& store, std::string_view account) {
  std::string trimmed = trim(account);
  if (!trimmed.empty()) return trimmed;
  auto founder = agents::cos_account(store);
  if (!founder) return std::nullopt;
  return *founder;
}

// Shared by the full listing and the listing of one namespace. The label is used only when there
// is nothing to show; otherwise each entry adds one line and one source in the same order.
ToolResult memory_listing(const std::vector<memory::MemoryEntry>& entries, std::string_view label) {
  if (entries.empty()) {
    return {fmt::format("Nothing recorded under {} yet.", label),
            fmt::format("checked memory ({}) \u2014 nothing yet", label),
            {},
            true};
  }
  ToolResult result;
  for (const auto& entry : entries) {
    result.text += fmt::format("- {} [{}]{}\n", entry.summary, entry.path, founders_words(entry));
    result.sources.push_back(memory_source(entry));
  }
  result.summary = fmt::format("read {} memory note(s)", entries.size());
  return result;
}

ToolResult read_memory(store::Store& store, const ToolContext& context,
                       const nlohmann::json& args) {
  const auto account = memory_account(store, context.account);
  if (!account) return tool_error("no founder is signed in, so there is nothing to read");
  // Spaces go first, then slashes, so "/" ends up empty and lists everything, just like a missing
  // path.
  const std::string path = trim_slashes(trim(text_or_empty(args, "path")));
  if (path.empty()) {
    auto entries = memory::list_memory_entries(store, *account);
    if (!entries) return tool_error(entries.error());
    return memory_listing(*entries, kEverything);
  }
  // Only a bare namespace is listed. "people/ana" goes on to the single lookup below, and so does
  // a single word that names no namespace.
  if (path.find('/') == std::string::npos) {
    if (auto memory_namespace = memory::parse_memory_namespace(path)) {
      // The namespace's own name, not the spelling in the argument, serves as both filter and
      // label.
      const std::string name(memory::to_string(*memory_namespace));
      auto entries = memory::list_memory_entries(store, *account, name);
      if (!entries) return tool_error(entries.error());
      return memory_listing(*entries, name);
    }
  }
  // Replies use the resolved path, so the model sees the address that was really looked up.
  const std::string resolved = fact_path(path);
  auto entry = memory::memory_entry_at(store, *account, resolved);
  if (!entry) return tool_error(entry.error());
  if (!*entry) {
    return {fmt::format("Nothing recorded under `{}` yet.", resolved),
            fmt::format("checked memory for {} \u2014 nothing yet", resolved),
            {},
            true};
  }
  const memory::MemoryEntry& found = **entry;
  ToolResult result;
  result.text = fmt::format("{} \u2014 {}{}\n", found.path, found.summary, founders_words(found));
  // Details appear only when one entry is read; listings stop at the summary.
  for (const auto& detail : found.details) result.text += fmt::format("  - {}\n", detail.detail);
  result.summary = fmt::format("read what you know about {}", found.path);
  result.sources.push_back(memory_source(found));
  return result;
}

// Keeps one fact about the founder. All checks come before the first write, so a refused call
// leaves the store as it was.
ToolResult remember(store::Store& store, const ToolContext& context, const nlohmann::json& args) {
  const auto account = memory_account(store, context.account);
  if (!account) return tool_error("no founder is signed in, so there is nothing to remember for");
  const auto memory_namespace = memory::parse_memory_namespace(text_or_empty(args, "namespace"));
  if (!memory_namespace)
    return tool_error("`namespace` must be one of you, people, areas or preferences");
  const std::string path = trim(text_or_empty(args, "path"));
  if (path.empty())
    return tool_error("a memory needs a name (`path`) \u2014 what or who it is about");
  const std::string detail = trim(text_or_empty(args, "detail"));
  const std::string quote = trim(text_or_empty(args, "quote"));
  const std::string gap_id = trim(text_or_empty(args, "gap_id"));

  // Only a gap of this turn's own account answers for the founder: an id a model copied from
  // elsewhere must not turn its own inference into the founder's ruling.
  bool gap_open = false;
  if (!gap_id.empty()) {
    auto open = memory::gap_is_open(store, *account, gap_id);
    // A failed lookup counts as a closed gap, so an error in the store cannot stand in for the
    // founder's answer.
    gap_open = open && *open;
  }
  // The quote is compared with the founder's messages carried in this context, not with anything
  // the model passes along.
  const bool quoted = !quote.empty() && founder_said(quote, context.founders_words);
  if (!quoted && !gap_open) {
    return tool_error(
        "I can only keep something you actually told me. Say it in your own words \u2014 pass your "
        "exact sentence as `quote` \u2014 or answer one of my open questions.");
  }
  std::string summary = trim(text_or_empty(args, "summary"));
  // Set only for a quote that was found. If an open gap alone carries the memory, an unmatched
  // quote is dropped rather than stored as the founder's words.
  std::optional<std::string> kept_quote;
  if (quoted) {
    if (summary.empty()) summary = quote;
    kept_quote = quote;
  } else if (summary.empty()) {
    // Reached when only the gap vouches for the fact: there is no confirmed quote to use as the
    // summary, so one must be given.
    return tool_error(
        "a memory needs a one-line `summary` \u2014 or your own words as `quote` to keep instead");
  }

  auto stored = memory::state_memory(
      store, *account, *memory_namespace, path, summary,
      detail.empty() ? std::nullopt : std::optional<std::string>(detail), kept_quote);
  if (!stored) return tool_error(stored.error());
  // A gap left open after its fact was kept costs only a repeated question later.
  if (gap_open) (void)memory::mark_gap_answered(store, gap_id);
  // The write was given the path as typed; the source needs the normalised address, and falls back
  // to the typed path if the namespace refuses it.
  auto normalised = memory::normalise_path(*memory_namespace, path);
  ToolResult result;
  result.text = "Remembered: " + summary;
  result.summary = "Remembered \u2014 " + summary;
  result.sources.push_back({SourceKind::kMemory, normalised ? *normalised : path, summary, std::nullopt});
  return result;
}

// Checks the arguments first, then what the acting agent may do, and stores the new agent only
// when all of it passes.
ToolResult create_agent(const ToolContext& context, const nlohmann::json& args) {
  if (context.store == nullptr || !context.acting_agent) {
    return tool_error("creating agents needs the local index and an acting agent");
  }
  const agents::Agent& acting = *context.acting_agent;
  auto tier = agents::parse_tier(text_or_empty(args, "tier"));
  if (!tier) return tool_error(tier.error() + ". Use corpus, reach or pipeline.");
  const std::string name = trim(text_or_empty(args, "name"));
  if (name.empty()) return tool_error("an agent needs a name");
  const std::string remit = trim(text_or_empty(args, "remit"));
  if (remit.empty())
    return tool_error("an agent needs a remit \u2014 what it is for, in one sentence");
  // The chief of staff needs no flag; any other role must hold the grant.
  if (acting.role != agents::kChiefOfStaffRole && !acting.can_create_agents) {
    return tool_error(fmt::format(
        "{} was not given the right to create agents. That is a separate grant from creating it.",
        acting.name));
  }
  // The test is on the depth the new agent would have: an agent at 1 may create one at 2, but one
  // at 2 would need 3 and is refused.
  if (acting.depth + 1 > kDeepestAgent) {
    return tool_error(fmt::format("agents may be created {} deep and {} is already at {}",
                                  kDeepestAgent, acting.name, acting.depth));
  }
  // An equal tier is allowed, only a higher one is refused. This leans on how the tiers are
  // ordered, so a change to that order changes who may create what.
  if (*tier > acting.tier) {
    return tool_error(fmt::format("{} is `{}` and cannot create a `{}` agent", acting.name,
                                  agents::to_string(acting.tier), agents::to_string(*tier)));
  }

  agents::Agent agent;
  agent.id = new_uuid();
  agent.account = context.account;
  agent.name = name;
  agent.role = agents::kWorkerRole;
  agent.remit = remit;
  // The shared working paragraph comes ahead of the prompt the model supplied, and stands alone if
  // that prompt is empty.
  agent.prompt = std::string(kWorkingParagraph) + "\n\n" + trim(text_or_empty(args, "prompt"));
  agent.tier = *tier;
  agent.route = acting.route;
  agent.model = acting.model;
  // The right to create is not inherited, even from a parent that has it, so depth alone does not
  // let the new agent create others.
  agent.can_create_agents = false;
  agent.parent_id = acting.id;
  agent.depth = acting.depth + 1;
  agent.created_by = "kelm";
  agent.created_at = now_rfc3339();
  // Copied rather than read again, so a new agent starts with two equal times.
  agent.updated_at = agent.created_at;
  if (auto stored = agents::upsert_agent(*context.store, agent); !stored)
    return tool_error(stored.error());
  return {
      fmt::format(
          "Created `{}` (id {}), tier {}, depth {}. It has not run yet \u2014 the founder sees it "
          "first. Remit: {}",
          name, agent.id, agents::to_string(agent.tier), agent.depth, remit),
      "created the agent " + curly_quoted(name),
      {},
      true};
}

}  // namespace kelm::tools
