/*
 * Exercises the registration inside a temporary home, from the choice of folders to the files it
 * leaves behind. The fixture builds one environment, derives the places from it and passes the
 * same environment to the desktop's command-line tools, so what the code writes is where those
 * tools look. Some tests ask xdg-mime and gio for the handler or parse the entry back with GLib,
 * which checks the format independently of the code that wrote it. The others compare file
 * contents and times before and after a registration.
 */
#include "platform/url_scheme.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <glib.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kelm::platform {
namespace {

// The identifier itself ends in ".desktop", so the entry's file name is
// "app.kelm.desktop.desktop"; the doubled ending in the expectations below is intended.
constexpr std::string_view kAppId = "app.kelm.desktop";

// Binary, so the bytes are compared as written. A file that cannot be opened reads as empty text,
// which makes a search for expected content fail.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A program file at `path`: the desktop ignores an entry whose program is not there.
std::filesystem::path make_program(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  // A newly created file has no execute permission, and GLib's lookup passes over an entry whose
  // program cannot be executed.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// A home of its own, seen by the desktop's own tools: no system data folders, so the only handler
// they can find is one this test's registration wrote.
class UrlScheme : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "system");
    env_ = support::current_environment();
    // xdg-mime picks its way of looking up a handler from the desktop session it detects through
    // variables such as these. Removing them keeps the answer independent of the session the tests
    // run in.
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"}) {
      env_.erase(name);
    }
    env_["HOME"] = (dir_ / "home").string();
    env_["XDG_DATA_HOME"] = (dir_ / "home/share").string();
    env_["XDG_CONFIG_HOME"] = (dir_ / "home/config").string();
    env_["XDG_DATA_DIRS"] = (dir_ / "system").string();
    env_["XDG_CONFIG_DIRS"] = (dir_ / "system").string();
    // Taken from the same values the tools receive. If the two drifted apart, the registration
    // would write where the tools do not look.
    auto found = scheme_places(env_["XDG_DATA_HOME"].c_str(), env_["XDG_CONFIG_HOME"].c_str(), env_["HOME"].c_str());
    ASSERT_TRUE(found) << found.error();
    places_ = *found;
  }

  // The desktop's own answer for the scheme's default handler, through `program args…`.
  std::string ask(std::vector<std::string> argv) {
    support::ProgramCall call;
    call.argv = std::move(argv);
    call.environment = env_;
    auto ran = support::run_program(call);
    // The ASSERT macros return without a value and cannot be used in a function that answers a
    // string, so the failure is recorded here and the next line leaves before the result is read.
    EXPECT_TRUE(ran) << ran.error();
    if (!ran) return "";
    EXPECT_EQ(ran->exit_code, 0) << ran->err;
    return ran->out;
  }

  // GoogleTest constructs a new fixture for each test, so no entry or list carries over from one
  // test to another.
  support::TempDir dir_;
  support::Environment env_;
  SchemePlaces places_;
};

TEST(SchemePlaces, FollowTheXdgRules) {
  struct Case {
    const char* data;
    const char* config;
    const char* home;
    std::string applications;  // empty: no places
    std::string mimeapps;
  };
  // In order: both variables absolute; both unset; one relative and one empty, each falling back
  // to home; a data folder without any place for the config; and an empty home, which counts as
  // none.
  const Case cases[] = {
      {"/d", "/c", "/h", "/d/applications", "/c/mimeapps.list"},
      {nullptr, nullptr, "/h", "/h/.local/share/applications", "/h/.config/mimeapps.list"},
      {"relative", "", "/h", "/h/.local/share/applications", "/h/.config/mimeapps.list"},
      {"/d", nullptr, nullptr, "", ""},
      {nullptr, nullptr, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.applications);
    auto places = scheme_places(c.data, c.config, c.home);
    if (c.applications.empty()) {
      ASSERT_FALSE(places);
      EXPECT_EQ(places.error(), "there is no home folder to register the program's links in");
      continue;
    }
    ASSERT_TRUE(places) << places.error();
    EXPECT_EQ(places->applications, c.applications);
    EXPECT_EQ(places->mimeapps, c.mimeapps);
  }
}

// Two separate tools must name the entry: one that reads its way through the files and GLib's own
// command, so a file only one of them accepts would show up here.
TEST_F(UrlScheme, TheDesktopsOwnLookupFindsTheProgramAsTheSchemesHandler) {
  const std::filesystem::path program = make_program(dir_ / "opt/kelm/bin/kelm");
  auto done = register_url_scheme(places_, kAppId, program);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, SchemeRegistration::kWritten);

  EXPECT_EQ(ask({"xdg-mime", "query", "default", "x-scheme-handler/app.kelm.desktop"}), "app.kelm.desktop.desktop\n");
  const std::string gio = ask({"gio", "mime", "x-scheme-handler/app.kelm.desktop"});
  EXPECT_NE(gio.find("Default application for “x-scheme-handler/app.kelm.desktop”: app.kelm.desktop.desktop"),
            std::string::npos)
      << gio;
}

