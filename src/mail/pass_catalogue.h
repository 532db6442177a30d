#pragma once
// The background passes in the order the scheduler walks them, each with the line the page shows
// while it runs. The scheduler's loop is to take this table over as its own catalogue.

#include <array>
#include <string_view>

namespace kelm::mail {

struct PassEntry {
  std::string_view key;
  std::string_view says;
};

inline constexpr std::array<PassEntry, 12> kPassCatalogue = {{
    {"mail", "Check for new mail"},
    {"notify", "Tell you when new mail cannot wait"},
    {"summarise", "Keep each conversation's summary up with its mail"},
    {"triage", "Read new conversations and find what is owed"},
    {"age", "Retire obligations on conversations that went quiet"},
    {"verify", "Re-check what you owe against replies that arrived since"},
    {"eras", "Group your conversations into dated phases of your work"},
    {"prepare", "Draft replies to what is waiting on you, for you to review"},
    {"chain", "Continue a task that is waiting to try again"},
    {"gensync", "Keep what Kelm wrote in step with your other computers"},
    {"quest", "Keep working on the quests you handed to Kelm"},
    {"brief", "Write this morning's brief and keep your narrative current"},
}};

}  // namespace kelm::mail
