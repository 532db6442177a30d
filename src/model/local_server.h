#pragma once
// The local model server's lifecycle: finding its program, starting it as a detached child that
// is reaped when it ends, waiting for it to answer, and one process-wide record of what is being
// done to it (starting, downloading, verifying, installing, pulling) and of the last failure,
// which the status command shows. Every operation may be called from any task; the record's mutex
// is held only for a few field updates.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <functional>

#include "core/json_writer.h"

namespace kelm::model {

struct InstallProgress {
  std::string phase;                   // starting, downloading, verifying, installing, pulling
  std::optional<std::uint64_t> done;   // bytes
  std::optional<std::uint64_t> total;  // bytes
};
const JsonOut<InstallProgress>& json_out(const InstallProgress*);

struct LocalServerSnapshot {
  std::optional<InstallProgress> work;
  std::optional<std::string> error;
};

// Told of each step of the progress as it is set, under the record's mutex, so that no step is
// missed however short it lasts; empty tells no one.
using ProgressObserver = std::function<void(const InstallProgress&)>;

// Progress := that work, told to the observer; the last error is cleared.
void set_ollama_progress(std::string phase, std::optional<std::uint64_t> done = std::nullopt,
                         std::optional<std::uint64_t> total = std::nullopt,
                         const ProgressObserver& observer = {});
// Clears progress and keeps the sentence; with kStandardError also writes "ollama: " + the
// sentence to standard error.
enum class OllamaErrorEcho : std::uint8_t { kStandardError, kQuiet };
void record_ollama_error(std::string sentence,
                         OllamaErrorEcho echo = OllamaErrorEcho::kStandardError);
void clear_ollama_progress();
// Clears progress only while its phase is "starting".
void clear_starting_progress();
// True when a start was attempted less than 60 seconds ago; otherwise now becomes the last
// attempt and the answer is false.
bool start_recently_tried();
LocalServerSnapshot ollama_state_snapshot();
// Sets progress to "starting" and answers true only when no progress was set (one check and set
// under one hold of the mutex), so that two requests never begin two installations.
bool begin_work_if_idle();
// Empties the record, as at the start of the process (tests that play several starts).
void reset_local_server_state();

// The program's data folder, where the installer keeps the server it installed. Set once by the
// setup step; empty until then (no installed copy is looked for).
void set_local_server_home(std::filesystem::path data_folder);
std::filesystem::path local_server_home();
// <data folder>/ollama, the private folder of an installed server; none without a data folder.
std::optional<std::filesystem::path> ollama_install_dir();

struct OllamaProgram {
  std::filesystem::path path;  // the `ollama` program, started with "serve"
};
// "ollama" in each folder of PATH, in order, then bin/ollama in the install folder: the first
// that is a regular file.
std::optional<OllamaProgram> find_ollama();

// Why no server can answer on this computer while `find_ollama` finds none: the program is not
// here, and what to do about it in this build (Set up installs it only where the download can be
// checked).
std::string ollama_missing_sentence();

struct StartLimits {
  std::chrono::milliseconds wait{std::chrono::seconds(30)};
  std::chrono::milliseconds poll{500};
};

// Starts the program and waits for the server at base_url to answer. None on success, otherwise
// the sentence (also recorded as the last error). The observer is told of the start.
boost::asio::awaitable<std::optional<std::string>> start_ollama_and_wait(
    OllamaProgram program, std::string base_url, StartLimits limits = {},
    ProgressObserver observer = {});

// Makes the server answer if that can be done from here: probe, then (only for a server on this
// computer) find and start it, at most once a minute. None when it answers, or took the probe's
// connection and is still thinking; otherwise why not. A server that answers wrongly is running:
// it is reported as such and never started or installed over.
boost::asio::awaitable<std::optional<std::string>> ensure_ollama_running(std::string base_url,
                                                                         StartLimits limits = {});

}  // namespace kelm::model
