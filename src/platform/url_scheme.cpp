/*
 * Builds a desktop entry and edits the user's mimeapps.list through GLib so that links of one
 * scheme open a given executable. register_url_scheme drives the work: it composes the entry's
 * text, compares it with the file on disk, writes it if they differ, and then hands the entry's
 * name to make_default. The text is composed before any file is touched, so an unusable path
 * changes nothing. The entry goes first and the default second, so a failed entry write leaves the
 * list alone. Failures travel up as sentences in a Result, and no state is kept between calls.
 */
#include "platform/url_scheme.h"

#include <glib.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/glib_text.h"

namespace kelm::platform {

namespace {

constexpr const char* kDefaults = "Default Applications";

// Releases the key file with GLib's own function on each way out of make_default, early failures
// included.
struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

// Unset, empty and relative values all fail the leading-slash test and fall back to the home
// folder: "relative" with home "/h" and ".config" gives "/h/.config". Without a usable home
// either, the answer is empty.
std::optional<std::filesystem::path> base_folder(const char* variable, const char* home, const char* under_home) {
  // A relative value is invalid and ignored, as the XDG base directory rules say.
  if (variable != nullptr && *variable == '/') return std::filesystem::path(variable);
  if (home != nullptr && *home != '\0') return std::filesystem::path(home) / under_home;
  return std::nullopt;
}

// One argument of an Exec line: double-quoted, with the four characters the quoting reserves
// escaped, then with the backslashes doubled again because the whole value is a string of the
// key file, and "%" doubled because the line expands field codes.
std::string exec_argument(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$') {
      // Two backslashes go into the file before the character: reading the key file's string
      // leaves one, and undoing the quoting removes that one, so $ arrives as $.
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      // One backslash becomes four: the key file's reading halves them to two, the quoting to one.
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

// A missing file is an empty optional, not a failure, and so stays distinct from a file that
// exists but holds nothing.
Result<std::optional<std::string>> read_text(const std::filesystem::path& file) {
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(file.c_str(), &contents, &length, &error)) {
    if (error != nullptr && g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
      g_error_free(error);
      return std::optional<std::string>();
    }
    return fail("cannot read " + file.string() + ": " + error_text(error));
  }
  // Owned before the copy, so the buffer is freed even if building the string throws.
  GText owned(contents);
  return std::optional<std::string>(std::string(contents, length));
}

Result<void> write_text(const std::filesystem::path& file, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail("cannot create " + file.parent_path().string() + ": " + ec.message());
  // Written beside the file and renamed over it, so a reader never sees half an entry.
  GError* error = nullptr;
  if (!g_file_set_contents(file.c_str(), text.data(), static_cast<gssize>(text.size()), &error)) {
    return fail("cannot write " + file.string() + ": " + error_text(error));
  }
  return {};
}

// Makes `entry` the scheme's default in mimeapps.list; answers whether the file changed.
Result<bool> make_default(const std::filesystem::path& mimeapps, const std::string& mime_type,
                          const std::string& entry) {
  KELM_TRY(auto existing, read_text(mimeapps));
  KeyFile file(g_key_file_new());
  if (existing) {
    GError* error = nullptr;
    // Without these flags GLib drops comments and translated keys while loading, and writing the
    // list back would lose them.
    const auto flags = static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
    if (!g_key_file_load_from_data(file.get(), existing->data(), existing->size(), flags, &error)) {
      return fail(mimeapps.string() + " is not a list of applications this program can read (" + error_text(error) +
                  "), so it was left as it is");
    }
    // Null when the group or the key is absent, which leads on to the write. The value may be a
    // list, so "x.desktop" and "x.desktop;" both count as already set.
    GText current(g_key_file_get_value(file.get(), kDefaults, mime_type.c_str(), nullptr));
    if (current && (entry == current.get() || entry + ";" == current.get())) return false;
  }
  // Replaces the key's whole value and creates the group or key when absent.
  g_key_file_set_value(file.get(), kDefaults, mime_type.c_str(), entry.c_str());
  gsize length = 0;
  GText text(g_key_file_to_data(file.get(), &length, nullptr));
  KELM_TRY_VOID(write_text(mimeapps, std::string_view(text.get(), length)));
  return true;
}

}  // namespace

Result<SchemePlaces> scheme_places(const char* xdg_data_home, const char* xdg_config_home, const char* home) {
  auto data = base_folder(xdg_data_home, home, ".local/share");
  auto config = base_folder(xdg_config_home, home, ".config");
  // Both folders are needed: an absolute data folder alone, with no config folder and no home,
  // still fails.
  if (!data || !config) return fail("there is no home folder to register the program's links in");
  return SchemePlaces{*data / "applications", *config / "mimeapps.list"};
}

Result<SchemePlaces> scheme_places() {
  return scheme_places(std::getenv("XDG_DATA_HOME"), std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

std::string desktop_file_name(std::string_view app_id) { return std::string(app_id) + ".desktop"; }

Result<std::string> desktop_entry_text(std::string_view app_id, const std::filesystem::path& executable) {
  const std::string path = executable.string();
  // Unsigned, so that the bytes of non-ASCII UTF-8 characters do not compare as negative and fall
  // below 0x20.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return fail("the program's path " + path + " holds a character a desktop entry cannot carry");
  }
  if (!g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr)) {
    return fail("the program's path is not UTF-8, which a desktop entry needs");
  }
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Kelm\n"
      "Comment=Receives Kelm's own links, such as the return from signing in\n";
  // The field code stays outside the quotes and undoubled, so the launcher replaces it with the
  // link as a separate argument.
  text += "Exec=" + exec_argument(path) + " %u\n";
  text += "MimeType=x-scheme-handler/" + std::string(app_id) + ";\n";
  text +=
      "NoDisplay=true\n"
      "Terminal=false\n";
  return text;
}

Result<SchemeRegistration> register_url_scheme(const SchemePlaces& places, std::string_view app_id,
                                               const std::filesystem::path& executable) {
  const std::string entry = desktop_file_name(app_id);
  KELM_TRY(std::string text, desktop_entry_text(app_id, executable));
  const std::filesystem::path file = places.applications / entry;
  KELM_TRY(auto existing, read_text(file));
  bool written = false;
  // An empty optional differs from any text, so a missing entry is written too.
  if (existing != text) {
    KELM_TRY_VOID(write_text(file, text));
    written = true;
  }
  // Runs even when the entry was unchanged, so a default that has since been given to another
  // program is taken back.
  KELM_TRY(bool changed, make_default(places.mimeapps, "x-scheme-handler/" + std::string(app_id), entry));
  return written || changed ? SchemeRegistration::kWritten : SchemeRegistration::kUnchanged;
}

}  // namespace kelm::platform
