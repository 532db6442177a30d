/*
 * Runs a private Dovecot server as a child process and drives it through doveadm and its Maildir
 * files. Starting a server checks the users, lays out the temporary folder, makes a certificate
 * and hands over to the launch step, which picks ports, writes the configuration and waits until
 * both ports answer. Seeding writes message files as the mail user and then has Dovecot index
 * them, while folder listing, flag changes and expunging go through doveadm, which needs the
 * configuration file written at launch. Session counts and command lists are read from the raw
 * logs that the configuration turns on. Failures travel back as Result values, and the server's
 * own output or log is added where it explains them.
 */
#include "support/dovecot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/text.h"
#include "support/http_standin.h"

namespace kelm::support {
namespace {

using namespace std::chrono_literals;

// Attempts are spent on port collisions only; another kind of start failure ends the launch at
// once.
constexpr int kLaunchAttempts = 5;
// The timeout message in start_master spells out "10 s", so change both together.
constexpr auto kReadyLimit = 10s;

// A completed TCP handshake on loopback counts as ready; no IMAP greeting is read. Failing to get
// a socket also answers false, so the polling loop simply asks again.
bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port and address must be in network byte order, hence htons here and htonl above.
  address.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Strips line ends and spaces from the end only: "uid: 7\r\n" becomes "uid: 7", while leading
// blanks stay. Text of nothing but such characters becomes empty.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// Blank lines are dropped, so "a\n\nb\n" gives two entries, and indexes into the result count
// non-empty lines only. A '\r' before the line end is kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The names must match uid and gid in config_text: files handed to another owner would be out of
// step with the user Dovecot runs its mail processes as. The numbers are copied out because
// getpwnam and getgrnam return pointers to storage that later calls may overwrite.
Result<std::pair<uid_t, gid_t>> mail_owner() {
  const passwd* user = ::getpwnam("nobody");
  const group* group = ::getgrnam("nogroup");
  if (user == nullptr || group == nullptr)
    return fail("the mail user nobody:nogroup does not exist");
  return std::pair{user->pw_uid, group->gr_gid};
}

// Maildir's letters for the system flags; keywords are set through doveadm instead.
std::optional<char> maildir_letter(std::string_view flag) {
  // The comparison is exact, case included. An empty answer covers keywords and unknown system
  // flags alike, and the callers differ on it: seed() keeps keywords for later, seed_many()
  // refuses both.
  if (flag == "\\Draft") return 'D';
  if (flag == "\\Flagged") return 'F';
  if (flag == "\\Answered") return 'R';
  if (flag == "\\Seen") return 'S';
  if (flag == "\\Deleted") return 'T';
  return std::nullopt;
}

// In the format string {0} is the server's folder, {1} and {2} are the ports, and doubled braces
// come out as single ones. Several paths here are relied on elsewhere: rawlog is read by
// commands() and sessions(), dovecot.log is log_, and passwd, cert.pem and key.pem are written by
// start(). Plaintext login is allowed so that clients can sign in on the port without TLS.
std::string config_text(const std::filesystem::path& dir, std::uint16_t imap_port,
                        std::uint16_t imaps_port) {
  const std::string t = dir.string();
  return fmt::format(R"(instance_name = kelmtest
base_dir = {0}/run
state_dir = {0}/state
log_path = {0}/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = yes
ssl_cert = <{0}/cert.pem
ssl_key = <{0}/key.pem
ssl_dh = </usr/share/dovecot/dh.pem
auth_mechanisms = plain login
disable_plaintext_auth = no
auth_failure_delay = 0
mail_fsync = never
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {0}/passwd
}}
userdb {{
  driver = static
  args = uid=nobody gid=nogroup home={0}/mail/%u
}}
mail_location = maildir:~/Maildir
rawlog_dir = {0}/rawlog
service imap-login {{
  inet_listener imap {{
    port = {1}
  }}
  inet_listener imaps {{
    port = {2}
    ssl = yes
  }}
}}
)",
                     t, imap_port, imaps_port);
}

