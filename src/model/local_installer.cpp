/*
 * Brings a computer to the point where Ollama serves at the given address and holds the reading
 * model, skipping the steps already done. Control runs from begin_ollama_install, which claims the
 * shared work record, to the spawned install_ollama, which probes first and calls
 * download_check_unpack only when no program is found and nothing serves. Each helper below that
 * returns none on success or one sentence on failure, and the top level writes that sentence to
 * the record. The digest is built while the bytes arrive, so the order is fixed: finish the
 * download, compare, then unpack.
 */
#include "model/local_installer.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "core/crypto.h"
#include "core/text.h"
#include "model/ollama.h"
#include "model/reading_model.h"
#include "net/endpoints.h"
#include "net/http_async.h"
#include "net/http_header.h"
#include "netlog/http.h"
#include "platform/process.h"
#include "runtime/runtime.h"

namespace kelm::model {

namespace {

namespace asio = boost::asio;

// Recorded for every way the check can fail, including a list that could not be fetched or does
// not name the archive. The tests compare it word for word.
constexpr std::string_view kMismatch =
    "the downloaded archive does not match Ollama's published checksum, so Kelm deleted it";

std::string archive_file_name(std::string_view url) {
  std::string_view path = url;
  if (const auto scheme = path.find("://"); scheme != std::string_view::npos) {
    path.remove_prefix(scheme + 3);
    const auto slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  path = path.substr(0, path.find_first_of("?#"));
  const auto last = path.rfind('/');
  std::string_view name = last == std::string_view::npos ? path : path.substr(last + 1);
  if (name.empty() || name == "." || name == "..") return "ollama-download";
  return std::string(name);
}

// A private folder: created with its parents, then closed to everyone but the founder.
Result<void> make_private_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail(error.message());
  // An existing folder is no error above, so the mode is set here in either case. Only the last
  // folder is closed; parents keep the mode they were created with.
  if (::chmod(folder.c_str(), 0700) != 0) return fail(std::strerror(errno));
  return ok();
}

// For cleanup on paths that already have an outcome to report: a failed or needless removal must
// not replace it.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// A running SHA-256 over pieces of any size. hex() finalises the context, so it is called once,
// after the last add().
struct Sha256 {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free};
  Sha256() { EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr); }
  void add(std::string_view bytes) { EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest, &size);
    return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
  }
};

// The download into the archive file: none on success, else the sentence to record.
struct Download {
  // Open from an accepted response head until the closing step takes it; the destructor closes it
  // on the paths that return earlier.
  std::FILE* file = nullptr;
  // 0 means that no response head arrived, which the error sentences and the log rely on.
  int status = 0;
  std::uint64_t done = 0;
  // Stays none when the server sends no usable Content-Length; the final length check is then
  // skipped.
  std::optional<std::uint64_t> total;
  std::optional<std::string> write_error;
  Sha256 digest;
  ~Download() {
    if (file != nullptr) std::fclose(file);
  }
};

