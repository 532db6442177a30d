// The peak resident memory of one `kelm --call mail_sync_local` that reads one very large mail,
// put into a real Dovecot on loopback twice (in INBOX and in Sent), beside its goal of four times
// the mail and 150 MB for the program: a long plain-text letter of 20 and 60 MiB, an HTML
// newsletter of 20 MiB and a short note carrying a 60 MiB attachment. Each case gets a server and
// a home of its own, connected with `mail_connect_imap` first. A plain program printing a table;
// run by hand as root (the Dovecot fixture's mail user is nobody):
//
//   kelm_bench_large_mail
//
// The figures are those of the kelm program of this build tree: in a Debug tree they include the
// sanitizers' shadow memory, so compare figures of the same build type. The sanitizers' quarantine
// of freed memory is kept at 16 MB for the measured run (its default holds a quarter of a gigabyte
// of freed blocks resident); a build without sanitizers ignores that setting.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/keychain.h"
#include "store/store.h"
#include "support/dovecot.h"
#include "support/imap_program.h"
#include "support/kelm_process.h"
#include "support/large_mail.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace {

using namespace std::chrono_literals;
namespace support = kelm::support;

[[noreturn]] void die(const std::string& sentence) {
  std::fprintf(stderr, "kelm_bench_large_mail: %s\n", sentence.c_str());
  std::exit(2);
}

struct Case {
  support::LargeBody kind;
  std::size_t mib;
};

struct Figures {
  double peak_mib = 0;
  double wall_s = 0;
  std::size_t stored = 0;  // copies stored whole, of two
};

// How many of the two copies the program's database holds with at least `min_bytes` of text.
std::size_t stored_whole(const std::filesystem::path& home, std::size_t min_bytes) {
  auto store = kelm::store::open_store(home / ".local/share" /
                                       std::string(kelm::platform::keychain_service()) /
                                       "index.sqlite3");
  if (!store) die("cannot open the program's store: " + store.error());
  const std::string count = kelm::store::fixture::first_value(
      **store, fmt::format("SELECT COUNT(*) FROM messages WHERE subject = 'Large' AND "
                           "length(body) >= {} AND body_html IS NOT NULL",
                           min_bytes));
  return static_cast<std::size_t>(std::stoul(count));
}

Figures run_case(const Case& c, const std::string& bus) {
  const std::size_t bytes = c.mib << 20;
  auto started = support::Dovecot::start();
  if (!started) die(started.error());
  auto dovecot = std::move(*started);
  {
    const std::string content = support::large_message(c.kind, bytes, "Large");
    const auto at = std::chrono::system_clock::now() - 12h;
    auto seeded = dovecot->seed_many(
        "alice", {{.content = content, .received = at},
                  {.folder = "Sent", .content = content, .received = at + 1h}});
    if (!seeded) die(seeded.error());
  }
  support::TempDir dir;
  auto environment = support::imap_program_environment(dir, *dovecot, bus);
  const nlohmann::json connect = support::imap_connect_args(*dovecot);
  auto connected =
      support::run_kelm({"--call", "mail_connect_imap", connect.dump()}, environment);
  if (!connected || connected->exit_code != 0) die("mail_connect_imap failed");

  environment["ASAN_OPTIONS"] += ":quarantine_size_mb=16";
  const auto begin = std::chrono::steady_clock::now();
  auto measured =
      support::run_kelm_measured({"--call", "mail_sync_local", "{}"}, environment, dir.path());
  const auto end = std::chrono::steady_clock::now();
  if (!measured) die(measured.error());
  if (measured->run.exit_code != 0) die("mail_sync_local failed: " + measured->run.err);
  Figures figures;
  figures.peak_mib = static_cast<double>(measured->peak_kib) / 1024.0;
  figures.wall_s = std::chrono::duration<double>(end - begin).count();
  // A stored text keeps at least four tenths of the mail: the markup is what an HTML one loses.
  // The attachment's note is its whole text.
  const std::size_t min_text = c.kind == support::LargeBody::kAttachment ? 1 : bytes / 10 * 4;
  figures.stored = stored_whole(dir.path() / "home", min_text);
  return figures;
}

}  // namespace

int main() {
  auto service = support::ensure_secret_service();
  if (!service) die(service.error());
  const std::vector<Case> cases = {{support::LargeBody::kPlainText, 20},
                                   {support::LargeBody::kPlainText, 60},
                                   {support::LargeBody::kHtml, 20},
                                   {support::LargeBody::kAttachment, 60}};
  std::printf("%-12s %8s %10s %10s %8s %8s\n", "body", "mail MiB", "peak MiB", "goal MiB",
              "wall s", "stored");
  for (const auto& c : cases) {
    const Figures f = run_case(c, service.value()->bus_address);
    const double goal = 4.0 * static_cast<double>(c.mib) + 150e6 / 1048576.0;
    std::printf("%-12s %8zu %10.0f %10.0f %8.1f %6zu/2\n",
                std::string(support::large_body_name(c.kind)).c_str(), c.mib, f.peak_mib, goal,
                f.wall_s, f.stored);
    std::fflush(stdout);
  }
  return 0;
}
