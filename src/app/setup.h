#pragma once
// The one-time setup step: where the database lives, opening it, registering the Index, the
// logging connections, the tool server, the saved agent paths and owner aliases, the three
// background tasks and the deep-link listener. It never fails: a store that did not open is kept
// as its error text, which every command that needs the store answers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/host.h"

namespace kelm::app {

class App;

// The event the deep-link facility sends for links of the application's scheme; its payload is a
// JSON array of the URLs.
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// The per-user data folder: $XDG_DATA_HOME/<app id> when XDG_DATA_HOME is an absolute path, else
// $HOME/.local/share/<app id>, else "." (the current folder). The arguments are the two variables'
// values (nullptr when unset).
std::filesystem::path data_folder_from(const char* xdg_data_home, const char* home);
// data_folder_from the process environment.
std::filesystem::path data_folder();

// The URLs of a deep-link payload in their standard text form, in order; none when the payload is
// not a JSON array of URLs.
std::optional<std::vector<std::string>> deep_link_url_strings(const command::Json& payload);

// Of the links of the program's scheme, those that are the sign-in's return (the callback address,
// with or without a query): only they complete a sign-in. Any other link of the scheme reached the
// program for another reason and must not be reported as a failed sign-in.
std::vector<std::string> sign_in_returns(std::vector<std::string> urls);

// What the process was started for: the whole program (window or serve mode), or one driver run
// of calls (`kelm --call`, `kelm --calls`). A driver run is not a start of the program: it skips
// the background work (the start-up catch-up of the cloud mailbox, the scheduler, the local model
// server), which would add passes to every call and contend with the call's own work, and it
// opens the store only when one of its calls first asks for it.
enum class Launch : std::uint8_t { kProgram, kCalls };

// Runs the setup step once for the app. Always succeeds.
void setup_app(App& app, Launch launch = Launch::kProgram);

// The first exit step, while the runtime still runs: a quest run still going has its agent
// stopped and records itself as stopped, with what it wrote, freeing its lease. Waits a few
// seconds at most; nothing starts a quest run after it.
void end_quest_runs();

}  // namespace kelm::app