asio::awaitable<std::optional<std::string>> download_archive(runtime::Runtime& runtime,
                                                             std::string url,
                                                             std::filesystem::path archive,
                                                             std::shared_ptr<Download> download,
                                                             ProgressObserver observer) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.connect_timeout = std::chrono::seconds(15);
  request.idle_timeout = std::chrono::seconds(120);
  request.total_timeout = std::chrono::milliseconds(0);
  request.follow_redirects = true;

  // The callbacks share ownership of the state with this coroutine, which reads status,
  // write_error and the counts after the stream ends. Returning false stops the transfer.
  net::OnHttpHead on_head = [download, archive, observer](const net::HttpResponseHead& head) {
    download->status = head.status;
    if (head.status < 200 || head.status > 299) return false;
    if (auto length = net::find_header(head.headers, "content-length")) {
      const std::string digits = trim(*length);
      std::uint64_t value = 0;
      const auto [end, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // The whole header value must be digits: "123" sets the total, while "123x" stops the parse
      // early and leaves it unknown.
      if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty())
        download->total = value;
    }
    // Opened only after a 2xx status, so an error page never overwrites a file. "wb" empties
    // whatever an earlier run left under this name.
    download->file = std::fopen(archive.c_str(), "wb");
    if (download->file == nullptr) {
      download->write_error = std::strerror(errno);
      return false;
    }
    ::chmod(archive.c_str(), 0600);
    set_ollama_progress("downloading", 0, download->total, observer);
    return true;
  };
  net::OnHttpChunk on_chunk = [download, observer](std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), download->file) != bytes.size()) {
      download->write_error = std::strerror(errno);
      return false;
    }
    // Hashing follows a complete write, so the digest covers the same bytes that were handed to
    // the file, and verifying needs no second read of the archive.
    download->digest.add(bytes);
    download->done += bytes.size();
    set_ollama_progress("downloading", download->done, download->total, observer);
    return true;
  };
  const auto started = std::chrono::steady_clock::now();
  auto head =
      co_await net::http_stream_async(runtime, request, std::move(on_head), std::move(on_chunk));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  const std::optional<int> status =
      download->status == 0 ? std::nullopt : std::optional<int>(download->status);
  const bool good_status = download->status >= 200 && download->status <= 299;
  netlog::log_http_call(
      request, status, head.has_value() && good_status, elapsed,
      head ? std::nullopt : std::optional<std::string>(netlog::describe_send_error(head.error())));
  // Comes before the transport's result because a disk failure is what made the callback stop the
  // transfer, and its reason is the one worth recording.
  if (download->write_error) co_return *download->write_error;
  if (!head) {
    // The status tells the two failures apart: 0 means the server never answered, anything else
    // that the answer broke off midway.
    if (download->status == 0) co_return "could not download Ollama: " + head.error();
    co_return "the download was cut off: " + head.error();
  }
  if (!good_status)
    co_return "could not download Ollama: the server said " + netlog::status_text(head->status);
  // Takes the file out of the shared state first, so the destructor cannot close it a second time.
  // Buffered bytes may reach the disk only at the flush, so a full disk can show up here after
  // every fwrite succeeded. errno is kept before fclose can change it.
  auto close = [download]() -> std::optional<std::string> {
    std::FILE* file = std::exchange(download->file, nullptr);
    if (file == nullptr) return std::nullopt;
    const bool flushed = std::fflush(file) == 0;
    const int error = errno;
    std::fclose(file);
    if (!flushed) return std::string(std::strerror(error));
    return std::nullopt;
  };
  const std::optional<std::string> closed = co_await runtime.on_blocking_pool(std::move(close));
  if (closed) co_return closed;
  // Catches a stream that ended without an error but short: a declared 1000 bytes with 900
  // received fails here, before any checksum is fetched.
  if (download->total && *download->total != download->done) co_return "the download ended early";
  co_return std::nullopt;
}

// True only when the published list names the archive with the digest of what arrived.
asio::awaitable<bool> matches_published_checksum(std::string checksums_url, std::string file_name,
                                                 std::string digest) {
  net::HttpRequest request;
  request.url = std::move(checksums_url);
  request.connect_timeout = std::chrono::seconds(15);
  request.total_timeout = std::chrono::seconds(60);
  request.follow_redirects = true;
  auto reply = co_await netlog::send_logged(std::move(request));
  // An unreachable list or a status outside 2xx counts as no match, so the caller deletes the
  // archive rather than using it unchecked.
  if (!reply || reply->status < 200 || reply->status > 299) co_return false;
  const std::optional<std::string> published = published_sha256(reply->body, file_name);
  // The comparison is exact, and published_sha256 returns lowercase digits. A list without the
  // file gives none, which is false too.
  co_return published&&* published == digest;
}

