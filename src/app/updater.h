#pragma once
// Self-update from signed release packages. The update host answers a JSON manifest at
// "/v1/{{target}}/{{arch}}/{{current_version}}" (204, or a version that is not newer, means nothing
// newer): {"version", "notes", "pub_date", "url", "signature"}, where "signature" is the minisign
// signature file of the package at "url", a gzip-compressed tar archive of the program's folder.
// The signature's trusted comment names the package's version as one word "version:X" (signed
// with `minisign -S -t "version:0.2.0 ..."`), and it must be the manifest's version, so an older
// package cannot be offered as a newer one. The package is fetched only over https (plain http
// only from this machine's own loopback address, where tests serve it), redirects keeping the
// scheme, and never beyond a size bound.
// A package is used only after its signature verifies against the configured public key; it is
// then unpacked into a private staging folder beside the program's folder, and swapped in at
// relaunch. Nothing here runs through a shell. The commands: update_standing, update_install (with
// progress on its channel) and update_relaunch.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "command/row.h"
#include "core/result.h"

namespace kelm::runtime {
class Runtime;
}

namespace kelm::app {

struct UpdaterConfig {
  // The manifest's URL template, with the {{target}}, {{arch}} and {{current_version}} placeholders.
  std::string endpoint;
  std::string public_key;       // minisign public key: the base64 line of its .pub file
  std::string current_version;  // the running version
  std::string target = "linux";
  std::string arch;  // the processor family the program was built for
  // The installed program's folder (holding the `kelm` executable) and the private folder where
  // verified packages are unpacked; both on one file system so the swap is a rename.
  std::filesystem::path install_dir;
  std::filesystem::path staging_dir;
  std::chrono::milliseconds request_limit{std::chrono::seconds(15)};
  // The largest package downloaded; one announced or growing beyond is refused. It is held in
  // memory until its signature is checked.
  std::uint64_t max_package_bytes = std::uint64_t{256} << 20;
};

// From the configuration record: the update endpoint and key, the build's version, the running
// executable's folder and the staging folder beside it.
UpdaterConfig default_updater_config();

// The update a check offered.
struct AvailableUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // the manifest's "pub_date" when it is a JSON string
  std::string url;
  std::string signature;
};

// A minisign public key (the base64 line, or the whole .pub file).
struct MinisignKey {
  std::string key_id;      // 8 bytes
  std::string public_key;  // 32 bytes, Ed25519
};
Result<MinisignKey> read_minisign_key(std::string_view text);
// Verifies a minisign signature file over data: the legacy "Ed" form (Ed25519 over the data) and
// the prehashed "ED" form (over BLAKE2b-512 of the data), then the trusted comment's signature.
// Answers the trusted comment. Every failure text names the signature.
Result<std::string> verify_minisign(std::string_view data, std::string_view signature_file,
                                    const MinisignKey& key);
// The part that needs no data: the file's form, its key and the trusted comment's signature.
// Answers the trusted comment.
Result<std::string> verify_trusted_comment(std::string_view signature_file, const MinisignKey& key);
// The version a trusted comment names in its word "version:X"; none when it names none or two.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Whether version a is newer than b: dot-separated parts compared as numbers when both are digits,
// else as text, and a missing part counts as older; a pre-release (after "-") is older than its
// release and ordered among its kind part by part, numbers before words; a build (after "+")
// orders nothing.
bool newer_version(std::string_view a, std::string_view b);

// The sentence shown for a failure text of the facility.
std::string update_error_sentence(std::string_view failure, std::string_view update_host);

// What the facility needs; fails when the configuration lacks an endpoint or a valid key.
struct Updater {
  UpdaterConfig config;
  MinisignKey key;
};
Result<Updater> build_updater(UpdaterConfig config);

// Asks the update host whether a newer version exists.
boost::asio::awaitable<Result<std::optional<AvailableUpdate>>> check_for_update(runtime::Runtime& runtime,
                                                                              Updater updater);

// Called per received chunk (its length, the total the server announced) and once after the last.
struct DownloadCallbacks {
  std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk;
  std::function<void()> on_finish;
};
// Checks that the signature names the offered version and the address is one to download from,
// downloads the package within the size bound and verifies its signature; answers the bytes.
boost::asio::awaitable<Result<std::string>> download_update(runtime::Runtime& runtime, Updater updater,
                                                            AvailableUpdate update, DownloadCallbacks callbacks);

// Unpacks verified package bytes into a fresh private folder under the staging folder and marks it
// as the one to swap in at relaunch. The installed program is not touched.
Result<void> install_update(const Updater& updater, std::string_view package, std::string_view version);

// Swaps a staged update in: the program's folder moves aside to "<folder>.previous" and the staged
// tree takes its place. Answers whether there was one.
Result<bool> apply_staged_update(const UpdaterConfig& config);

// The command line the program starts again with once an update is in place: the window and serve
// loops set their own at start. Without one (the headless driver) update_relaunch swaps the update
// in and answers that Kelm must be started again.
void set_relaunch_command(std::vector<std::string> argv);

// Asks the running loop for a restart: marks it, and ends the loop as SIGTERM does, so that the
// loop's exit steps (the single-instance claim, the server, every task) run before the new program
// takes this process's place.
void ask_relaunch();

// Called once the loop's exit steps are done. When a restart was asked, the program in
// `install_dir` takes this process's place with the relaunch command line and this never returns;
// answers the sentence to show when that failed, and nothing when no restart was asked.
std::optional<std::string> relaunch_if_asked(const std::filesystem::path& install_dir);

// One install, reporting each UpdateProgress message through `progress`; null or the sentence.
using ProgressSink = std::function<void(const command::Json& message)>;
boost::asio::awaitable<Result<void>> run_update_install(runtime::Runtime& runtime, UpdaterConfig config,
                                                        ProgressSink progress);
// Whether a newer version waits: "idle" (local-only mode) and "unreachable" with why; "current";
// "ready" with the newer version, the current one, and the notes and date (null when not given).
// Keys a state does not have are left out.
enum class UpdateState : std::uint8_t { kIdle, kUnreachable, kCurrent, kReady };
std::string_view to_string(UpdateState state);  // "idle", "unreachable", "current", "ready"
struct UpdateStanding {
  UpdateState state = UpdateState::kCurrent;
  std::string version;  // the newer version when "ready", else this one
  std::optional<std::string> why;
  std::optional<std::string> current;
  std::optional<std::optional<std::string>> notes;
  std::optional<std::optional<std::string>> date;
};
const JsonOut<UpdateStanding>& json_out(const UpdateStanding*);
boost::asio::awaitable<UpdateStanding> run_update_standing(runtime::Runtime& runtime,
                                                           UpdaterConfig config);

// What an install sends on its progress channel.
struct InstallProgressArgs {
  command::Stream<nlohmann::ordered_json> progress;
};
const JsonRecord<InstallProgressArgs>& json_shape(const InstallProgressArgs*);

boost::asio::awaitable<command::Reply<UpdateStanding>> update_standing(
    command::CommandContext& context, command::NoArgs);
boost::asio::awaitable<command::Reply<void>> update_install(command::CommandContext& context,
                                                            InstallProgressArgs args);
command::Reply<void> update_relaunch(command::CommandContext& context, command::NoArgs);

// The processor family the program was built for ("x86_64", "aarch64", ...), as update paths
// and problem reports name it.
std::string_view build_arch();

}  // namespace kelm::app
