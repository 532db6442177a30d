/*
 * Builds the record that describes the application: its identity, icon, window, content policy,
 * permitted shell operations and update source. The permitted operations are kept as short lists
 * per area and expanded into full names, which the permission check later compares exactly. The
 * build can be run on a thread of its own with a chosen stack size; the caller waits for that
 * thread and learns whether it could not be started, failed or delivered a record.
 */
#include "app/config_record.h"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "app/build_settings.h"
#include "app/endpoints.h"

// The maker's company name, a build setting handed in by CMake for this file alone.
#ifndef KELM_MAKER_NAME
#define KELM_MAKER_NAME ""
#endif

namespace kelm::app {

namespace {

constexpr const char* kMakerName = KELM_MAKER_NAME;

// Both pointers borrow objects of the thread that waits, which stay alive because
// build_on_own_thread joins before it returns. The join also orders the accesses to failed, so it
// needs no lock.
struct BuildJob {
  const std::function<ConfigRecord()>* build;
  std::optional<ConfigRecord>* record;
  bool failed = false;
};

void* run_build(void* arg) {
  auto* job = static_cast<BuildJob*>(arg);
  try {
    // The build runs before emplace is entered, so if it throws, the record keeps what it held and
    // only the flag tells of the failure. An exception that left a thread's start function would
    // end the process.
    job->record->emplace((*job->build)());
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

// The command-call origin of the window shell, named in connect-src as the record has always had it.
constexpr std::string_view kSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
    "worker-src 'self' blob:; connect-src 'self' ipc: http://ipc.localhost";

// The core default permission sets, the window's dragging and the file dialog's open, resolved.
struct Area {
  std::string_view name;
  std::string_view operations;
};
// Names are separated by single spaces. Where a list spans several literals, each piece but the
// last ends in a space; without it the two names at the join would fuse into one.
constexpr Area kGranted[] = {
    {"app",
     "bundle_type identifier name register_listener remove_listener supports_multiple_windows version "
     "shell_version"},
    {"dialog", "open"},
    {"event", "emit emit_to listen unlisten"},
    {"image", "from_bytes from_path new rgba size"},
    {"menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
     "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
     "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
    {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
    {"resources", "close"},
    {"tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
     "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
    {"webview", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
    {"window",
     "activity_name available_monitors current_monitor cursor_position get_all_windows inner_position "
     "inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled is_focused "
     "is_fullscreen is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible "
     "monitor_from_point outer_position outer_size primary_monitor scale_factor scene_identifier "
     "start_dragging theme title"},
};

std::vector<std::string> granted_operations() {
  std::vector<std::string> names;
  for (const auto& area : kGranted) {
    std::string_view rest = area.operations;
    while (!rest.empty()) {
      const size_t space = rest.find(' ');
      // From "emit emit_to listen unlisten" in the area "event", the first turn finds the space at
      // 4, adds "plugin:event|emit" and drops 5 characters. The last name has no space after it,
      // so substr takes all that remains and the loop ends.
      names.push_back("plugin:" + std::string(area.name) + "|" + std::string(rest.substr(0, space)));
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
  }
  return names;
}

// The window icon: the product's violet disc on a clear ground, drawn rather than shipped.
std::vector<std::uint8_t> window_icon() {
  constexpr int kSide = 16;
  // All zeros means fully transparent, so pixels outside the disc need no further work.
  std::vector<std::uint8_t> rgba(kSide * kSide * 4, 0);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      // Distances are measured from pixel centres, which makes the disc symmetric: columns 7 and 8
      // lie at -0.5 and 0.5. Column 0 lies at -7.5, and even in row 7 its sum is 56.25 + 0.25,
      // above the limit of 56.25, so the disc spans columns 1 to 14.
      const double dx = x + 0.5 - kSide / 2.0;
      const double dy = y + 0.5 - kSide / 2.0;
      if (dx * dx + dy * dy > 7.5 * 7.5) continue;
      std::uint8_t* pixel = &rgba[static_cast<size_t>((y * kSide + x) * 4)];
      pixel[0] = 0x72;
      pixel[1] = 0x40;
      pixel[2] = 0xfe;
      pixel[3] = 0xff;
    }
  }
  return rgba;
}

}  // namespace

ConfigRecord app_context(const AssetTable& assets) {
  ConfigRecord record;
  record.version = build::kVersion;
  record.identifier = build::kAppId;
  record.publisher = kMakerName;
  record.window_icon = window_icon();
  record.windows.emplace_back();
  record.security_policy = std::string(kSecurityPolicy);
  record.granted_operations = granted_operations();
  record.deep_link_schemes = {build::kAppId};
  // The parts in double braces are stored as they stand; nothing is filled in here.
  record.update_endpoint = endpoints().update + "/v1/{{target}}/{{arch}}/{{current_version}}";
  record.update_public_key = build::kUpdatePubkey;
  record.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  // Only the address is kept, so the asset table must outlive the record and its copies.
  record.assets = &assets;
  return record;
}

bool operation_granted(const ConfigRecord& record, std::string_view window, std::string_view name, bool local) {
  // The caller must be local and the main window, and the name must match in full:
  // "plugin:dialog|open" is found, a bare "open" is not.
  if (!local || window != record.main_window().label) return false;
  return std::find(record.granted_operations.begin(), record.granted_operations.end(), name) !=
         record.granted_operations.end();
}

std::string operation_refused(std::string_view name) {
  return "the page may not use the shell operation `" + std::string(name) + "`";
}

ConfigBuild build_on_own_thread(const std::function<ConfigRecord()>& build, std::optional<ConfigRecord>& record) {
  BuildJob job{&build, &record};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return ConfigBuild::kNoThread;
  if (pthread_attr_setstacksize(&attr, kConfigStackBytes) != 0) {
    pthread_attr_destroy(&attr);
    return ConfigBuild::kNoThread;
  }
  pthread_t thread;
  const int created = pthread_create(&thread, &attr, &run_build, &job);
  // The attributes matter only while the thread is created, so they are released here whether or
  // not that succeeded.
  pthread_attr_destroy(&attr);
  if (created != 0) return ConfigBuild::kNoThread;
  // The thread's name says what it builds; a failure to name it changes nothing.
  (void)pthread_setname_np(thread, "gen-context");
  // job lives on this stack and the new thread writes to it, so returning before the join would
  // leave that thread with dangling pointers.
  pthread_join(thread, nullptr);
  if (job.failed || !record) return ConfigBuild::kFailed;
  return ConfigBuild::kBuilt;
}

}  // namespace kelm::app