// Walks PATH in order and takes the first executable "tar". Empty entries are skipped, so
// "/a::/usr/bin" tries /a and then /usr/bin. The fixed path at the end serves a process whose PATH
// is unset or lacks that folder.
std::optional<std::filesystem::path> find_tar() {
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    for (;;) {
      const auto colon = rest.find(':');
      const std::string_view folder = rest.substr(0, colon);
      if (!folder.empty() && platform::is_executable_file(std::filesystem::path(folder) / "tar")) {
        return std::filesystem::path(folder) / "tar";
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (platform::is_executable_file("/usr/bin/tar")) return std::filesystem::path("/usr/bin/tar");
  return std::nullopt;
}

// Unpacks the checked archive into a fresh folder beside the install folder and swaps it in, so a
// failed unpack never leaves half a server where find_ollama looks.
asio::awaitable<std::optional<std::string>> unpack_archive(std::filesystem::path archive,
                                                           std::filesystem::path install_dir) {
  // For an install folder /d/ollama this is /d/ollama.unpacking: the same parent, so the swap
  // below is a rename and not a copy. Leftovers of an interrupted run are cleared first, or their
  // files would mix with the new ones.
  const std::filesystem::path staging = install_dir.string() + ".unpacking";
  remove_quietly(staging);
  if (auto made = make_private_folder(staging); !made) co_return made.error();
  const auto tar = find_tar();
  if (!tar) co_return std::string("tar is not installed, so Kelm cannot unpack Ollama");
  platform::ProcessCall call;
  call.program = *tar;
  // GNU tar skips members that climb out with ".." and strips leading "/"; the archive has been
  // checked against the vendor's list before it gets here.
  call.args = {"-x", "-z", "-f", archive.string(), "-C", staging.string(), "--no-same-owner"};
  call.deadline = std::chrono::minutes(10);
  auto run = co_await platform::run_process_async(std::move(call));
  if (!run) {
    remove_quietly(staging);
    co_return run.error();
  }
  if (run->timed_out || run->exit_code != 0) {
    remove_quietly(staging);
    // The tool's error output may hold any bytes, so it is made valid UTF-8 before it becomes part
    // of a recorded sentence.
    co_return tar->string() + " failed: " + trim(make_valid_utf8(run->err));
  }
  struct stat info {};
  const std::filesystem::path program = staging / "bin" / "ollama";
  // The layout is checked while the files are still in staging: an archive without a regular file
  // at bin/ollama leaves the install folder untouched.
  if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    remove_quietly(staging);
    co_return std::string("the downloaded archive holds no Ollama program");
  }
  // A folder cannot be renamed onto one that has contents, so the old install goes first, and only
  // once the new one is complete.
  remove_quietly(install_dir);
  std::error_code error;
  std::filesystem::rename(staging, install_dir, error);
  if (error) {
    remove_quietly(staging);
    co_return error.message();
  }
  co_return std::nullopt;
}

// Steps up to a server program on disk: none when it is there, else the sentence to record.
asio::awaitable<std::optional<std::string>> download_check_unpack(runtime::Runtime& runtime,
                                                                  InstallerConfig config) {
  const std::filesystem::path downloads = config.data_folder / "ollama-download";
  const std::filesystem::path install_dir = config.data_folder / "ollama";
  auto prepare = [downloads] { return make_private_folder(downloads); };
  auto made = co_await runtime.on_blocking_pool(std::move(prepare));
  if (!made) co_return made.error();

  set_ollama_progress("downloading", 0, std::nullopt, config.observer);
  const std::string file_name = archive_file_name(config.archive_url);
  const std::filesystem::path archive = downloads / file_name;
  auto download = std::make_shared<Download>();
  std::optional<std::string> failed =
      co_await download_archive(runtime, config.archive_url, archive, download, config.observer);
  // A failed download leaves what arrived; the next run replaces it, and it is never unpacked.
  if (failed) co_return failed;

  set_ollama_progress("verifying", std::nullopt, std::nullopt, config.observer);
  const bool matches =
      co_await matches_published_checksum(config.checksums_url, file_name, download->digest.hex());
  if (!matches) {
    // Removed at once, so that bytes which failed the check do not stay on disk.
    remove_quietly(archive);
    co_return std::string(kMismatch);
  }
  set_ollama_progress("installing", std::nullopt, std::nullopt, config.observer);
  failed = co_await unpack_archive(archive, install_dir);
  // The archive is of no further use whether or not the unpacking worked; the outcome is returned
  // after the cleanup.
  remove_quietly(archive);
  co_return failed;
}

}  // namespace

// Filled in the field order of InstallerConfig; the observer is left empty for callers to set.
InstallerConfig installer_config() {
  return {net::endpoints().ollama_archive, net::endpoints().ollama_checksums, local_server_home(),
          {}};
}