// Dovecot and doveadm print times in the server's zone; UTC keeps INTERNALDATE predictable.
Environment server_environment() {
  Environment environment = current_environment();
  environment["TZ"] = "UTC";
  return environment;
}

// An elliptic-curve key: generated in milliseconds, where RSA takes a noticeable part of a
// second.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};

// The arguments given are placed between the key options and the validity period, so callers
// supply only what differs: output paths, subject, extensions and, if wanted, the signing
// authority. The key is written without a passphrase (-nodes), which lets a server load it
// unattended. An openssl that ran but exited non-zero is turned into a failure carrying its error
// text.
Result<void> make_certificate(std::vector<std::string> argv) {
  std::vector<std::string> command = {"openssl", "req", "-x509"};
  command.insert(command.end(), kNewKey.begin(), kNewKey.end());
  command.insert(command.end(), argv.begin(), argv.end());
  command.insert(command.end(), {"-days", "30"});
  KELM_TRY(const auto made, run_program({.argv = std::move(command)}));
  if (made.exit_code != 0) return fail("cannot make the test certificate: " + trimmed(made.err));
  return ok();
}

}  // namespace

// No signing authority is passed, so the certificate signs itself and can then sign server
// certificates made by start(). The folder must already exist, since openssl creates the two files
// but not their directory.
Result<TestAuthority> make_test_authority(const std::filesystem::path& folder) {
  TestAuthority authority{.certificate = folder / "ca.pem", .key = folder / "ca.key"};
  KELM_TRY_VOID(make_certificate({"-keyout", authority.key.string(), "-out",
                                  authority.certificate.string(), "-subj", "/CN=Kelm Test CA"}));
  return authority;
}

// The order matters: users are checked before anything is created, and the folders, password file
// and certificate are in place before launch() starts the process that reads them. A failure on
// the way destroys the half-built server, whose destructor stops whatever was started.
Result<std::unique_ptr<Dovecot>> Dovecot::start(std::vector<MailUser> users, DovecotTls tls) {
  if (::geteuid() != 0)
    return fail("the Dovecot fixture must run as root: its mail user is nobody");
  for (const auto& user : users) {
    // The name is a field of the colon-separated password file and also a directory name under
    // mail/, so it may hold neither separators nor line breaks. Passwords face only the file's
    // limits: spaces and '/' are fine there, and an empty password passes.
    const bool bad_name =
        user.name.empty() || user.name.find_first_of(":/\n ") != std::string::npos;
    if (bad_name || user.password.find_first_of(":\n") != std::string::npos) {
      return fail(
          "a Dovecot test user needs a name without ':', '/' or spaces and a password "
          "without ':': " +
          user.name);
    }
  }
  KELM_TRY(const auto owner, mail_owner());

  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<Dovecot> server(new Dovecot());
  server->users_ = std::move(users);
  const auto& dir = server->dir_;
  // The mail user and Dovecot's own users must reach their files inside the private folder.
  std::error_code error;
  // This is mode 0711: other users can pass through to paths they know but cannot list the folder.
  std::filesystem::permissions(dir.path(),
                               std::filesystem::perms::owner_all |
                                   std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::replace, error);
  if (error) return fail("cannot open the Dovecot folder to its users: " + error.message());
  dir.make_dir("run");
  dir.make_dir("state");
  const auto mail = dir.make_dir("mail");
  const auto rawlog = dir.make_dir("rawlog");
  // Only these two are written by processes running as the mail user: the Maildirs and the session
  // logs. The run and state folders stay with root.
  for (const auto& folder : {mail, rawlog}) {
    if (::chown(folder.c_str(), owner.first, owner.second) != 0) {
      return fail("cannot give the " + folder.filename().string() +
                  " folder to nobody: " + std::string(std::strerror(errno)));
    }
  }
  // One line per user, for example "alice:{PLAIN}secret123::::::"; the empty fields are left unset
  // because the static userdb supplies uid, gid and home.
  std::string passwd;
  for (const auto& user : server->users_)
    passwd += user.name + ":{PLAIN}" + user.password + "::::::\n";
  const auto passwd_file = dir.write_file("passwd", passwd);
  // Mode 0644, whatever the umask was, so that a Dovecot process not running as root can read the
  // users.
  std::filesystem::permissions(
      passwd_file,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
          std::filesystem::perms::group_read | std::filesystem::perms::others_read,
      std::filesystem::perm_options::replace, error);

  server->certificate_ = dir / "cert.pem";
  std::vector<std::string> certificate = {"-keyout", (dir / "key.pem").string(),
                                          "-out",    server->certificate_.string(),
                                          "-subj",   "/CN=localhost",
                                          "-addext", "subjectAltName=" + tls.names};
  // With an authority the same request yields a certificate signed by it instead of by its own
  // key, and CA:FALSE marks it as one that cannot issue others.
  if (tls.authority) {
    certificate.insert(certificate.end(),
                       {"-CA", tls.authority->certificate.string(), "-CAkey",
                        tls.authority->key.string(), "-addext", "basicConstraints=critical,CA:FALSE"});
  }
  KELM_TRY_VOID(make_certificate(std::move(certificate)));

  server->config_ = dir / "dovecot.conf";
  server->log_ = dir / "dovecot.log";
  KELM_TRY_VOID(server->launch());
  return server;
}

