// The WhatsApp import of a desktop store of 100,000 messages (--messages N to change) through the
// built program: `kelm --call whatsapp_sync` timed from start to end, with the program's peak
// resident memory from wait4, beside the goal (under 10 s and 150 MiB). A second run, which finds
// nothing new, is shown too. A plain program printing a table.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"
#include "support/kelm_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "whatsapp bench: %s\n", why.c_str());
  std::exit(1);
}

constexpr std::string_view kTables = R"sql(
  PRAGMA journal_mode = WAL;
  CREATE TABLE ZWACHATSESSION (Z_PK INTEGER PRIMARY KEY, ZCONTACTJID VARCHAR, ZPARTNERNAME VARCHAR);
  CREATE TABLE ZWAGROUPMEMBER (Z_PK INTEGER PRIMARY KEY, ZCHATSESSION INTEGER, ZMEMBERJID VARCHAR,
    ZCONTACTNAME VARCHAR, ZFIRSTNAME VARCHAR);
  CREATE TABLE ZWAPROFILEPUSHNAME (Z_PK INTEGER PRIMARY KEY, ZJID VARCHAR, ZPUSHNAME VARCHAR);
  CREATE TABLE ZWAMESSAGE (Z_PK INTEGER PRIMARY KEY, ZCHATSESSION INTEGER, ZGROUPMEMBER INTEGER,
    ZISFROMME INTEGER, ZMESSAGEDATE TIMESTAMP, ZMESSAGETYPE INTEGER, ZSTANZAID VARCHAR, ZTEXT VARCHAR);
  CREATE INDEX ZWAMESSAGE_ZMESSAGEDATE ON ZWAMESSAGE (ZMESSAGEDATE);
)sql";

// 400 one-to-one chats and 100 groups of 8 members; a tenth of the messages are the founder's, one
// in fifty a system notice that is skipped.
void build_store(const fs::path& file, std::size_t messages) {
  auto db = kelm::store::Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) die(db.error());
  if (auto made = db->exec(kTables); !made) die(made.error());
  if (auto begun = db->exec("BEGIN"); !begun) die(begun.error());
  auto chat = db->prepare("INSERT INTO ZWACHATSESSION VALUES (?1, ?2, ?3)");
  auto member = db->prepare("INSERT INTO ZWAGROUPMEMBER VALUES (?1, ?2, ?3, ?4, NULL)");
  auto push = db->prepare("INSERT INTO ZWAPROFILEPUSHNAME (ZJID, ZPUSHNAME) VALUES (?1, ?2)");
  auto message = db->prepare(
      "INSERT INTO ZWAMESSAGE (ZCHATSESSION, ZGROUPMEMBER, ZISFROMME, ZMESSAGEDATE, ZMESSAGETYPE, ZSTANZAID, ZTEXT) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!chat || !member || !push || !message) die("cannot prepare the fixture");
  for (int i = 1; i <= 500; ++i) {
    const bool group = i > 400;
    const std::string jid = group ? "1203630" + std::to_string(10000000 + i) + "@g.us"
                                  : "49151" + std::to_string(1000000 + i) + "@s.whatsapp.net";
    (void)chat->bind_all(i, jid, "Chat " + std::to_string(i));
    (void)chat->run();
    (void)chat->reset();
    if (!group) {
      (void)push->bind_all(jid, "push " + std::to_string(i));
      (void)push->run();
      (void)push->reset();
      continue;
    }
    for (int m = 0; m < 8; ++m) {
      (void)member->bind_all((i - 400) * 8 + m, i, "49160" + std::to_string(100000 + (i * 8) + m) + "@s.whatsapp.net",
                             "Member " + std::to_string(m));
      (void)member->run();
      (void)member->reset();
    }
  }
  const std::string text(120, 'w');
  for (std::size_t n = 0; n < messages; ++n) {
    const int session = static_cast<int>(n % 500) + 1;
    const bool group = session > 400;
    std::optional<std::int64_t> sender;
    if (group) sender = (session - 400) * 8 + static_cast<int>(n % 8);
    (void)message->bind_all(session, sender, n % 10 == 0 ? 1 : 0, 700000000.0 + static_cast<double>(n) * 7.25,
                            n % 50 == 0 ? 6 : 0, "3EB0" + std::to_string(n), text);
    if (auto ran = message->run(); !ran) die(ran.error());
    (void)message->reset();
  }
  if (auto done = db->exec("COMMIT"); !done) die(done.error());
}

struct Measured {
  int exit_code = -1;
  double seconds = 0;
  long max_rss_kib = 0;
};

Measured run_measured(const std::vector<std::string>& args, const kelm::support::Environment& environment) {
  std::vector<std::string> env_text;
  for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv = {kelm::support::kelm_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp;
  for (auto& arg : argv) argp.push_back(arg.data());
  argp.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die(std::string("cannot fork: ") + std::strerror(errno));
  if (pid == 0) {
    // The answers are not this table's business.
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) {
      ::dup2(quiet, 1);
      ::dup2(quiet, 2);
    }
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) die("cannot wait for kelm");
  Measured measured;
  measured.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  measured.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  measured.max_rss_kib = usage.ru_maxrss;
  return measured;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t messages = 100000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--messages") messages = std::strtoul(argv[i + 1], nullptr, 10);
  }
  if (!fs::exists(kelm::support::kelm_binary())) die("build the kelm target first");
  kelm::support::TempDir dir;
  auto environment = kelm::support::kelm_environment(dir.path());
  const fs::path container = dir.make_dir("home/Library/Group Containers/group.net.whatsapp.WhatsApp.shared");
  const auto start = std::chrono::steady_clock::now();
  build_store(container / "ChatStorage.sqlite", messages);
  std::printf("WhatsApp import of a %zu-message desktop store (built in %.2f s)\n", messages,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  const auto consent = run_measured({"--call", "set_integration", R"({"id":"whatsapp","enabled":true})"}, environment);
  if (consent.exit_code != 0) die("set_integration failed");
  std::printf("  %-34s %9s %10s %11s\n", "run", "seconds", "msg/s", "peak MiB");
  const char* names[] = {"first import (whole store)", "second import (nothing new)"};
  for (const char* name : names) {
    const auto run = run_measured({"--call", "whatsapp_sync", "{}"}, environment);
    if (run.exit_code != 0) die(std::string(name) + " failed");
    std::printf("  %-34s %9.2f %10.0f %11.1f\n", name, run.seconds, static_cast<double>(messages) / run.seconds,
                static_cast<double>(run.max_rss_kib) / 1024.0);
  }
  std::printf("  goal: the first import under 10 s and 150 MiB\n");
  return 0;
}
