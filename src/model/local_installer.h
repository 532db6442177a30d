#pragma once
// Installs the local model server on request: downloads the vendor's Linux archive, checks it
// against the vendor's published SHA-256 list before anything of it is used, unpacks it (with
// `tar`, by argument vector) into a private folder under the data folder, starts the server and
// pulls the reading model. The run is one background task that reports through the local
// server's record (local_server.h); a download that does not match is deleted, never run.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "model/local_server.h"

namespace kelm::model {

struct InstallerConfig {
  std::string archive_url;    // the archive, http(s)
  std::string checksums_url;  // its published SHA-256 list; empty: this build installs nothing
  std::filesystem::path data_folder;
  ProgressObserver observer;  // told of every step of the installation and the pull after it
};

// The build's addresses (or a test's loopback redirects) and the data folder of the setup step.
InstallerConfig installer_config();

// What the reading passes say of a server that is not installed, in a build that cannot install it.
inline constexpr std::string_view kNotInstalledHere =
    "Ollama is not installed on this computer, and this build of Kelm cannot install it. Install "
    "it from ollama.com; Kelm starts it from then on.";

// Why this build cannot install: no checksum list to check a download against, or no data folder.
std::optional<std::string> installer_refusal(const InstallerConfig& config);

// The digest the list gives for the file name: lines of 64 hex digits, white space, and the name
// (optionally after "*" or "./"). None when the list does not name the file.
std::optional<std::string> published_sha256(std::string_view list, std::string_view file_name);

// The whole run: download, check, unpack, start, pull. Its outcome is what it leaves in the local
// server's record; progress that is still "starting" at its end is cleared.
boost::asio::awaitable<void> install_ollama(std::string base_url, InstallerConfig config,
                                            StartLimits limits = {});

// Begins install_ollama as a task of its own unless some work is already under way (a second
// request then begins nothing).
void begin_ollama_install(std::string base_url, InstallerConfig config);

}  // namespace kelm::model
