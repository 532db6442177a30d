// A searched mailbox page as a whole process: `kelm --call index_mailbox` with a search of one word
// over 100,000 messages, timed beside `notmuch search` of the same word over the same mail written
// as a maildir and indexed by `notmuch new` beforehand, in the same run, A B A B, so a drift of the
// shared machine hits both alike. One rare word and one common word, 200 results each. In the same
// rounds, the other reads the page makes as whole processes over the same store: the first inbox
// page, the facets, the index totals, the reading progress and what runs now, and the sqlite3 shell
// reading the rare word's page and the inbox page with the same query on the program's own file. A
// plain program printing a table; meant for a Release build:
//
//   build/release/bench/kelm_bench_mailbox_search [--runs N] [--messages N] [--kelm PATH]
//                                                 [--beside PATH]
//
// --beside names another build of the program whose runs follow each of the program's own.
// Wall time is the median of the runs, CPU time (user + system) from wait4. The children run in a
// private home folder without a display. Writing the two copies of the mail and indexing them take
// a few minutes; they are not timed.
//
// In the same rounds, the inbox page and the two searches through the page bridge of a running
// `kelm --serve` over the same store (one per build, each with its own runtime folder), as the
// page calls them: a WebSocket with the launch's token (a new one each round), from sending the
// call to the whole answer read, several calls a round. Each is printed beside the same `--call`, whose time includes the
// start of a process: the bridge should take no longer.

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "index/chains.h"
#include "index/messages.h"
#include "mail_copies.h"
#include "mail_corpus.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "whole_process.h"

