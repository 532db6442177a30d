#pragma once
// What a quest produced: the files its agent left in the quest's folder, as the founder wants to
// see them (the site the agent built first, then the newest work; the agent's bookkeeping and the
// project's dependencies left out), and where each of them leads when opened. Only reads the
// folder, and never leaves it: no link is followed, whatever it points at.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace kelm::quests {

// The most outputs a listing holds, and the deepest folder level below the quest folder it reads.
inline constexpr std::size_t kMostOutputs = 500;
inline constexpr int kDeepestOutputLevel = 8;

enum class OutputKind : std::uint8_t {
  kSite,
  kDocument,
  kSpreadsheet,
  kDeck,
  kImage,
  kCode,
  kOther
};
std::string_view to_string(OutputKind kind);
const JsonEnum<OutputKind>& json_shape(const OutputKind*);

// What opening an output does: hand it to the system's handler for its kind, or show it selected
// in the file manager.
enum class OutputAction : std::uint8_t { kOpen, kReveal };
std::string_view to_string(OutputAction action);
const JsonEnum<OutputAction>& json_shape(const OutputAction*);

struct OutputFile {
  std::string rel;  // below the quest folder, components joined by "/"
  OutputKind kind = OutputKind::kOther;
  OutputAction action = OutputAction::kReveal;
  std::uint64_t bytes = 0;  // 0 for a bundle folder
  // Milliseconds since 1970-01-01T00:00:00Z; none for a time before 1970.
  std::optional<std::int64_t> modified_ms;
};
const JsonOut<OutputFile>& json_out(const OutputFile*);

// The outputs of the canonical quest folder, entry points of its sites first, then newest first,
// then by path; at most kMostOutputs, from at most kDeepestOutputLevel levels down. A folder or
// entry that cannot be read is left out, so this never fails.
std::vector<OutputFile> list_outputs(const std::filesystem::path& folder);

struct OutputTarget {
  std::filesystem::path path;  // canonical, inside the folder
  OutputAction action = OutputAction::kReveal;
};

// Where the output `rel` of the canonical quest folder leads, and what opening it does. Refuses
// what does not name a file or bundle folder inside the folder, with the sentence the founder
// reads ("`REL` resolves outside the folder", "`REL` is not a file", ...).
Result<OutputTarget> output_path(const std::filesystem::path& folder, std::string_view rel);

// Whether the target can still be reached from the folder without passing a link, and for
// OutputAction::kOpen also read; the failure is the sentence of open_output.
Result<void> check_reachable(const std::filesystem::path& folder, const OutputTarget& target,
                             std::string_view rel);

}  // namespace kelm::quests
