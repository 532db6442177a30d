#include "quests/run_report.h"

#include <array>
#include <vector>

#include "core/json_writer.h"
#include "core/text.h"

namespace kelm::quests {

namespace {

constexpr std::string_view kDidHeading = "## What I did";
constexpr std::string_view kFoundHeading = "## What I found";
constexpr std::string_view kBlockedHeading = "## Blocked on";
constexpr std::string_view kNextHeading = "## Next Action";
constexpr std::array<std::string_view, 4> kHeadings = {kDidHeading, kFoundHeading, kBlockedHeading,
                                                       kNextHeading};

// What a Blocked on section says when nothing blocks, in its reduced form.
constexpr std::array<std::string_view, 16> kNothingBlocks = {
    "",         "-",         "na",          "no",          "—",           "n/a",
    "nil",      "none",      "nothing",     "no blocker",  "nothing yet", "no blockers",
    "not blocked", "nothing to report", "nothing is blocking", "nothing outside this machine"};

// The byte length of the UTF-8 sequence a lead byte starts; 1 for a byte that starts none, which
// to_lower then reads as one replacement character.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// The reply lower-cased character by character, with the reply offset each lowered byte came
// from, so a heading found in the lowered text can be cut from the reply itself (lower-casing may
// change a character's length).
struct Lowered {
  std::string text;
  std::vector<std::size_t> origin;  // one per byte of text, plus the reply's end
};

Lowered lowered(std::string_view reply) {
  Lowered out;
  for (std::size_t i = 0; i < reply.size();) {
    const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(reply[i])),
                                   reply.size() - i);
    const std::string piece = to_lower(reply.substr(i, n));
    out.text += piece;
    out.origin.insert(out.origin.end(), piece.size(), i);
    i += n;
  }
  out.origin.push_back(reply.size());
  return out;
}

// Where the heading (any case) first occurs in the reply: its start and the offset right after it.
std::optional<std::pair<std::size_t, std::size_t>> find_heading(const Lowered& low,
                                                                std::string_view heading) {
  const std::size_t at = low.text.find(ascii_lower(heading));
  if (at == std::string::npos) return std::nullopt;
  // The match may end inside a character whose lower case is longer; the section starts after it.
  std::size_t end = at + heading.size();
  while (end < low.text.size() && low.origin[end] == low.origin[end - 1]) ++end;
  return std::pair{low.origin[at], low.origin[end]};
}

std::optional<std::string> section_text(const Lowered& low, std::string_view reply,
                                        std::string_view heading) {
  auto found = find_heading(low, heading);
  if (!found) return std::nullopt;
  std::string_view rest = reply.substr(found->second);
  const std::size_t stop = rest.find("\n##");
  if (stop != std::string_view::npos) rest = rest.substr(0, stop);
  return drop_status_lines(rest);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t at = text.find('\n');
    std::string_view line = text.substr(0, at);
    if (line.ends_with('\r') && at != std::string_view::npos) line.remove_suffix(1);
    lines.push_back(line);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return lines;
}

bool says_nothing_blocks(std::string_view section) {
  std::string reduced = trim(section);
  while (!reduced.empty() && std::string_view(".,;!").find(reduced.back()) != std::string_view::npos)
    reduced.pop_back();
  reduced = to_lower(trim(reduced));
  for (const auto& empty : kNothingBlocks)
    if (reduced == empty) return true;
  return false;
}

}  // namespace

std::string_view to_string(TaskStatus status) {
  switch (status) {
    case TaskStatus::kDone:
      return "done";
    case TaskStatus::kNeedsYou:
      return "needs_you";
    case TaskStatus::kBlocked:
      return "blocked";
  }
  return "done";
}

std::optional<Baton> split_run_report(std::string_view reply) {
  const Lowered low = lowered(reply);
  auto next = section_text(low, reply, kNextHeading);
  if (!next || next->empty()) return std::nullopt;
  Baton baton;
  if (auto blocked = section_text(low, reply, kBlockedHeading); blocked && !says_nothing_blocks(*blocked))
    baton.blocked = std::move(*blocked);
  baton.did = section_text(low, reply, kDidHeading).value_or("");
  baton.found = section_text(low, reply, kFoundHeading).value_or("");
  baton.next_action = trim(split_lines(*next).front());
  return baton;
}

std::string report_work(std::string_view reply) {
  const Lowered low = lowered(reply);
  std::size_t cut = reply.size();
  for (const auto& heading : kHeadings)
    if (auto found = find_heading(low, heading)) cut = std::min(cut, found->first);
  return trim(reply.substr(0, cut));
}

std::optional<TaskStatus> parse_task_status_line(std::string_view line) {
  const std::string trimmed = trim(line);
  if (!trimmed.starts_with("TASK:")) return std::nullopt;
  std::string rest = trim(std::string_view(trimmed).substr(5));
  if (rest.find('|') != std::string::npos) return std::nullopt;
  while (!rest.empty() && rest.back() == '.') rest.pop_back();
  for (char& c : rest)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (rest == "DONE") return TaskStatus::kDone;
  if (rest == "NEEDS_YOU" || rest == "NEEDS YOU") return TaskStatus::kNeedsYou;
  if (rest == "BLOCKED") return TaskStatus::kBlocked;
  return std::nullopt;
}

std::string drop_status_lines(std::string_view text) {
  std::string kept;
  bool first = true;
  for (const auto& line : split_lines(text)) {
    if (parse_task_status_line(line)) continue;
    if (!first) kept += '\n';
    kept += line;
    first = false;
  }
  return trim(kept);
}

std::optional<Baton> parse_baton_json(std::string_view text) {
  auto baton = read_json_text<Baton>(text);
  if (!baton) return std::nullopt;
  return std::move(*baton);
}

std::string baton_json_text(const Baton& baton) { return write_json(baton).dump(); }

}  // namespace kelm::quests
