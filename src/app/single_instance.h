#pragma once
// One running instance per user. The first launch holds a lock file and listens on a Unix-domain
// socket in the user's runtime folder; a later launch connects, hands over its arguments and
// working folder, and ends. Both sides check with SO_PEERCRED that the other end runs as the same
// user, so no other account can inject a deep link or impersonate the running instance.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kelm::app {

class App;

// What a second launch hands over: its command line (the program path first) and working folder.
struct SecondLaunch {
  std::vector<std::string> args;
  std::string working_folder;
};

// The folder for the instance socket: $XDG_RUNTIME_DIR when it is an absolute path, else
// /tmp/kelm-UID, created 0700 and refused unless it is a real folder of ours that no one else can
// enter. The arguments are the variable's value (nullptr when unset) and the folder under which
// the fallback is made.
Result<std::filesystem::path> instance_folder(const char* xdg_runtime_dir, const std::filesystem::path& tmp = "/tmp");

// Keeps this process the running instance: holds the lock, listens, and calls on_second for each
// later launch on a thread of its own. Destroying it stops listening and removes the socket.
class InstanceListener {
 public:
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  void start(std::function<void(SecondLaunch)> on_second);

  struct Impl;
  explicit InstanceListener(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Either this process becomes the running instance (listener set), or it handed `mine` over to
// the running one (listener null) and should end.
struct InstanceClaim {
  std::unique_ptr<InstanceListener> listener;
};
Result<InstanceClaim> claim_single_instance(const std::filesystem::path& folder, const SecondLaunch& mine);

// The arguments that are links of the application's scheme ("app.kelm.desktop:…"), in order.
std::vector<std::string> scheme_links(const std::vector<std::string>& args);

// The running instance's answer to a second launch: its scheme links become one deep-link event
// (a JSON array), then the window is raised. The working folder is not used.
void on_second_instance(App& app, const SecondLaunch& launch);

}  // namespace kelm::app
