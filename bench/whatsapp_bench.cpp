// The WhatsApp import of a desktop store of 100,000 messages (--messages N to change) through the
// built program: `kelm --call whatsapp_sync` timed from start to end, with the program's CPU time
// and peak resident memory from wait4, beside the goal (under 10 s and 150 MiB). A second run,
// which finds nothing new, is shown too. Each of --runs N rounds (5 unless told) starts in a fresh
// home; the table gives the best and the median of each column. A plain program printing a table.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"
#include "support/kelm_process.h"
#include "support/temp_dir.h"
#include "whole_process.h"

namespace fs = std::filesystem;

namespace {

using kelm::bench::die;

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

// One round in a fresh home: the store is copied in, the switch turned on, then the two imports.
struct Round {
  kelm::bench::Run first;
  kelm::bench::Run second;
};

Round run_round(const fs::path& built_store) {
  kelm::support::TempDir dir;
  auto environment = kelm::support::kelm_environment(dir.path());
  const fs::path container = dir.make_dir("home/Library/Group Containers/group.net.whatsapp.WhatsApp.shared");
  fs::copy_file(built_store, container / "ChatStorage.sqlite");
  const std::string kelm = kelm::support::kelm_binary().string();
  const auto consent = kelm::bench::run_once({kelm, "--call", "set_integration", R"({"id":"whatsapp","enabled":true})"},
                                             environment);
  if (consent.exit_code != 0) die("set_integration failed");
  Round round;
  round.first = kelm::bench::run_once({kelm, "--call", "whatsapp_sync", "{}"}, environment);
  if (round.first.exit_code != 0) die("the first import failed");
  round.second = kelm::bench::run_once({kelm, "--call", "whatsapp_sync", "{}"}, environment);
  if (round.second.exit_code != 0) die("the second import failed");
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t messages = 100000;
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--messages") messages = std::strtoul(argv[i + 1], nullptr, 10);
    if (arg == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  if (!fs::exists(kelm::support::kelm_binary())) die("build the kelm target first");
  kelm::support::TempDir dir;
  const fs::path built = dir.make_dir("built") / "ChatStorage.sqlite";
  const auto start = std::chrono::steady_clock::now();
  build_store(built, messages);
  std::printf("WhatsApp import of a %zu-message desktop store (built in %.2f s), %d rounds\n", messages,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), runs);
  std::vector<Round> rounds;
  for (int i = 0; i < runs; ++i) rounds.push_back(run_round(built));
  std::printf("  %-30s %6s %9s %9s %9s %10s\n", "import", "", "wall s", "cpu s", "msg/s", "peak MiB");
  // Best and median of each column on its own: other work on the machine only ever adds.
  const auto row = [&](const char* name, kelm::bench::Run Round::*which) {
    std::vector<double> wall, cpu, peak;
    for (const auto& round : rounds) {
      wall.push_back((round.*which).wall_ms / 1e3);
      cpu.push_back((round.*which).cpu_ms / 1e3);
      peak.push_back((round.*which).peak_mib);
    }
    const auto lowest = [](const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); };
    std::printf("  %-30s %6s %9.2f %9.2f %9.0f %10.1f\n", name, "best", lowest(wall), lowest(cpu),
                static_cast<double>(messages) / lowest(wall), lowest(peak));
    std::printf("  %-30s %6s %9.2f %9.2f %9.0f %10.1f\n", "", "median", kelm::bench::median(wall),
                kelm::bench::median(cpu), static_cast<double>(messages) / kelm::bench::median(wall),
                kelm::bench::median(peak));
  };
  row("first (whole store)", &Round::first);
  row("second (nothing new)", &Round::second);
  std::printf("  goal: the first import under 10 s and 150 MiB\n");
  return 0;
}
