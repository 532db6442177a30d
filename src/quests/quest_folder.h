#pragma once
// A quest's own folder, BASE/quests/NAME, where BASE is the attached folder or the program's data
// folder. The agents work inside BASE and could put a link where the quests go, so the folder is
// made and opened one component at a time from BASE's descriptor and never through a link; every
// write into it and the agent's working folder go through the descriptor answered here.

#include <filesystem>

#include "core/result.h"
#include "core/unique_fd.h"
#include "tools/workspace.h"

namespace kelm::quests {

struct ReachedFolder {
  UniqueFd fd;                  // the quest's folder itself, opened without passing a link
  std::filesystem::path path;   // as given: BASE/quests/NAME
};

// Opens the quest folder `folder` (BASE/quests/NAME; a folder elsewhere has its parent for a base),
// with kMake making what is missing on the way, BASE included. Fails with "LINK is a link, and a quest's folder is never reached through
// one: remove the link" for a link in the way; with kRefuse, "the quest's folder is gone: PATH"
// when it is missing, else "cannot open the quest's folder PATH: CAUSE"; with kMake, any of these
// but the missing folder after "could not make the quest's folder: ", the cause alone for the last.
Result<ReachedFolder> reach_quest_folder(const std::filesystem::path& folder,
                                       tools::MissingFolders missing);

// Writes the whole text to the file `name` of the folder open at `at`, replacing one there; a
// link of that name is refused, never followed. Fails with the system's description.
Result<void> write_file_at(int at, const char* name, std::string_view text);

}  // namespace kelm::quests