// Each attempt takes a new pair of ports and rewrites the configuration for them. Only output
// containing "Address already in use" leads to another attempt. If start_program itself fails,
// `said` stays empty and that failure is returned directly.
Result<void> Dovecot::launch() {
  std::string last_error;
  for (int attempt = 0; attempt < kLaunchAttempts; ++attempt) {
    // Another process may take a port before Dovecot binds it; the launch notices that and tries
    // again.
    imap_port_ = free_loopback_port();
    imaps_port_ = free_loopback_port();
    // The two ports are asked for separately and nothing reserves the first, so they can be equal.
    // Such a draw uses up one attempt.
    if (imap_port_ == imaps_port_) continue;
    dir_.write_file("dovecot.conf", config_text(dir_.path(), imap_port_, imaps_port_));
    std::error_code ignored;
    // Start_master reports the log's text, so a collision logged by the previous attempt would
    // otherwise make an unrelated failure look like another collision.
    std::filesystem::remove(log_, ignored);
    std::string said;
    auto started = start_master(said);
    if (started) return ok();
    last_error = trimmed(said);
    if (said.find("Address already in use") == std::string::npos) return started;
  }
  return fail("Dovecot found no free ports: " + last_error);
}

// Uses the configuration and ports already chosen, which lets restart() come back on the same
// ones. The loop ends in one of three ways: both ports answer, the master exits, or the time runs
// out. `said` is filled only in the last two cases.
Result<void> Dovecot::start_master(std::string& said) {
  const auto out = dir_ / "dovecot.out";
  std::error_code ignored;
  std::filesystem::remove(out, ignored);
  // With -F the master stays in the foreground, so the process held by master_ is the server
  // itself and its end can be noticed. Standard output and standard error share one file.
  KELM_TRY(master_, start_program({.argv = {"dovecot", "-F", "-c", config_.string()},
                                   .environment = server_environment(),
                                   .working_dir = dir_.path()},
                                  out, out));
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  while (master_.running() && std::chrono::steady_clock::now() < deadline) {
    if (accepts_connections(imap_port_) && accepts_connections(imaps_port_)) return ok();
    std::this_thread::sleep_for(5ms);
  }
  // Must be read before kill(), after which a server that was merely slow could not be told from
  // one that exited by itself.
  const bool ended = !master_.running();
  master_.kill();
  // Dovecot may complain on its output before it opens its log, so both are joined; a file that
  // cannot be read counts as empty.
  said = read_text_file(out).value_or("") + read_text_file(log_).value_or("");
  if (!ended) return fail("Dovecot did not accept connections within 10 s: " + trimmed(said));
  return fail("Dovecot did not start: " + trimmed(said));
}

// The old server has to go first because it holds the ports. The configuration, log and mail stay
// untouched, so cached folder paths and the seeding counter remain valid. Unlike launch(), this
// neither picks other ports nor tries again.
Result<void> Dovecot::restart() {
  stop();
  std::string said;
  return start_master(said);
}

