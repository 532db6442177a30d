/*
 * Finds, downloads, verifies, stages and applies new versions of the program. run_update_install
 * asks the update host for a manifest, takes the package into memory, checks its minisign
 * signature and unpacks it into a staging folder beside the installed one. The installed folder
 * changes only when update_relaunch calls apply_staged_update, which swaps folders by rename;
 * ask_relaunch then sets a flag and sends SIGTERM, and relaunch_if_asked replaces the process with
 * the new program. That last step needs an argument vector stored earlier through
 * set_relaunch_command. run_update_standing goes no further than the manifest.
 */
#include "app/updater.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "app/app.h"
#include "app/endpoints.h"
#include "cloud/endpoints.h"
#include "core/build_settings.h"
#include "core/crypto.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "net/endpoints.h"
#include "net/http_async.h"
#include "netlog/http.h"
#include "runtime/runtime.h"

// Handed to posix_spawn, so tar runs with this process's environment.
extern char** environ;

namespace kelm::app {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The file a package must hold at the top of its tree, and the one executed at the restart.
constexpr std::string_view kProgramName = "kelm";
// Sits in the staging folder and names the one stage that is complete. A stage without a marker
// pointing at it is never applied.
constexpr std::string_view kStagedMarker = "staged.json";
// install_update sweeps away old folders by this prefix and apply_staged_update accepts no other
// name, so the two must keep using the same one.
constexpr std::string_view kStagePrefix = "stage-";

// One path segment, every byte outside the unreserved set escaped ("." and ".." included).
std::string path_segment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '~' || (c == '.' && text != "." && text != "..");
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      // "1.0+b" becomes "1.0%2Bb", and ".." becomes "%2E%2E", so a value cannot climb to another
      // path on the host.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The search resumes behind each inserted value, so a value that contains its own placeholder does
// not loop for ever. Later pairs do scan the values put in earlier; the caller escapes braces with
// path_segment, so none of them can look like a placeholder.
std::string expand_template(std::string text, std::initializer_list<std::pair<std::string_view, std::string>> values) {
  for (const auto& [placeholder, value] : values) {
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

// 404 reads "404 Not Found" when a reason phrase is known, and plain "404" otherwise.
std::string status_text(int status) {
  auto reason = net::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// The client's sentence for a request that hit a time limit says so in words the founder's
// sentence recognises.
Error request_failure(const Error& failure) {
  return net::is_timeout_error(failure) ? in_context("timed out: ", failure) : failure;
}

// The update host's answer. Nothing in it is signed except through the signature field, so
// download_update compares the version here with the signed one.
struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  // Kept as raw JSON, so its type matters only in check_for_update, which takes a string and
  // ignores anything else.
  nlohmann::json pub_date;
  std::string url;
  std::string signature;
};
const JsonRecord<Manifest>& json_shape(const Manifest*) {
  static const auto shape = JsonRecord<Manifest>("struct Manifest")
                                .field("version", &Manifest::version)
                                .field("notes", &Manifest::notes)
                                .field("pub_date", &Manifest::pub_date, {.defaulted = true})
                                .field("url", &Manifest::url)
                                .field("signature", &Manifest::signature);
  return shape;
}

// What install_update leaves for apply_staged_update, possibly in a later run of the program. The
// folder is a bare name inside the staging folder, not a path.
struct StagedMarker {
  std::string version;
  std::string folder;
};
const JsonRecord<StagedMarker>& json_shape(const StagedMarker*) {
  static const auto shape = JsonRecord<StagedMarker>("struct StagedMarker")
                                .field("version", &StagedMarker::version)
                                .field("folder", &StagedMarker::folder);
  return shape;
}

bool sodium_ready() {
  // sodium_init answers 0 the first time, 1 when it has already run and -1 on failure. The static
  // keeps the first answer, so a failed start is not tried again.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The base64 line of a minisign file: the first line that is not a comment.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in{std::string(text)};
  while (std::getline(in, line)) {
    // Files with CRLF line ends give the same lines as those with LF. Empty lines are kept,
    // because read_signature_file finds its parts by position.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// A private folder: created 0700, or an existing real folder of ours set to 0700.
Result<void> private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("cannot create the staging folder {}: {}", folder.string(),
                            os_error_text(errno)));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return fail(fmt::format("cannot read the staging folder {}: {}", folder.string(),
                            os_error_text(errno)));
  }
  // lstat does not follow a link, so a link fails here even when it points to a folder of ours.
  // The test has to come before chmod, which would follow it.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return fail(fmt::format("the staging folder {} is not a private folder of this user", folder.string()));
  }
  if (::chmod(folder.c_str(), 0700) != 0) {
    return fail(fmt::format("cannot protect the staging folder {}: {}", folder.string(),
                            os_error_text(errno)));
  }
  return ok();
}

// O_EXCL makes an existing file an error, so a caller that may meet a leftover removes it first,
// as install_update does with the temporary marker.
Result<void> write_private_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("cannot write {}: {}", path.string(), os_error_text(errno)));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved because close may overwrite errno before the message is made.
      const int error = errno;
      ::close(fd);
      return fail(fmt::format("cannot write {}: {}", path.string(), os_error_text(error)));
    }
    written += static_cast<std::size_t>(n);
  }
  // Success is reported only once the bytes are on disk, so the marker that install_update renames
  // into place afterwards has its full content.
  if (::fsync(fd) != 0 || ::close(fd) != 0)
    return fail(fmt::format("cannot write {}: {}", path.string(), os_error_text(errno)));
  return ok();
}

