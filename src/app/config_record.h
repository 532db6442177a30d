#pragma once
// The configuration record the window shell reads at start: the product's identity, the one
// window "main", the page's security policy, the shell operations the page may use, the deep-link
// and self-update settings, and the embedded page files. Constant data, built once on a thread of
// its own with an 8 MiB stack, then read-only and shared by the shell.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.h"

namespace kelm::app {

struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::string title = "Kelm";
  int width = 1140;
  int height = 860;
  int min_width = 720;
  int min_height = 620;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool transparent = false;
  std::array<std::uint8_t, 4> background = {36, 24, 55, 255};  // #241837, the page's dusk ground
  bool drag_drop = true;
  bool incognito = false;  // the page's local storage persists between runs
  bool use_https_scheme = false;
  bool zoom_hotkeys = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
};

struct ConfigRecord {
  std::string product_name = "Kelm";
  std::string version;
  std::string identifier;  // also the deep-link scheme and the keyring's service name
  std::string description = "Kelm desktop";
  std::string publisher;
  std::vector<std::uint8_t> window_icon;  // 16 x 16 RGBA, row by row

  std::vector<WindowConfig> windows;  // exactly one, "main"

  std::string security_policy;
  bool extend_html_policy = true;  // the shell adds the script hashes and nonces of served HTML
  bool freeze_prototype = false;
  bool asset_protocol = false;

  // The shell operations the page may call ("plugin:event|listen"), for the window "main" and
  // local content only.
  std::vector<std::string> granted_operations;

  std::vector<std::string> deep_link_schemes;
  std::string update_endpoint;    // with the {{target}}, {{arch}} and {{current_version}} placeholders
  std::string update_public_key;  // minisign public key, base64

  std::vector<std::string> bundle_icons;
  std::string dev_url = "http://localhost:1420/";
  std::string page_dist = "../dist";

  const AssetTable* assets = nullptr;

  const WindowConfig& main_window() const { return windows.front(); }
};

// The record, carrying the table. Only assembles fixed values and build settings.
ConfigRecord app_context(const AssetTable& assets);

// Whether the page in `window` may call the shell operation `name`; `local` says the caller is
// the page served from the asset table.
bool operation_granted(const ConfigRecord& record, std::string_view window, std::string_view name, bool local);

// The refusal of a shell operation outside the granted list.
std::string operation_refused(std::string_view name);

inline constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;

enum class ConfigBuild : std::uint8_t { kBuilt, kFailed, kNoThread };

// Runs build on a new thread with an 8 MiB stack and waits for it. kFailed when build ended by an
// exception, kNoThread when the thread could not be created; the record is set only on kBuilt.
ConfigBuild build_on_own_thread(const std::function<ConfigRecord()>& build, std::optional<ConfigRecord>& record);

}  // namespace kelm::app