// Each signed-in session leaves one ".in" file with the client's side of the talk, and counting
// those skips the matching output files. The files outlive their sessions, so the number does not
// fall when clients leave.
Result<std::size_t> Dovecot::sessions() const {
  std::size_t count = 0;
  std::error_code error;
  // If the folder cannot be opened, the iterator equals the end iterator and the loop does
  // nothing; the check after it tells that apart from no sessions.
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "rawlog", error))
    if (entry.path().extension() == ".in") ++count;
  if (error) return fail("cannot list Dovecot's session logs: " + error.message());
  return count;
}

Result<std::size_t> Dovecot::connected(const std::string& user) {
  // One line per user: "username # proto (pids) (ips)", the count the second column.
  KELM_TRY(const auto out, doveadm({"who", "-1", user}));
  std::size_t count = 0;
  for (const auto& line : lines_of(out)) {
    // Counts matching lines and reads no number from them. The space after the name keeps "al"
    // from matching "alice", and the heading does not match either.
    if (line.starts_with(user + " ")) ++count;
  }
  return count;
}

// Joins the client side of the logs, session after session, so commands of overlapping sessions
// are not interleaved by time. A line "1700000000.5 a1 SELECT INBOX" yields "SELECT INBOX". Lines
// without two spaces are skipped, such as a lone DONE that ends an IDLE, while other continuation
// text with enough spaces would be cut the same way.
Result<std::vector<std::string>> Dovecot::commands() const {
  std::vector<std::filesystem::path> logs;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "rawlog", error))
    if (entry.path().extension() == ".in") logs.push_back(entry.path());
  if (error) return fail("cannot list Dovecot's session logs: " + error.message());
  // Named by start time, then process: sorted names are sessions in the order they began.
  std::sort(logs.begin(), logs.end());
  std::vector<std::string> commands;
  for (const auto& log : logs) {
    KELM_TRY(const std::string text, read_text_file(log));
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      // The last line may lack its line end while a session is still writing; it is then taken as
      // it stands, and start moves past the end to stop the loop.
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      start = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // "SECONDS.MICROS TAG COMMAND …"
      const std::size_t after_time = line.find(' ');
      if (after_time == std::string_view::npos) continue;
      const std::size_t after_tag = line.find(' ', after_time + 1);
      if (after_tag == std::string_view::npos) continue;
      commands.emplace_back(line.substr(after_tag + 1));
    }
  }
  return commands;
}

// The processes are killed before the members go, so nothing is still writing in dir_ when it is
// removed.
Dovecot::~Dovecot() { stop(); }

void Dovecot::stop() { master_.kill(); }

namespace {

// The signal is looked at first: a non-zero one means the program did not exit by itself, so its
// exit code says nothing.
std::string describe_end(const std::optional<ProgramRun>& run) {
  if (!run) return "how is not known";
  if (run->signal != 0) return "killed by signal " + std::to_string(run->signal);
  return "exit code " + std::to_string(run->exit_code);
}

}  // namespace