// Fixed paths are used so that PATH has no say in which tar runs. With neither present the first
// is still returned, and posix_spawn then reports the error.
std::string tar_program() {
  for (const char* candidate : {"/usr/bin/tar", "/bin/tar"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "/usr/bin/tar";
}

// Unpacks the archive with the system's tar, started by argument vector; its error output becomes
// the failure text.
Result<void> unpack(const fs::path& archive, const fs::path& into) {
  const std::string program = tar_program();
  // The two --no-same options stop tar from restoring the owner recorded in the archive and make
  // the recorded modes subject to the umask, also when run as root.
  std::vector<std::string> args = {program, "--extract", "--gzip", "--no-same-owner", "--no-same-permissions",
                                   "--file", archive.string(), "--directory", into.string()};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until the spawn is done.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  // With O_CLOEXEC, another child started meanwhile does not inherit the write end across exec,
  // which would keep the read loop below from seeing the end. The copy made by dup2 on standard
  // error does not carry the flag, so tar keeps that one.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return fail("cannot unpack the update: " + os_error_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // posix_spawn returns its error number and need not set errno, so the text is made from the
  // return value.
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return fail("cannot unpack the update: " + os_error_text(spawned));
  }
  std::string errors;
  char buffer[4096];
  // The parent's own write end is closed by now, so read returns 0 once tar has closed its
  // standard error.
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on after enough text is kept, since a full pipe would block tar. With 4095
    // bytes held one more full buffer is still added, so at most 8191 are kept.
    if (errors.size() < 4096) errors.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // Reaps the child, which would otherwise stay a zombie; a signal arriving meanwhile only repeats
  // the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tar ended by a signal has no exit status, so it is caught by the first test.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string said = trim(make_valid_utf8(errors));
    return fail("the update package could not be unpacked" + (said.empty() ? std::string() : ": " + said));
  }
  return ok();
}

// The package is code that will run: it comes over https only. Plain http is taken only from
// this machine's own loopback address, where the tests' update host stands.
Result<void> check_package_address(std::string_view url) {
  const std::string lower = ascii_lower(url);
  if (lower.starts_with("https://")) return ok();
  if (lower.starts_with("http://")) {
    // The whole host is compared, not the start of the address, so a name such as
    // localhost.example.com does not count as this machine.
    const std::string host = net::url_host(url);
    if (host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1") return ok();
  }
  return fail("The update host named a package address that is not https, so nothing was downloaded. Nothing was "
              "installed.");
}

// Uses lstat, so a link named like the program does not count as the program.
bool regular_file(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Guards relaunch_command, which is set, tested and copied in separate functions.
std::mutex& relaunch_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Empty until set_relaunch_command is called; an empty vector is treated the same way by the
// functions that read it.
std::optional<std::vector<std::string>>& relaunch_command() {
  static std::optional<std::vector<std::string>> command;
  return command;
}
// Process-wide because the loop that acts on it is the process's own: there is one per process,
// and the restart replaces the process.
std::atomic<bool>& relaunch_wanted() {
  static std::atomic<bool> wanted{false};
  return wanted;
}

}  // namespace

UpdaterConfig default_updater_config() {
  UpdaterConfig config;
  // The same values the configuration record carries for the shell.
  config.endpoint = endpoints().update + "/v1/{{target}}/{{arch}}/{{current_version}}";
  config.public_key = build::kUpdatePubkey;
  config.current_version = build::kVersion;
  config.arch = std::string(build_arch());
  std::error_code error;
  // The link names the file of the running program, so the install folder is the one it was
  // started from, whatever the working folder. If the link cannot be read, the working folder is
  // taken.
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  config.install_dir = error ? fs::current_path(error) : exe.parent_path();
  // A sibling of the install folder, because apply_staged_update moves the tree with rename, which
  // cannot cross file systems. For /opt/kelm this gives /opt/.kelm.update.
  config.staging_dir =
      config.install_dir.parent_path() / ("." + config.install_dir.filename().string() + ".update");
  return config;
}

// Takes the whole public key file or just its base64 line: blank lines and the untrusted comment
// are skipped, and the first line left is decoded.
Result<MinisignKey> read_minisign_key(std::string_view text) {
  std::string line;
  for (const auto& candidate : lines_of(text)) {
    if (!trim(candidate).empty() && !candidate.starts_with("untrusted comment:")) {
      line = trim(candidate);
      break;
    }
  }
  auto bytes = base64_decode(line);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key, which is how
  // the return below cuts them.
  if (!bytes || bytes->size() != 42 || bytes->substr(0, 2) != "Ed") {
    return fail("the update public key is not a minisign public key");
  }
  return MinisignKey{bytes->substr(2, 8), bytes->substr(10, 32)};
}

namespace {

// A signature file's lines, checked for minisign's form and this key; the signature proper is the
// 74 decoded bytes of its second line.
struct SignatureFile {
  std::vector<std::string> lines;
  // 2 bytes of algorithm, 8 of key id and 64 of Ed25519 signature, so both verifiers take the last
  // part from offset 10.
  std::string signature;
};

Result<SignatureFile> read_signature_file(std::string_view signature_file, const MinisignKey& key) {
  SignatureFile file{lines_of(signature_file), {}};
  const auto& lines = file.lines;
  // Four lines are needed: the untrusted comment, the signature, the trusted comment and the
  // signature over that comment. Further lines are ignored.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: ")) {
    return fail("the update's minisign signature is not in minisign's format");
  }
  auto signature = base64_decode(trim(lines[1]));
  if (!signature || signature->size() != 74) return fail("the update's minisign signature is not in minisign's format");
  const std::string algorithm = signature->substr(0, 2);
  // "Ed" signs the data itself and "ED" its BLAKE2b digest; verify_minisign chooses between them
  // by these two bytes.
  if (algorithm != "Ed" && algorithm != "ED") return fail("the update's minisign signature uses an unknown algorithm");
  // Comparing the key id first gives a signature from another key its own message, where the check
  // itself could only say that it does not verify.
  if (signature->substr(2, 8) != key.key_id) return fail("the update's signature was made with another key");
  file.signature = std::move(*signature);
  return file;
}

}  // namespace