std::optional<std::string> installer_refusal(const InstallerConfig& config) {
  // Trimmed, so an address of blanks counts as missing. A missing address is reported before a
  // missing data folder.
  if (trim(config.checksums_url).empty() || trim(config.archive_url).empty()) {
    return "This build of Kelm has no published checksum to check a downloaded Ollama against, so "
           "it "
           "does not install it. Install Ollama yourself from ollama.com; Kelm starts it from then "
           "on.";
  }
  if (config.data_folder.empty()) return "no data folder to download into";
  return std::nullopt;
}

// Reads the list line by line and returns the digest, in lowercase, of the first line whose name
// equals file_name exactly. Malformed lines are skipped rather than ending the search.
std::optional<std::string> published_sha256(std::string_view list, std::string_view file_name) {
  while (!list.empty()) {
    const auto end = list.find('\n');
    // Trimming also drops the "\r" of a CRLF list, which would otherwise stay on the name and
    // defeat the comparison.
    std::string line = trim(list.substr(0, end));
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    // 66 is 64 digits, one separator and at least one character of a name; it also keeps the index
    // 64 below in range.
    if (line.size() < 66) continue;
    const std::string digest = ascii_lower(line.substr(0, 64));
    if (digest.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    // Requires the digest to end after 64 digits, so the longer digest of another algorithm is not
    // cut down and accepted.
    if (line[64] != ' ' && line[64] != '\t') continue;
    std::string_view name = std::string_view(line).substr(65);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    // The two prefixes come off in this order, so "*./a.tgz" is read as "a.tgz".
    if (name.starts_with('*')) name.remove_prefix(1);
    if (name.starts_with("./")) name.remove_prefix(2);
    if (name == file_name) return digest;
  }
  return std::nullopt;
}

// Decides from two facts, a program on disk and a server at the address. Neither: download, then
// start. Program only: start. Server, with or without a program: go straight to the model. The
// failures it detects itself are recorded before it returns.
asio::awaitable<void> install_ollama(std::string base_url, InstallerConfig config,
                                     StartLimits limits) {
  runtime::Runtime* runtime = runtime::Runtime::current();
  if (runtime == nullptr) {
    record_ollama_error("background task failed");
    co_return;
  }
  std::optional<OllamaProgram> program = find_ollama();
  // Whatever serves at the address is there, however well it answers: it is never installed
  // over or started a second time.
  const auto serving = [](const ServerProbe& probe) {
    return probe.state != ServerProbe::State::kNotListening;
  };
  ServerProbe probe = co_await inspect_ollama(base_url);
  bool answers = serving(probe);
  if (!program && !answers) {
    if (auto refused = installer_refusal(config)) {
      record_ollama_error(*refused);
      co_return;
    }
    const std::optional<std::string> failed = co_await download_check_unpack(*runtime, config);
    if (failed) {
      record_ollama_error(*failed);
      co_return;
    }
    // Both facts are looked up again, since the unpacking has just changed the first and a server
    // may have appeared during a long download.
    program = find_ollama();
    probe = co_await inspect_ollama(base_url);
    answers = serving(probe);
  }
  if (!answers) {
    if (!program) {
      record_ollama_error(
          "Ollama was installed but Kelm cannot find it. Start it once with `ollama serve`.");
      co_return;
    }
    // No start throttle here: the founder asked for this start.
    const std::optional<std::string> not_started =
        co_await start_ollama_and_wait(*program, base_url, limits, config.observer);
    if (not_started) co_return;
  }
  co_await ensure_local_model(base_url, config.observer);
  clear_starting_progress();
}

void begin_ollama_install(std::string base_url, InstallerConfig config) {
  // The work is claimed before the task is spawned, so a second request arriving before the task
  // first runs already finds it under way.
  if (!begin_work_if_idle()) return;
  runtime::Runtime* runtime = runtime::Runtime::current();
  if (runtime == nullptr) {
    record_ollama_error("background task failed");
    return;
  }
  runtime->spawn("install_ollama", install_ollama(std::move(base_url), std::move(config)));
}

}  // namespace kelm::model