// Names this server's configuration explicitly, so a Dovecot installed on the machine is not
// touched. Any non-zero exit code becomes a failure with the arguments and error text in it, and
// create_folder() searches that text.
Result<std::string> Dovecot::doveadm(std::vector<std::string> args) {
  std::vector<std::string> argv = {"doveadm", "-c", config_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  KELM_TRY(const auto run, run_program({.argv = argv, .environment = server_environment()}));
  if (run.exit_code != 0) {
    std::string failure = "doveadm " + join(args, " ") + " failed: " + trimmed(run.err);
    // A server that went away says why in its own log, which goes with the test's folder.
    if (!master_.running()) {
      const std::string said = trimmed(read_text_file(log_).value_or(""));
      // Only the last 2000 characters of the log are kept: of 2500, the first 500 are dropped, and
      // a shorter log is quoted whole.
      failure += "\nDovecot itself had ended (" + describe_end(master_.ended()) + "); its log:\n" +
                 said.substr(said.size() > 2000 ? said.size() - 2000 : 0);
    }
    return fail(failure);
  }
  return run.out;
}

Result<void> Dovecot::create_folder(const std::string& user, const std::string& folder) {
  auto made = doveadm({"mailbox", "create", "-u", user, folder});
  // Recognises an existing folder by doveadm's wording, as carried in the failure from doveadm().
  // Changing how that message is built must keep this phrase in it.
  if (!made && made.error().find("Mailbox already exists") == std::string::npos) {
    return std::unexpected(made.error());
  }
  return ok();
}

Result<std::vector<std::string>> Dovecot::folders(const std::string& user) {
  KELM_TRY(const auto out, doveadm({"mailbox", "list", "-u", user}));
  return lines_of(out);
}

// Answers the folder's Maildir directory, creating the folder first if needed, so seeding can
// write files there directly. The path is asked of Dovecot rather than built here, because the
// layout on disk is Dovecot's own. Each answer is kept, which saves two doveadm runs for every
// further message to the same folder.
Result<std::filesystem::path> Dovecot::folder_path(const std::string& user,
                                                   const std::string& folder) {
  // User names cannot contain a newline, as start() refuses them, so two different pairs never
  // share a key.
  const std::string key = user + "\n" + folder;
  if (const auto known = folder_paths_.find(key); known != folder_paths_.end())
    return known->second;
  if (folder == "INBOX") {
    // Opening INBOX makes the user's Maildir.
    KELM_TRY_VOID(doveadm({"mailbox", "status", "-u", user, "messages", "INBOX"}));
  } else {
    KELM_TRY_VOID(create_folder(user, folder));
  }
  KELM_TRY(const auto out, doveadm({"mailbox", "path", "-u", user, folder}));
  const std::filesystem::path path = trimmed(out);
  folder_paths_[key] = path;
  return path;
}

// Delivers one file, asks Dovecot for its UID, then adds keywords, which need that UID. Flags are
// sorted out before anything is created, so an unsupported system flag fails without leaving a
// message behind.
Result<std::uint32_t> Dovecot::seed(const std::string& user, const SeedMessage& message) {
  std::string letters;
  std::vector<std::string> keywords;
  for (const auto& flag : message.flags) {
    if (const auto letter = maildir_letter(flag)) {
      letters += *letter;
    } else if (!flag.empty() && flag.front() == '\\') {
      return fail("cannot seed a message with the flag " + flag);
    } else {
      keywords.push_back(flag);
    }
  }
  // Maildir wants the letters in ASCII order without repeats: Seen, Flagged, Seen collects "SFS"
  // and ends as "FS". Sorting must come first, since std::unique removes only neighbours.
  std::sort(letters.begin(), letters.end());
  letters.erase(std::unique(letters.begin(), letters.end()), letters.end());

  KELM_TRY(const auto folder, folder_path(user, message.folder));
  KELM_TRY(const auto owner, mail_owner());
  const auto received =
      std::chrono::duration_cast<std::chrono::seconds>(message.received.time_since_epoch()).count();
  // The counter is shared with seed_many() and goes up for every file, so names stay distinct even
  // for messages with the same received time.
  const std::string base = fmt::format("{}.P{}Q{}.kelmtest", received, ::getpid(), ++seeded_);

  // Written in tmp/ and renamed into place, as a delivery agent does, so Dovecot never sees a
  // half-written message; the file's time is the message's INTERNALDATE.
  const auto draft = folder / "tmp" / base;
  {
    std::ofstream stream(draft, std::ios::binary | std::ios::trunc);
    stream.write(message.content.data(), static_cast<std::streamsize>(message.content.size()));
    // Closing before the check brings write errors out of the buffer, and it keeps a late flush
    // from changing the file time set below.
    stream.close();
    if (!stream) return fail("cannot write " + draft.string());
  }
  const timespec times[2] = {{.tv_sec = received, .tv_nsec = 0},
                             {.tv_sec = received, .tv_nsec = 0}};
  if (::chown(draft.c_str(), owner.first, owner.second) != 0 ||
      ::utimensat(AT_FDCWD, draft.c_str(), times, 0) != 0) {
    return fail("cannot prepare " + draft.string() + ": " + std::strerror(errno));
  }
  // A message without flags goes to new/ as unseen mail does. With flags it goes to cur/ under a
  // name such as "1700000000.P42Q1.kelmtest:2,FS", because the letters are only read from there.
  const auto placed =
      letters.empty() ? folder / "new" / base : folder / "cur" / (base + ":2," + letters);
  std::error_code error;
  std::filesystem::rename(draft, placed, error);
  if (error) return fail("cannot deliver " + placed.string() + ": " + error.message());

  // Asking for the UID at once also makes Dovecot number the messages in seeding order.
  KELM_TRY(const auto out,
           doveadm({"fetch", "-u", user, "uid", "mailbox", message.folder, "guid", base}));
  const std::string text = trimmed(out);
  // The answer looks like "uid: 7"; the five characters of the prefix are skipped below and "7" is
  // converted. Empty output, meaning no message matched, fails here.
  if (text.rfind("uid: ", 0) != 0) return fail("Dovecot did not list the seeded message: " + text);
  std::uint32_t uid = 0;
  try {
    uid = static_cast<std::uint32_t>(std::stoul(text.substr(5)));
  } catch (const std::exception&) {
    return fail("Dovecot listed the seeded message without a UID: " + text);
  }
  if (!keywords.empty())
    KELM_TRY_VOID(change_flags(user, message.folder, uid, FlagChange::Add, keywords));
  return uid;
}

// Works in two passes: first place all files, asking doveadm only when a folder is first met, then
// resync and count each folder once. A failure midway leaves the files placed so far, so the call
// is not all or nothing. An empty list does nothing and succeeds.
Result<void> Dovecot::seed_many(const std::string& user, const std::vector<SeedMessage>& messages) {
  KELM_TRY(const auto owner, mail_owner());
  // Folder name -> (Maildir folder, messages before, messages placed), in first-use order.
  struct Target {
    std::string name;
    std::filesystem::path path;
    unsigned long before = 0;
    unsigned long placed = 0;
  };
  std::vector<Target> targets;
  const auto count_in = [&](const std::string& folder) -> Result<unsigned long> {
    KELM_TRY(const auto out, doveadm({"-f", "flow", "mailbox", "status", "-u", user, "messages",
                                      folder}));
    const std::string text = trimmed(out);
    try {
      // Takes the number after the first '=', so "INBOX messages=12" gives 12. Without a '=', npos
      // + 1 wraps to 0 and the whole text is tried as a number.
      return std::stoul(text.substr(text.find('=') + 1));
    } catch (const std::exception&) {
      return fail("doveadm did not count the messages of " + folder + ": " + text);
    }
  };

  for (const auto& message : messages) {
    auto target = std::find_if(targets.begin(), targets.end(),
                               [&](const Target& t) { return t.name == message.folder; });
    if (target == targets.end()) {
      // The path comes first because finding it creates a missing folder, which the count needs.
      // The count must be taken before the first file is placed, or the final comparison would be
      // off.
      KELM_TRY(const auto path, folder_path(user, message.folder));
      KELM_TRY(const auto before, count_in(message.folder));
      targets.push_back({message.folder, path, before, 0});
      // The push may have moved the vector's elements, so the iterator is fetched again.
      target = std::prev(targets.end());
    }
    std::string letters;
    for (const auto& flag : message.flags) {
      const auto letter = maildir_letter(flag);
      if (!letter) return fail("seed_many takes system flags only, not " + flag);
      letters += *letter;
    }
    std::sort(letters.begin(), letters.end());
    letters.erase(std::unique(letters.begin(), letters.end()), letters.end());

    const auto received =
        std::chrono::duration_cast<std::chrono::seconds>(message.received.time_since_epoch())
            .count();
    // Dovecot orders new files by the time that leads their names, so UIDs follow INTERNALDATE.
    const std::string base = fmt::format("{}.P{}Q{}.kelmtest", received, ::getpid(), ++seeded_);
    const auto draft = target->path / "tmp" / base;
    const int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot write " + draft.string() + ": " + std::strerror(errno));
    std::string_view rest = message.content;
    bool written = true;
    // A write may take only part of the data, so the loop goes on with the remainder. Empty
    // content skips it and still counts as written.
    while (written && !rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      written = n > 0;
      if (written) rest.remove_prefix(static_cast<std::size_t>(n));
    }
    const timespec times[2] = {{.tv_sec = received, .tv_nsec = 0},
                               {.tv_sec = received, .tv_nsec = 0}};
    // The times are set last because writing would change them again; the file's time becomes
    // INTERNALDATE.
    const bool prepared = written && ::fchown(fd, owner.first, owner.second) == 0 &&
                          ::futimens(fd, times) == 0;
    // Saved at once, as close() and building the message may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (!prepared) return fail("cannot prepare " + draft.string() + ": " + std::strerror(error));
    const auto placed = letters.empty() ? target->path / "new" / base
                                        : target->path / "cur" / (base + ":2," + letters);
    if (::rename(draft.c_str(), placed.c_str()) != 0)
      return fail("cannot deliver " + placed.string() + ": " + std::strerror(errno));
    ++target->placed;
  }

  for (const auto& target : targets) {
    KELM_TRY_VOID(doveadm({"force-resync", "-u", user, target.name}));
    KELM_TRY(const auto after, count_in(target.name));
    // With 2 messages before and 3 placed, exactly 5 must be listed. A file Dovecot ignored shows
    // up here, and so does mail that something else added or removed in the meantime.
    if (after != target.before + target.placed) {
      return fail(fmt::format("Dovecot lists {} messages in {} after seeding {} more than {}",
                              after, target.name, target.placed, target.before));
    }
  }
  return ok();
}

Result<std::vector<StoredMessage>> Dovecot::messages(const std::string& user,
                                                     const std::string& folder) {
  KELM_TRY(const auto out,
           doveadm({"-f", "tab", "fetch", "-u", user, "uid flags", "mailbox", folder, "all"}));
  std::vector<StoredMessage> messages;
  auto lines = lines_of(out);
  // Starting at 1 also covers empty output: with no lines at all the loop never runs and the list
  // is empty.
  for (std::size_t i = 1; i < lines.size(); ++i) {  // the first line names the columns
    // A row such as "7\t\\Seen work" gives UID 7 and two flags. If the tab is missing, npos makes
    // the whole line the UID text and the flags stay empty.
    const auto tab = lines[i].find('\t');
    StoredMessage message;
    try {
      message.uid = static_cast<std::uint32_t>(std::stoul(lines[i].substr(0, tab)));
    } catch (const std::exception&) {
      return fail("doveadm listed a message without a UID: " + lines[i]);
    }
    if (tab != std::string::npos) {
      std::istringstream flags(lines[i].substr(tab + 1));
      std::string flag;
      while (flags >> flag) message.flags.push_back(flag);
    }
    messages.push_back(std::move(message));
  }
  std::sort(messages.begin(), messages.end(),
            [](const StoredMessage& a, const StoredMessage& b) { return a.uid < b.uid; });
  return messages;
}

// The flags go to doveadm as a single argument separated by spaces, so {"\\Seen", "work"} becomes
// "\\Seen work". Seed() also comes through here to set keywords.
Result<void> Dovecot::change_flags(const std::string& user, const std::string& folder,
                                   std::uint32_t uid, FlagChange change,
                                   const std::vector<std::string>& flags) {
  std::string verb;
  switch (change) {
    case FlagChange::Add:
      verb = "add";
      break;
    case FlagChange::Remove:
      verb = "remove";
      break;
    case FlagChange::Replace:
      verb = "replace";
      break;
  }
  KELM_TRY_VOID(doveadm({"flags", verb, "-u", user, join(flags, " "), "mailbox", folder, "uid",
                         std::to_string(uid)}));
  return ok();
}

// The folder and UID together form the search, which limits the removal to that one message.
Result<void> Dovecot::expunge(const std::string& user, const std::string& folder,
                              std::uint32_t uid) {
  KELM_TRY_VOID(doveadm({"expunge", "-u", user, "mailbox", folder, "uid", std::to_string(uid)}));
  return ok();
}

}  // namespace kelm::support