// Needs no package, so download_update can learn which version was signed before it fetches
// anything. On success it returns the comment without its prefix.
Result<std::string> verify_trusted_comment(std::string_view signature_file, const MinisignKey& key) {
  if (!sodium_ready()) return fail("the signature cannot be checked: the signature library did not start");
  KELM_TRY(SignatureFile file, read_signature_file(signature_file, key));
  const auto* public_key = reinterpret_cast<const unsigned char*>(key.public_key.data());
  // The trusted comment is signed together with the signature itself.
  auto global = base64_decode(trim(file.lines[3]));
  if (!global || global->size() != crypto_sign_BYTES) {
    return fail("the update's minisign signature is not in minisign's format");
  }
  std::string comment = file.lines[2].substr(std::string_view("trusted comment: ").size());
  // The signed text is the 64 signature bytes followed by the comment. This ties the comment to
  // one package signature: moved to another signature file, it no longer verifies.
  const std::string signed_comment = file.signature.substr(10, 64) + comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  public_key) != 0) {
    return fail("the trusted comment of the update's signature does not verify (minisign)");
  }
  return comment;
}

// Succeeds only when both the data and the trusted comment verify under the key, and returns that
// comment.
Result<std::string> verify_minisign(std::string_view data, std::string_view signature_file,
                                    const MinisignKey& key) {
  if (!sodium_ready()) return fail("the signature cannot be checked: the signature library did not start");
  KELM_TRY(SignatureFile file, read_signature_file(signature_file, key));
  const auto* sig = reinterpret_cast<const unsigned char*>(file.signature.data() + 10);
  const auto* public_key = reinterpret_cast<const unsigned char*>(key.public_key.data());
  // Starts as a failure, so only a check that ran and answered 0 lets the data through.
  int verified = -1;
  if (file.signature.starts_with("ED")) {
    // The unkeyed 64-byte BLAKE2b digest of the whole data stands in for the data when the
    // signature is of the "ED" kind.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    verified = crypto_sign_verify_detached(sig, digest, sizeof digest, public_key);
  } else {
    verified = crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                           public_key);
  }
  if (verified != 0) return fail("the update's signature does not verify (minisign)");
  return verify_trusted_comment(signature_file, key);
}

// Reads the comment as words split by spaces and tabs: "timestamp:1 version:0.2.0" gives "0.2.0".
// The answer means something only for a comment that verify_trusted_comment has returned.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kWord = "version:";
  std::optional<std::string> found;
  std::size_t at = 0;
  while (at < trusted_comment.size()) {
    const std::size_t start = trusted_comment.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    std::size_t end = trusted_comment.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = trusted_comment.size();
    const std::string_view word = trusted_comment.substr(start, end - start);
    if (word.starts_with(kWord)) {
      if (found) return std::nullopt;  // two versions name none for sure
      found = std::string(word.substr(kWord.size()));
    }
    at = end;
  }
  // A bare "version:" names nothing and counts as missing, so download_update refuses it.
  if (found && found->empty()) return std::nullopt;
  return found;
}

