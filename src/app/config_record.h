#pragma once
// The configuration record the window shell reads: the main window, the page's security policy,
// the update endpoint and key. Built once at start on a thread of its own with an 8 MiB stack.
// TODO: the allowed commands and the embedded page files arrive with the page.

#include <functional>
#include <optional>
#include <string>

#include "core/result.h"

namespace kelm::app {

struct ConfigRecord {
  std::string window_label = "main";
  std::string window_title = "Kelm";
  int window_width = 1280;
  int window_height = 860;
  std::string security_policy;
  std::string update_endpoint;
  std::string update_public_key;
};

ConfigRecord build_config_record();

inline constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;

enum class ConfigBuild : std::uint8_t { kBuilt, kFailed, kNoThread };

// Runs build on a new thread with an 8 MiB stack and waits for it. kFailed when build ended by an
// exception, kNoThread when the thread could not be created; the record is set only on kBuilt.
ConfigBuild build_on_own_thread(const std::function<ConfigRecord()>& build, std::optional<ConfigRecord>& record);

}  // namespace kelm::app
