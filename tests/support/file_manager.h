#pragma once
// A desktop file manager for tests, on this process's private session bus (the Secret Service
// fixture's): it answers org.freedesktop.FileManager1 as the desktops' file managers do and
// records the items each ShowItems call asked it to show, without showing anything.

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace kelm::support {

class FileManagerService {
 public:
  // Starts the private bus first when this process has none yet (ensure_secret_service).
  static Result<std::unique_ptr<FileManagerService>> start();
  ~FileManagerService();
  FileManagerService(const FileManagerService&) = delete;
  FileManagerService& operator=(const FileManagerService&) = delete;

  // The URIs of every ShowItems call so far, one list a call, in arrival order.
  std::vector<std::vector<std::string>> shown() const;

  struct State;

 private:
  FileManagerService() = default;
  std::shared_ptr<State> state_;
};

}  // namespace kelm::support