namespace {

// Dot-separated parts; a part of digits only counts as its number.
std::vector<std::string_view> dotted_parts(std::string_view text) {
  // "1.2.0" gives three parts, "1." gives "1" and an empty one, and an empty text gives one empty
  // part. The parts are views, so the text must outlive them.
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t dot = text.find('.', at);
    parts.push_back(
        text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) return parts;
    at = dot + 1;
  }
}

bool numeric_part(std::string_view part) {
  // At most 18 digits, whose largest value fits in a long long, so the std::stoll calls in
  // compare_part cannot throw. A longer run of digits is compared as a word.
  return !part.empty() && part.size() < 19 &&
         part.find_first_not_of("0123456789") == std::string_view::npos;
}

// -1, 0 or 1 as part a is before, the same as or after part b: numbers by value, and a number
// before a word, as a pre-release's identifiers are ordered.
int compare_part(std::string_view a, std::string_view b) {
  const bool x = numeric_part(a);
  const bool y = numeric_part(b);
  // By value 10 comes after 9, though as text it would come before; "01" and "1" are equal.
  if (x && y) {
    const long long u = std::stoll(std::string(a));
    const long long v = std::stoll(std::string(b));
    return u < v ? -1 : u > v ? 1 : 0;
  }
  // Exactly one of the two is a number here, and that one comes first.
  if (x != y) return x ? -1 : 1;
  // Words go by their bytes, so "rc10" comes before "rc2".
  return a < b ? -1 : a > b ? 1 : 0;
}

// The parts in order, the first difference deciding; when one list runs out first, it is before.
int compare_parts(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (const int order = compare_part(a[i], b[i]); order != 0) return order;
  }
  // With all shared parts equal, "1.2" comes before "1.2.0".
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace

// True only when a is strictly later than b, so an offer of the version already running is no
// update.
bool newer_version(std::string_view a, std::string_view b) {
  // The release and the pre-release after its "-"; what follows a "+" names a build and orders
  // nothing.
  const auto split = [](std::string_view v) {
    // The build part is cut off before the dash is looked for, so "1.0+a-b" has no pre-release.
    // "0.2.0-rc1+5" splits into "0.2.0" and "rc1".
    v = v.substr(0, v.find('+'));
    const std::size_t dash = v.find('-');
    return std::pair{v.substr(0, dash), dash == std::string_view::npos
                                            ? std::optional<std::string_view>()
                                            : std::optional(v.substr(dash + 1))};
  };
  const auto [release_a, pre_a] = split(a);
  const auto [release_b, pre_b] = split(b);
  // The pre-release counts only between equal releases: 0.2.0-rc1 is newer than 0.1.0.
  if (const int order = compare_parts(dotted_parts(release_a), dotted_parts(release_b));
      order != 0) {
    return order > 0;
  }
  // A pre-release comes before its release: 0.1.0-rc1 is older than 0.1.0.
  if (!pre_a || !pre_b) return !pre_a && pre_b;
  // Both are pre-releases of the same release. For rc.10 against rc.2 the first parts are equal
  // and 10 against 2 decides, so rc.10 is newer.
  return compare_parts(dotted_parts(*pre_a), dotted_parts(*pre_b)) > 0;
}

// Sorts a failure by the words in its text, so the wording of messages elsewhere decides which
// sentence the founder sees. Changing a failure text can move it to another group; the original
// text is kept in brackets.
std::string update_error_sentence(std::string_view failure, std::string_view update_host) {
  const std::string lower = ascii_lower(failure);
  auto has = [&lower](std::initializer_list<std::string_view> words) {
    for (auto word : words) {
      if (lower.find(word) != std::string::npos) return true;
    }
    return false;
  };
  // The first group that matches wins. Signature words are tested first, so a verification failure
  // that also mentions a connection or a permission is still told as a signature failure.
  if (has({"signature", "minisign", "verif"})) {
    return fmt::format("The download did not carry Kelm's signature, so it was discarded. Nothing was installed. ({})",
                       failure);
  }
  if (has({"permission", "read-only", "denied"})) {
    // The platform's own words: on Linux the program lives in a folder the founder installed it to.
    return fmt::format(
        "Kelm could not replace itself on disk. If you are running it from a read-only location, move its "
        "folder somewhere you can write to first. ({})",
        failure);
  }
  // request_failure puts "timed out: " in front of a time limit error so that it is found here.
  if (has({"timed out", "timeout", "dns", "connect"})) {
    return fmt::format("Could not reach {}. ({})", update_host, failure);
  }
  return std::string(failure);
}

// Checks the configuration before any request is made, so a build without an endpoint or a
// readable key fails here and not after a download.
Result<Updater> build_updater(UpdaterConfig config) {
  if (trim(config.endpoint).empty()) return fail("no update endpoint is configured");
  if (trim(config.public_key).empty()) return fail("no update public key is configured");
  KELM_TRY(MinisignKey key, read_minisign_key(config.public_key));
  return Updater{std::move(config), std::move(key)};
}