namespace {

using namespace kelm::bench;

Environment search_environment(const fs::path& scratch) {
  Environment env = child_environment(scratch);
  env["NOTMUCH_CONFIG"] = (scratch / "notmuch-config").string();
  return env;
}

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// A running `kelm --serve` over the benchmark's store and a page bridge to it, opened anew for each
// round (the server closes a bridge that has been silent for minutes, as the rounds of whole
// processes between its calls may be).
class ServedProgram {
 public:
  ServedProgram(const std::string& program, Environment env, const fs::path& folder) : program_(program) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    // A runtime folder of its own: in a shared one a second start hands over to the first. No
    // service is reached and no model server found, so the passes the program runs meanwhile
    // stay short.
    env["XDG_RUNTIME_DIR"] = folder.string();
    env["KELM_LOCAL_ONLY"] = "1";
    env["OLLAMA_HOST"] = "http://127.0.0.1:9";
    const fs::path out = folder / "address.txt";
    pid_ = start({program, "--serve"}, env, out, folder / "errors.txt");
    std::string address;
    for (const auto until = Clock::now() + std::chrono::seconds(60); address.find('\n') == std::string::npos;) {
      if (Clock::now() > until) die(program + " --serve printed no address: " + read_text(folder / "errors.txt"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      address = read_text(out);
    }
    // http://127.0.0.1:PORT/#token=TOKEN
    const auto port_at = address.find("127.0.0.1:") + 10;
    port_ = address.substr(port_at, address.find('/', port_at) - port_at);
    token_ = address.substr(address.find("#token=") + 7, 64);
  }
  ~ServedProgram() {
    ws_.reset();
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ServedProgram(const ServedProgram&) = delete;
  ServedProgram& operator=(const ServedProgram&) = delete;

  // A new bridge, as a page opens it, with one call answered on it before any is timed.
  void connect() {
    namespace websocket = boost::beast::websocket;
    try {
      ws_ = std::make_unique<websocket::stream<boost::asio::ip::tcp::socket>>(io_);
      boost::asio::ip::tcp::resolver resolver(io_);
      boost::asio::connect(ws_->next_layer(), resolver.resolve("127.0.0.1", port_));
      ws_->set_option(websocket::stream_base::decorator([port = port_](websocket::request_type& request) {
        request.set(boost::beast::http::field::origin, "http://127.0.0.1:" + port);
      }));
      ws_->read_message_max(256 << 20);
      ws_->handshake("127.0.0.1:" + port_, "/ipc?token=" + token_);
    } catch (const std::exception& error) {
      die(program_ + " --serve took no bridge: " + error.what());
    }
    call("index_stats", "{}");
  }

  // One call as the page makes it: the milliseconds from sending it to its whole answer read.
  double call(const std::string& command, const std::string& arguments) {
    const int id = ++calls_;
    const std::string invoke = fmt::format(R"({{"t":"invoke","id":{},"cmd":"{}","args":{}}})", id, command, arguments);
    try {
      const auto sent = Clock::now();
      ws_->text(true);
      ws_->write(boost::asio::buffer(invoke));
      for (;;) {
        boost::beast::flat_buffer buffer;
        ws_->read(buffer);
        const auto answered = Clock::now();
        const auto message = nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
        if (!message.is_object() || message.value("t", "") != "result" || message.value("id", 0) != id) continue;
        if (!message.value("ok", false)) die(command + " failed over the bridge: " + message.dump());
        return std::chrono::duration<double, std::milli>(answered - sent).count();
      }
    } catch (const std::exception& error) {
      die(program_ + " --serve: the bridge broke during " + command + ": " + error.what());
    }
  }

 private:
  std::string program_;
  std::string port_;
  std::string token_;
  pid_t pid_ = -1;
  boost::asio::io_context io_;
  std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws_;
  int calls_ = 0;
};

struct BridgeRead {
  std::string name;     // the --call series it stands beside
  std::string command;
  std::string arguments;
  ServedProgram* served;
  std::vector<double> ms;
};

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const CompareOptions options = read_compare_options(
      argc, argv, KELM_PROGRAM,
      "usage: kelm_bench_mailbox_search [--runs N] [--messages N] [--kelm PATH] [--beside PATH]");
  Scratch scratch("kelm-bench-search", {"mail/cur", "mail/new", "mail/tmp"});
  const Environment env = search_environment(scratch.path());
  const fs::path out = scratch.path() / "out.txt";
  const std::string kelm = options.kelm.string();

  // The first call creates the store file where the program looks for it.
  const fs::path store_path = prepare_store_and_notmuch(scratch.path(), kelm, env, out);
  fmt::print("writing {} messages into the store and a maildir\n", options.messages);
  std::fflush(stdout);
  write_mail(store_path, scratch.path() / "mail", options.messages);
  const auto indexing = run_once({"notmuch", "new", "--quiet"}, env, out);
  if (indexing.exit_code != 0) die("notmuch new failed: " + read_text(out));
  fmt::print("notmuch new: {:.1f} s\n", indexing.wall_ms / 1e3);

  std::vector<Series> series;
  for (const char* word : {"zyxquartz7", "budget"}) {
    series.push_back({fmt::format("kelm index_mailbox \"{}\"", word),
                      {kelm, "--call", "index_mailbox",
                       fmt::format(R"({{"limit":200,"filter":{{"query":"{}"}}}})", word)},
                      {}});
    series.push_back({fmt::format("notmuch search \"{}\"", word),
                      {"notmuch", "search", "--limit=200", "--sort=newest-first", word},
                      {}});
  }
  // The sqlite3 shell running the page's own query on the program's file: the rare word's page
  // through its matches, and the inbox page in date order. What the shell costs is the floor of a
  // process that opens the file and reads one page.
  const std::string page_columns =
      "SELECT m.id, m.thread_id, m.subject, m.from_email, m.from_name, m.received_at, m.snippet, "
      "m.is_read, m.is_starred, m.has_attachments, m.noise_class, m.importance, m.intent, "
      "m.urgency, m.needs_reply FROM messages m WHERE ";
  const std::string page_order = " ORDER BY m.received_at DESC, m.id DESC LIMIT 200;";
  series.push_back({"sqlite3 \"zyxquartz7\" page",
                    {"sqlite3", "-json", store_path.string(),
                     page_columns +
                         "m.rowid IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH "
                         "'\"zyxquartz7\"')" +
                         page_order},
                    {}});
  series.push_back({"sqlite3 inbox page",
                    {"sqlite3", "-json", store_path.string(),
                     page_columns +
                         "COALESCE(m.direction, 'in') NOT IN ('out', 'outbound', 'draft') AND "
                         "(m.gmail_category IS NULL OR m.gmail_category = 'primary')" +
                         page_order},
                    {}});
  struct Read {
    const char* name;
    const char* command;
    const char* arguments;
  };
  for (const Read read :
       {Read{"kelm index_mailbox inbox", "index_mailbox", R"({"limit":200,"filter":{"mailbox":"inbox"}})"},
        Read{"kelm index_mailbox_facets", "index_mailbox_facets", "{}"},
        Read{"kelm index_stats", "index_stats", "{}"}, Read{"kelm mail_progress", "mail_progress", "{}"},
        Read{"kelm kelm_doing", "kelm_doing", "{}"}}) {
    series.push_back({read.name, {kelm, "--call", read.command, read.arguments}, {}});
  }
  add_beside(series, options);
  // The page bridge of each build, beside its own --call of the same read.
  std::map<std::string, std::unique_ptr<ServedProgram>> served;
  served[options.kelm.string()] = std::make_unique<ServedProgram>(options.kelm.string(), env, scratch.path() / "run-serve");
  if (!options.beside.empty()) {
    served[options.beside.string()] =
        std::make_unique<ServedProgram>(options.beside.string(), env, scratch.path() / "run-beside");
  }
  std::vector<BridgeRead> bridge;
  for (const auto& s : series) {
    const auto program = served.find(s.argv.front());
    if (program == served.end() || s.argv[2] != "index_mailbox") continue;
    bridge.push_back({s.name, s.argv[2], s.argv[3], program->second.get(), {}});
  }
  // Each answer is checked once: 200 rows, and as many thread lines from notmuch; the other reads
  // only answer.
  for (auto& s : series) {
    const auto run = run_once(s.argv, env, out);
    const std::string text = read_text(out);
    if (run.exit_code != 0) die(s.name + " failed: " + text);
    // A snippet may hold a line break, so the shell writes its rows as JSON, counted like the
    // program's.
    if (s.argv[0] != "notmuch" && s.argv[0] != "sqlite3" && s.argv[2] != "index_mailbox") continue;
    const std::size_t rows =
        s.argv[0] == "notmuch" ? count_of(text, "\n") : count_of(text, "\"received_at\"");
    fmt::print("{:<34} answers {} rows\n", s.name, rows);
  }
  constexpr int kBridgeCallsARound = 5;
  for (int i = 0; i < options.runs; ++i) {
    for (auto& s : series) s.runs.push_back(run_once(s.argv, env, out));
    for (auto& [program, served_program] : served) served_program->connect();
    for (auto& read : bridge) {
      for (int n = 0; n < kBridgeCallsARound; ++n) read.ms.push_back(read.served->call(read.command, read.arguments));
    }
  }
  constexpr int kWidth = 44;
  print_series(series, options.runs, kWidth);
  fmt::print("\nthrough the page bridge, {} calls each ({} a round), beside the same --call\n",
             options.runs * kBridgeCallsARound, kBridgeCallsARound);
  fmt::print("{:<{}} {:>12} {:>12} {:>12} {:>14}\n", "", kWidth, "--call ms", "bridge p50", "bridge p90", "p50 - --call");
  for (const auto& read : bridge) {
    const auto process = std::ranges::find_if(series, [&](const Series& s) { return s.name == read.name; });
    std::vector<double> wall;
    for (const auto& run : process->runs) wall.push_back(run.wall_ms);
    const double p50 = percentile(read.ms, 0.5);
    fmt::print("{:<{}} {:>12.1f} {:>12.1f} {:>12.1f} {:>+14.1f}\n", read.name, kWidth, median(wall), p50,
               percentile(read.ms, 0.9), p50 - median(wall));
  }
  return 0;
}
