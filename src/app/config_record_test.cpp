/*
 * Checks the record that app_context assembles, the thread build_on_own_thread runs a build on,
 * and the two functions that judge a shell operation. Expected values are written out as literals,
 * except those taken from the build settings or endpoints(), which follow the build. The tests
 * that need a record build it afresh from the same empty table, so they share no changing state.
 */
#include "app/config_record.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "app/endpoints.h"
#include "core/build_settings.h"

namespace kelm::app {
namespace {

// At namespace scope because a record keeps a pointer to its table: the table must outlive the
// records, and a test compares its address.
const AssetTable kNoFiles{};

TEST(ConfigRecord, IsBuiltOnAThreadWithAnEightMebibyteStack) {
  // Written on the new thread and read here without a lock, which works because
  // build_on_own_thread waits for that thread before it returns.
  std::size_t stack = 0;
  std::optional<ConfigRecord> record;
  auto built = build_on_own_thread(
      [&] {
        pthread_attr_t attr;
        // The GNU call fills attr with the running thread's own attributes, so it must be made
        // inside the build; attr needs no separate initialisation but must be destroyed.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        return app_context(kNoFiles);
      },
      record);
  EXPECT_EQ(built, ConfigBuild::kBuilt);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->main_window().label, "main");
  EXPECT_GE(stack, kConfigStackBytes);
}

TEST(ConfigRecord, ABuildThatEndsAbnormallyIsReportedAsFailed) {
  std::optional<ConfigRecord> record;
  // The return type is spelled out because a body that only throws would deduce void, which does
  // not convert to a function returning ConfigRecord.
  auto built = build_on_own_thread([]() -> ConfigRecord { throw std::runtime_error("broken asset table"); }, record);
  EXPECT_EQ(built, ConfigBuild::kFailed);
  EXPECT_FALSE(record);
}

TEST(ConfigRecord, DescribesTheOneMainWindow) {
  const ConfigRecord record = app_context(kNoFiles);
  // Must stop the test on failure, since main_window() takes the front of the vector and that is
  // undefined when it is empty.
  ASSERT_EQ(record.windows.size(), 1u);
  const WindowConfig& main = record.main_window();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Kelm");
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(1140, 860));
  EXPECT_EQ(std::pair(main.min_width, main.min_height), std::pair(720, 620));
  EXPECT_EQ(main.background, (std::array<std::uint8_t, 4>{36, 24, 55, 255}));
  EXPECT_TRUE(main.create && main.resizable && main.decorations && main.visible && main.focus && main.drag_drop);
  EXPECT_FALSE(main.center || main.fullscreen || main.maximized || main.transparent || main.incognito ||
               main.use_https_scheme || main.zoom_hotkeys);
  // 16 x 16 pixels of 4 bytes each make 1024.
  EXPECT_EQ(record.window_icon.size(), 1024u);
  EXPECT_EQ(record.product_name, "Kelm");
  EXPECT_EQ(record.description, "Kelm desktop");
  EXPECT_EQ(record.identifier, build::kAppId);
  EXPECT_EQ(record.version, build::kVersion);
  EXPECT_EQ(record.assets, &kNoFiles);
}

TEST(ConfigRecord, CarriesThePolicyAndTheUpdateAndDeepLinkSettings) {
  const ConfigRecord record = app_context(kNoFiles);
  EXPECT_EQ(record.security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' "
            "data:; worker-src 'self' blob:; connect-src 'self' ipc: http://ipc.localhost");
  EXPECT_TRUE(record.extend_html_policy);
  EXPECT_FALSE(record.freeze_prototype || record.asset_protocol);
  EXPECT_EQ(record.deep_link_schemes, std::vector<std::string>{build::kAppId});
  // The three placeholders stay unfilled in the record.
  EXPECT_EQ(record.update_endpoint, endpoints().update + "/v1/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_EQ(record.update_public_key, build::kUpdatePubkey);
  EXPECT_EQ(record.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png", "icons/icon.icns",
                                                           "icons/icon.ico"}));
}

TEST(ConfigRecord, GrantsTheNinetyFourShellOperationsOfTheMainWindow) {
  const ConfigRecord record = app_context(kNoFiles);
  EXPECT_EQ(record.granted_operations.size(), 94u);
  // A set drops repeats, so an equal size shows that no operation is listed twice.
  EXPECT_EQ(std::set<std::string>(record.granted_operations.begin(), record.granted_operations.end()).size(), 94u);
  std::map<std::string, int> per_area;
  for (const auto& name : record.granted_operations) {
    // Skips the 7 characters of "plugin:" and stops before the bar: in "plugin:event|listen" the
    // bar is at 12, so 5 characters, "event", are taken.
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    per_area[name.substr(7, name.find('|') - 7)] += 1;
  }
  EXPECT_EQ(per_area, (std::map<std::string, int>{{"app", 8}, {"dialog", 1}, {"event", 4}, {"image", 5},
                                                 {"menu", 22}, {"path", 8}, {"resources", 1}, {"tray", 12},
                                                 {"webview", 4}, {"window", 29}}));
  struct Case {
    std::string_view window, name;
    bool local, granted;
  };
  // Five listed names are granted, three unlisted ones are not, and the last two refuse a listed
  // name for a caller that is not local and for another window.
  const Case cases[] = {
      {"main", "plugin:event|listen", true, true},
      {"main", "plugin:event|unlisten", true, true},
      {"main", "plugin:dialog|open", true, true},
      {"main", "plugin:window|start_dragging", true, true},
      {"main", "plugin:window|internal_toggle_maximize", true, true},
      {"main", "plugin:opener|open_url", true, false},
      {"main", "plugin:updater|check", true, false},
      {"main", "plugin:dialog|save", true, false},
      {"main", "plugin:event|listen", false, false},
      {"other", "plugin:event|listen", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(operation_granted(record, c.window, c.name, c.local), c.granted);
  }
  EXPECT_EQ(operation_refused("plugin:opener|open_url"),
            "the page may not use the shell operation `plugin:opener|open_url`");
}

}  // namespace
}  // namespace kelm::app