// An empty optional means there is nothing newer, while an error means the question got no usable
// answer. The updater is taken by value, so the coroutine's frame owns it across suspensions; the
// runtime is only referred to and must outlive the call.
asio::awaitable<Result<std::optional<AvailableUpdate>>> check_for_update(runtime::Runtime& runtime,
                                                                       Updater updater) {
  const UpdaterConfig& config = updater.config;
  net::HttpRequest request;
  // The values are escaped as path segments, so none can add a slash or a query to the address.
  request.url = expand_template(config.endpoint, {{"{{target}}", path_segment(config.target)},
                                                  {"{{arch}}", path_segment(config.arch)},
                                                  {"{{current_version}}", path_segment(config.current_version)}});
  request.connect_timeout = config.request_limit;
  request.total_timeout = config.request_limit;
  auto response = co_await net::http_send_async(runtime, std::move(request));
  if (!response) co_return fail(request_failure(response.error()));
  // 204 is the host's way of saying there is no update. It has no manifest, so it is answered
  // before the body is parsed.
  if (response->status == 204) co_return std::optional<AvailableUpdate>();
  if (response->status < 200 || response->status > 299) {
    co_return fail("the update host answered " + status_text(response->status));
  }
  auto manifest = read_json_text<Manifest>(response->body);
  if (!manifest)
    co_return fail(netlog::unreadable_answer("The update server", "manifest: " + manifest.error()));
  // The host's word is not enough: an offer of the same or an older version is treated as no
  // update, which rules out a downgrade.
  if (!newer_version(manifest->version, config.current_version)) co_return std::optional<AvailableUpdate>();
  AvailableUpdate update;
  update.version = manifest->version;
  // Blank notes are left out, so whoever shows them can test for presence alone.
  if (manifest->notes && !trim(*manifest->notes).empty()) update.notes = manifest->notes;
  if (manifest->pub_date.is_string()) update.date = manifest->pub_date.get<std::string>();
  update.url = manifest->url;
  update.signature = manifest->signature;
  co_return std::optional<AvailableUpdate>(std::move(update));
}

// Returns the package only after its signature has verified over every byte. The cheap refusals,
// which are the signed version and the address, come before the request.
asio::awaitable<Result<std::string>> download_update(runtime::Runtime& runtime, Updater updater,
                                                     AvailableUpdate update, DownloadCallbacks callbacks) {
  // Whoever answers the manifest chooses the version it names; only the signed text ties a
  // version to the package, so a genuinely signed older package is refused before any download.
  KELM_CO_TRY(std::string comment, verify_trusted_comment(update.signature, updater.key));
  const std::optional<std::string> version = signed_version(comment);
  if (!version) {
    co_return fail("the update's signature does not name the version it signs (minisign)");
  }
  // Compared as exact text, so "0.2" does not stand for "0.2.0". In run_update_install the offered
  // version has already been found newer than the running one, so with this match the signed one
  // is newer too.
  if (*version != update.version) {
    co_return fail(fmt::format(
        "the update's signature is for version {}, not for the {} the update host offered (minisign)",
        *version, update.version));
  }
  KELM_CO_TRY_VOID(check_package_address(update.url));

  net::HttpRequest request;
  request.url = update.url;
  request.connect_timeout = updater.config.request_limit;
  request.total_timeout = updater.config.request_limit;
  request.follow_redirects = true;
  // check_package_address has seen only the first address, so redirects are asked to keep its
  // scheme.
  request.redirects_keep_scheme = true;

  // What the two callbacks leave for the code after the transfer. It is shared because each
  // callback holds its own copy of the pointer. A refused_status of 0 means the answer was not
  // refused.
  struct Progress {
    int refused_status = 0;
    bool too_large = false;
    std::optional<std::uint64_t> total;
    std::string bytes;
  };
  const std::uint64_t bound = updater.config.max_package_bytes;
  auto progress = std::make_shared<Progress>();
  auto on_head = [progress, bound](const net::HttpResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      progress->refused_status = head.status;
      return false;
    }
    if (auto length = net::find_header(head.headers, "content-length")) {
      try {
        // A length that is not a number, or is too large for the type, throws and is treated as
        // unknown. The limit still holds then, since on_chunk counts the bytes that arrive.
        progress->total = std::stoull(*length);
      } catch (...) {
        progress->total.reset();
      }
    }
    // An announced length over the limit is refused before any of the body is kept.
    if (progress->total && *progress->total > bound) {
      progress->too_large = true;
      return false;
    }
    return true;
  };
  auto on_chunk = [progress, callbacks, bound](std::string_view chunk) {
    // The bytes held never exceed the limit, so the subtraction cannot wrap, while a sum could
    // overflow. With a limit of 100 and 90 held, a chunk of 10 still fits and one of 11 is
    // refused.
    if (chunk.size() > bound - progress->bytes.size()) {
      progress->too_large = true;
      return false;
    }
    progress->bytes.append(chunk);
    if (callbacks.on_chunk) callbacks.on_chunk(chunk.size(), progress->total);
    return true;
  };
  auto streamed = co_await net::http_stream_async(runtime, std::move(request), on_head, on_chunk);
  // The reasons noted by the callbacks are read before the result of the transfer, because a
  // callback that returned false knows the real cause and the transfer's own error would hide it.
  if (progress->refused_status != 0) {
    co_return fail("Download request failed with status: " + status_text(progress->refused_status));
  }
  if (progress->too_large) {
    // Shifting by 20 turns bytes into MiB: 209715200 gives 200.
    co_return fail(fmt::format("The update package is larger than {} MiB, more than any Kelm release, so it was "
                               "not downloaded. Nothing was installed.",
                               bound >> 20));
  }
  if (!streamed) co_return fail(request_failure(streamed.error()));
  // Told before the signature check, so a listener can hear that the download has finished and
  // still get a failure afterwards.
  if (callbacks.on_finish) callbacks.on_finish();
  KELM_CO_TRY_VOID(verify_minisign(progress->bytes, update.signature, updater.key));
  co_return std::move(progress->bytes);
}