TEST_F(UrlScheme, TheEntryStartsExactlyTheGivenProgramWithTheLink) {
  // Paths with the characters an Exec line reserves, read back as the desktop reads them.
  const std::string places[] = {
      "opt/kelm/bin/kelm",
      "home/a founder/Kelm build/kelm",
      R"(q"u`o$t\e%d/kelm-window)",
  };
  // The third path holds every character exec_argument treats specially. For its dollar sign the
  // file has two backslashes before it, the key file's string has one, and the shell parser gives
  // back the bare sign. Its backslash goes from four to two to one.
  for (const auto& place : places) {
    const std::string path = make_program(dir_ / place).string();
    SCOPED_TRACE(path);
    auto text = desktop_entry_text(kAppId, path);
    ASSERT_TRUE(text) << text.error();
    const auto file = dir_ / "entry.desktop";
    std::ofstream(file, std::ios::trunc) << *text;
    // Read as a launch reads it: the key file's string, then split as the entry format's quoting
    // says (GLib's shell rules), with the link's field code after the program.
    GKeyFile* keys = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) << *text;
    // The string getter undoes the key file's own escapes; the raw value getter would leave the
    // backslashes doubled and the parse below would give a different path.
    gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
    g_key_file_free(keys);
    ASSERT_NE(exec, nullptr);
    gint argc = 0;
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
    g_free(exec);
    // The path with spaces would split into more arguments here if it were not quoted.
    ASSERT_EQ(argc, 2);
    // The launch turns "%%" into "%" as it fills in the field codes.
    std::string program = argv[0];
    // Erasing one sign leaves the other at the same position, so the search resumes after it. Thus
    // "%%%%" becomes "%%" and not "%".
    for (auto at = program.find("%%"); at != std::string::npos; at = program.find("%%", at + 1)) program.erase(at, 1);
    EXPECT_EQ(program, path);
    // Still the bare code, since nothing here plays the launcher's part of filling in a link.
    EXPECT_EQ(std::string(argv[1]), "%u");
    g_strfreev(argv);
    EXPECT_NE(text->find("\nMimeType=x-scheme-handler/app.kelm.desktop;\n"), std::string::npos);
    EXPECT_NE(text->find("\nNoDisplay=true\n"), std::string::npos);
  }
  // Neither program is created on disk, because the text is made from the path alone. Line feed
  // and carriage return both lie below 0x20, and either would break the Exec line in two.
  for (const std::string& bad : {std::string("/tmp/a\nb/kelm"), std::string("/tmp/a\rb/kelm")}) {
    auto text = desktop_entry_text(kAppId, bad);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "the program's path " + bad + " holds a character a desktop entry cannot carry");
  }
}

TEST_F(UrlScheme, AMovedProgramIsWrittenAgainAndAnUnchangedOneIsLeftAlone) {
  // Each value_or supplies the opposite of the expected answer, so a failed registration fails the
  // comparison as well.
  ASSERT_EQ(register_url_scheme(places_, kAppId, "/old/kelm").value_or(SchemeRegistration::kUnchanged),
            SchemeRegistration::kWritten);
  const auto entry = places_.applications / "app.kelm.desktop.desktop";
  const auto before = std::filesystem::last_write_time(entry);
  EXPECT_EQ(register_url_scheme(places_, kAppId, "/old/kelm").value_or(SchemeRegistration::kWritten),
            SchemeRegistration::kUnchanged);
  // A rewrite would put a new file in place with its own time, even if the text were the same.
  EXPECT_EQ(std::filesystem::last_write_time(entry), before);

  EXPECT_EQ(register_url_scheme(places_, kAppId, "/new/place/kelm").value_or(SchemeRegistration::kUnchanged),
            SchemeRegistration::kWritten);
  // The line feeds at both ends pin the complete Exec line, so extra text before or after it would
  // fail.
  EXPECT_NE(read_file(entry).find("\nExec=\"/new/place/kelm\" %u\n"), std::string::npos) << read_file(entry);
  EXPECT_EQ(read_file(entry).find("/old/kelm"), std::string::npos);
}

TEST_F(UrlScheme, TheFoundersOtherAssociationsAreKept) {
  std::filesystem::create_directories(places_.mimeapps.parent_path());
  // The scheme starts out with another handler, surrounded by a comment, an unrelated default and
  // a second group. Only the scheme's value may differ afterwards.
  std::ofstream(places_.mimeapps) << "# mine\n[Default Applications]\ntext/html=firefox.desktop\n"
                                     "x-scheme-handler/app.kelm.desktop=someone-else.desktop\n"
                                     "[Added Associations]\nimage/png=gimp.desktop;\n";
  ASSERT_TRUE(register_url_scheme(places_, kAppId, "/opt/kelm"));
  const std::string list = read_file(places_.mimeapps);
  for (const char* kept : {"# mine\n", "text/html=firefox.desktop\n", "[Added Associations]\nimage/png=gimp.desktop;\n",
                           "x-scheme-handler/app.kelm.desktop=app.kelm.desktop.desktop\n"}) {
    EXPECT_NE(list.find(kept), std::string::npos) << kept << " in\n" << list;
  }
  EXPECT_EQ(list.find("someone-else"), std::string::npos) << list;
}

TEST_F(UrlScheme, AnUnreadableListIsLeftAsItIs) {
  std::filesystem::create_directories(places_.mimeapps.parent_path());
  // The first line is neither a group header, a comment nor a key with a value, so GLib refuses to
  // load it.
  const std::string garbage = "this is not [a key file\n=\n";
  std::ofstream(places_.mimeapps) << garbage;
  // The desktop entry has already been written when the list is refused; what must stay untouched
  // is the list.
  auto done = register_url_scheme(places_, kAppId, "/opt/kelm");
  ASSERT_FALSE(done);
  // Only the start and the end of the sentence are compared, as the part between the brackets is
  // GLib's own wording.
  EXPECT_TRUE(done.error().starts_with(places_.mimeapps.string() + " is not a list of applications this program can read ("))
      << done.error();
  EXPECT_TRUE(done.error().ends_with("), so it was left as it is")) << done.error();
  EXPECT_EQ(read_file(places_.mimeapps), garbage);
}

}  // namespace
}  // namespace kelm::platform
