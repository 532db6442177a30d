#pragma once
// Makes the desktop hand links of the program's own URL scheme (the sign-in's return) to the
// program: a desktop entry for it in the user's applications folder, declaring the scheme, and
// that entry made the scheme's default handler in the user's mimeapps.list. Written by the running
// instance at start and rewritten whenever the executable it names has moved, so the entry always
// starts the program that is running now. Nothing here runs another program.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kelm::platform {

// Where the entry and the default go, by the XDG base directory rules: $XDG_DATA_HOME/applications
// and $XDG_CONFIG_HOME/mimeapps.list, each variable used only when it is an absolute path, else
// under $HOME (.local/share, .config). Fails when neither the variable nor HOME gives a folder.
struct SchemePlaces {
  std::filesystem::path applications;
  std::filesystem::path mimeapps;
};
Result<SchemePlaces> scheme_places(const char* xdg_data_home, const char* xdg_config_home, const char* home);
Result<SchemePlaces> scheme_places();

// The desktop entry's file name for the application identifier: the identifier + ".desktop".
std::string desktop_file_name(std::string_view app_id);

// The desktop entry's text: a hidden application entry that starts `executable` with the link as
// its one argument and declares "x-scheme-handler/<app id>". The path is quoted as the entry
// format asks; a path holding a line break or a control character cannot be written and fails.
Result<std::string> desktop_entry_text(std::string_view app_id, const std::filesystem::path& executable);

// What register_url_scheme did.
enum class SchemeRegistration : std::uint8_t {
  kWritten,   // the entry or the default was missing or different and has been written
  kUnchanged  // both already said this; no file was touched
};

// Writes the entry (when its text differs from the file's) and makes it the scheme's default in
// mimeapps.list, keeping every other line of that file. A mimeapps.list that cannot be read as a
// key file is left as it is and the call fails, so a founder's own associations are never lost.
Result<SchemeRegistration> register_url_scheme(const SchemePlaces& places, std::string_view app_id,
                                               const std::filesystem::path& executable);

}  // namespace kelm::platform