// Unpacks the package into a fresh stage and points the marker at it; the installed program is not
// touched. The signature is not checked here, so the bytes must come from download_update. The
// work blocks on disk and on tar, so it does not belong on an event loop thread.
Result<void> install_update(const Updater& updater, std::string_view package, std::string_view version) {
  const UpdaterConfig& config = updater.config;
  KELM_TRY_VOID(private_folder(config.staging_dir));
  std::string pattern = (config.staging_dir / (std::string(kStagePrefix) + "XXXXXX")).string();
  // mkdtemp writes the chosen name over the six X's and creates the folder with mode 0700, so the
  // stage path is taken from the pattern only after the call.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(fmt::format("cannot create a staging folder in {}: {}", config.staging_dir.string(),
                            os_error_text(errno)));
  }
  const fs::path stage = pattern;
  const fs::path archive = stage / "package.tar.gz";
  const fs::path tree = stage / "tree";
  auto cleanup = [&stage] {
    std::error_code ignored;
    fs::remove_all(stage, ignored);
  };
  // Run on the spot, so that each early return inside leads to the single cleanup below. The
  // marker's rename is the last step that can fail, so after a failure an update staged earlier is
  // still in place and still marked.
  auto staged = [&]() -> Result<void> {
    KELM_TRY_VOID(write_private_file(archive, package));
    if (::mkdir(tree.c_str(), 0700) != 0)
      return fail(fmt::format("cannot create {}: {}", tree.string(), os_error_text(errno)));
    KELM_TRY_VOID(unpack(archive, tree));
    // Checked before the marker is written, so a package without the program never becomes the
    // staged update.
    if (!regular_file(tree / kProgramName)) return fail("the update package does not hold the kelm program");
    std::error_code ignored;
    fs::remove(archive, ignored);
    command::Json marker;
    marker["version"] = version;
    // Only the last path component is stored, because apply_staged_update refuses a name with a
    // slash.
    marker["folder"] = stage.filename().string();
    const fs::path temporary = config.staging_dir / (std::string(kStagedMarker) + ".new");
    // A run that was cut short may have left this file, and O_EXCL in write_private_file would
    // then fail.
    fs::remove(temporary, ignored);
    KELM_TRY_VOID(write_private_file(temporary, marker.dump()));
    // rename replaces the marker in one step, so a reader finds either the old marker or the
    // complete new one, never a half-written file.
    if (::rename(temporary.c_str(), (config.staging_dir / kStagedMarker).c_str()) != 0) {
      return fail(fmt::format("cannot mark the staged update: {}", os_error_text(errno)));
    }
    return ok();
  }();
  if (!staged) {
    cleanup();
    return staged;
  }
  // Earlier staged versions are superseded by this one.
  std::error_code error;
  // Done only once the marker names the new stage; earlier, a failure could leave the marker
  // pointing at a folder that is gone. What cannot be removed is left for the next install.
  for (const auto& entry : fs::directory_iterator(config.staging_dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kStagePrefix) && entry.path() != stage) {
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
    }
  }
  return ok();
}

// Answers false when nothing is staged, true when the new version is in place, and an error
// otherwise. Everything about the stage is checked before the installed folder is moved.
Result<bool> apply_staged_update(const UpdaterConfig& config) {
  const fs::path marker_path = config.staging_dir / kStagedMarker;
  std::ifstream file(marker_path);
  if (!file) return false;
  std::stringstream text;
  text << file.rdbuf();
  KELM_TRY(StagedMarker marker, read_json_text<StagedMarker>(text.str()));
  // The name is joined to a path that is later moved and deleted, so it must be a plain stage
  // name: "stage-ab12cd" passes, while "../x" and "stage-a/b" do not.
  if (!marker.folder.starts_with(kStagePrefix) || marker.folder.find('/') != std::string::npos) {
    return fail("the staged update's marker is not valid");
  }
  const fs::path tree = config.staging_dir / marker.folder / "tree";
  if (!regular_file(tree / kProgramName)) return fail("the staged update does not hold the kelm program");

  const fs::path previous = fs::path(config.install_dir.string() + ".previous");
  std::error_code error;
  // The copy kept by the last update has to go first, since rename does not replace a folder that
  // has files in it. The one made below stays until the next update is applied.
  fs::remove_all(previous, error);
  if (error) return fail(fmt::format("cannot remove {}: {}", previous.string(), error.message()));
  if (::rename(config.install_dir.c_str(), previous.c_str()) != 0) {
    return fail(
        fmt::format("cannot move {} aside: {}", config.install_dir.string(), os_error_text(errno)));
  }
  // Between the two renames there is no install folder at all. If the second one fails, the first
  // is undone so that the old version is back at its path.
  if (::rename(tree.c_str(), config.install_dir.c_str()) != 0) {
    // Saved because the rename back may change errno.
    const int failure = errno;
    (void)::rename(previous.c_str(), config.install_dir.c_str());
    return fail(fmt::format("cannot put the update in place of {}: {}", config.install_dir.string(),
                            os_error_text(failure)));
  }
  (void)::chmod(config.install_dir.c_str(), 0755);
  // The marker goes first: without it a later call answers false, where a marker left alone would
  // name a stage whose tree has been moved away.
  fs::remove(marker_path, error);
  fs::remove_all(config.staging_dir / marker.folder, error);
  return true;
}

// Takes the full argument vector with the program name first, as execv expects. Until it has been
// called, update_relaunch refuses to restart.
void set_relaunch_command(std::vector<std::string> argv) {
  std::lock_guard lock(relaunch_mutex());
  relaunch_command() = std::move(argv);
}

// Runs the whole install and reports each stage through progress. Failures after the configuration
// check pass through update_error_sentence, so they reach the founder as readable sentences.
asio::awaitable<Result<void>> run_update_install(runtime::Runtime& runtime, UpdaterConfig config,
                                                 ProgressSink progress) {
  if (cloud::local_only()) co_return fail("Local-only mode is on, so Kelm does not download or install updates.");
  // Taken before config is moved into the updater on the next line.
  const std::string host = net::url_host(config.endpoint);
  auto updater = build_updater(std::move(config));
  if (!updater) co_return fail("Kelm cannot check for updates: " + updater.error());
  auto checked = co_await check_for_update(runtime, *updater);
  if (!checked) co_return fail(update_error_sentence(checked.error(), host));
  if (!*checked) co_return fail("Kelm is already up to date.");
  const AvailableUpdate update = std::move(**checked);

  // Shared, because the callbacks are copied on their way into download_update and all copies must
  // count into the same total.
  auto got = std::make_shared<std::uint64_t>(0);
  auto started = std::make_shared<bool>(false);
  DownloadCallbacks callbacks;
  // The first chunk sends "started" before its own "downloading". For a package of 150 bytes
  // arriving as 100 and 50, got is reported as 100 and then 150, and total is 150 in each message,
  // or null when the length is unknown.
  callbacks.on_chunk = [got, started, progress](std::size_t chunk, std::optional<std::uint64_t> total) {
    const command::Json announced = total ? command::Json(*total) : command::Json(nullptr);
    if (!*started) {
      *started = true;
      progress(command::Json{{"step", "started"}, {"total", announced}});
    }
    *got += chunk;
    progress(command::Json{{"step", "downloading"}, {"got", *got}, {"total", announced}});
  };
  callbacks.on_finish = [progress] { progress(command::Json{{"step", "installing"}}); };
  auto package = co_await download_update(runtime, *updater, update, std::move(callbacks));
  if (!package) co_return fail(update_error_sentence(package.error(), host));
  // Named before it is handed over: g++ 12 destroys a lambda temporary passed to a coroutine twice.
  auto job = [&updater, &package, &update] { return install_update(*updater, *package, update.version); };
  // Unpacking waits for tar and for the disk, so it runs on the blocking pool. The job refers to
  // locals of this coroutine, which stay alive because the coroutine is suspended until the job is
  // done.
  auto installed = co_await runtime.on_blocking_pool(std::move(job));
  if (!installed) co_return fail(update_error_sentence(installed.error(), host));
  // "installed" here means staged: the running program and its folder stay as they are until
  // update_relaunch.
  progress(command::Json{{"step", "installed"}, {"version", update.version}});
  co_return ok();
}

std::string_view to_string(UpdateState state) {
  switch (state) {
    case UpdateState::kIdle:
      return "idle";
    case UpdateState::kUnreachable:
      return "unreachable";
    case UpdateState::kCurrent:
      return "current";
    case UpdateState::kReady:
      return "ready";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new state is left out.
  return "current";
}

// why is set for the idle and unreachable states, and current, notes and date belong to the ready
// state, so these four are left out when absent.
const JsonOut<UpdateStanding>& json_out(const UpdateStanding*) {
  static const auto shape = JsonOut<UpdateStanding>("UpdateStanding")
                                .field("state", &UpdateStanding::state)
                                .field("version", &UpdateStanding::version)
                                .field("why", &UpdateStanding::why, kOmitAbsent)
                                .field("current", &UpdateStanding::current, kOmitAbsent)
                                .field("notes", &UpdateStanding::notes, kOmitAbsent)
                                .field("date", &UpdateStanding::date, kOmitAbsent);
  return shape;
}

// Has no error result: a configuration or network problem becomes the unreachable state with its
// reason in why.
asio::awaitable<UpdateStanding> run_update_standing(runtime::Runtime& runtime,
                                                    UpdaterConfig config) {
  UpdateStanding standing;
  standing.version = config.current_version;
  if (cloud::local_only()) {
    standing.state = UpdateState::kIdle;
    standing.why = "local-only mode — Kelm is not asked whether there is a newer one";
    co_return standing;
  }
  // Read before config is moved away, since the failure sentence below needs it.
  const std::string host = net::url_host(config.endpoint);
  auto updater = build_updater(std::move(config));
  if (!updater) {
    standing.state = UpdateState::kUnreachable;
    standing.why = "Kelm cannot check for updates: " + updater.error();
    co_return standing;
  }
  auto checked = co_await check_for_update(runtime, *updater);
  if (!checked) {
    standing.state = UpdateState::kUnreachable;
    standing.why = update_error_sentence(checked.error(), host);
    co_return standing;
  }
  standing.state = UpdateState::kCurrent;
  if (!*checked) co_return standing;
  const AvailableUpdate& update = **checked;
  standing.state = UpdateState::kReady;
  // In the ready state version holds the offered version and current the running one: with 0.1.0
  // running and 0.2.0 offered, version becomes "0.2.0" and current "0.1.0".
  standing.current = std::exchange(standing.version, update.version);
  standing.notes = update.notes;
  standing.date = update.date;
  co_return standing;
}

const JsonRecord<InstallProgressArgs>& json_shape(const InstallProgressArgs*) {
  static const auto shape =
      JsonRecord<InstallProgressArgs>("struct InstallProgressArgs").field("progress", &InstallProgressArgs::progress);
  return shape;
}

asio::awaitable<command::Reply<UpdateStanding>> update_standing(command::CommandContext& context,
                                                                command::NoArgs) {
  co_return co_await run_update_standing(context.runtime, default_updater_config());
}

// The argument is left unnamed because progress is sent through the context's channel, which the
// sink copies so that it stays valid while the coroutine is suspended.
asio::awaitable<command::Reply<void>> update_install(command::CommandContext& context, InstallProgressArgs) {
  // A message that cannot be sent is dropped; the install goes on.
  ProgressSink progress = [channel = context.channel](const command::Json& message) {
    if (channel) channel->send(message);
  };
  co_return co_await run_update_install(context.runtime, default_updater_config(), std::move(progress));
}

void ask_relaunch() {
  // Set before the signal is sent, so whatever runs in answer to the signal already sees the wish
  // to restart.
  relaunch_wanted() = true;
  // To the process, not this thread: the loop's thread is the one that takes the signal.
  ::kill(::getpid(), SIGTERM);
}

// Returns nothing when no restart was asked for and a sentence when it could not be done. The
// folder must be worked out before the update is applied: afterwards /proc/self/exe leads into the
// folder that was moved aside.
std::optional<std::string> relaunch_if_asked(const fs::path& install_dir) {
  if (!relaunch_wanted()) return std::nullopt;
  std::vector<std::string> command;
  {
    // Copied under the lock, so the pointers built below refer to a vector that no other thread
    // can change.
    std::lock_guard lock(relaunch_mutex());
    if (relaunch_command()) command = *relaunch_command();
  }
  if (command.empty()) return "Kelm cannot restart itself from here. Start it again to use the new version.";
  // The new program takes this process's place with the same arguments; it never returns here.
  const std::string program = (install_dir / kProgramName).string();
  std::vector<char*> argv;
  for (auto& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  // Reached only when execv has failed, as a successful call does not return; errno still holds
  // its reason.
  return "Kelm could not start again: " + os_error_text(errno) + ". Start it again to use the new version.";
}

// Applies the staged update first and asks for the restart second, so a refusal for want of a
// command can come with the new version already in place, and the next start by hand uses it.
command::Reply<void> update_relaunch(command::CommandContext&, command::NoArgs) {
  const UpdaterConfig config = default_updater_config();
  auto applied = apply_staged_update(config);
  // Only an error stops here. When nothing was staged the result is false, and the restart goes
  // ahead with the version that is installed.
  if (!applied) return command::refuse(update_error_sentence(applied.error(), net::url_host(config.endpoint)));
  bool loop = false;
  {
    std::lock_guard lock(relaunch_mutex());
    loop = relaunch_command().has_value() && !relaunch_command()->empty();
  }
  if (!loop) return command::refuse("Kelm cannot restart itself from here. Start it again to use the new version.");
  ask_relaunch();
  return {};
}

// Fixed when the program is compiled. The word fills the {{arch}} place in the update address, so
// it has to match the names the update host uses.
std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace kelm::app
