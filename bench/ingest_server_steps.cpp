#include "ingest_server_steps.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "ingest/imap_bodies.h"
#include "ingest/imap_fetch.h"
#include "ingest/imap_session.h"
#include "runtime/runtime.h"
#include "support/child_process.h"

namespace kelm::bench {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct ProcessCpu {
  pid_t parent = 0;
  std::string name;
  double seconds = 0;  // its own time, then what its reaped children spent
};

std::string slurp(const fs::path& file) { return support::read_text_file(file).value_or(""); }

// One process from /proc, or none when it has gone meanwhile. Its own time comes from schedstat
// (nanoseconds); the children's from stat, in clock ticks, which only change when one is reaped.
std::optional<ProcessCpu> process_cpu(const fs::path& folder) {
  const std::string text = slurp(folder / "stat");
  // The name is in parentheses and may itself hold spaces or parentheses: the fields start after
  // the last ')'.
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessCpu process;
  process.name = text.substr(open + 1, close - open - 1);
  std::istringstream fields(text.substr(close + 1));
  std::vector<long long> numbers;  // from field 4 (ppid) on; field 3, the state, is a letter
  std::string state;
  fields >> state;
  long long number = 0;
  while (numbers.size() < 14 && fields >> number) numbers.push_back(number);
  if (numbers.size() < 14) return std::nullopt;
  std::istringstream schedstat(slurp(folder / "schedstat"));
  long long on_cpu_ns = 0;
  if (!(schedstat >> on_cpu_ns)) return std::nullopt;
  process.parent = static_cast<pid_t>(numbers[0]);
  const auto ticks = static_cast<double>(numbers[12] + numbers[13]);  // fields 16-17
  process.seconds =
      static_cast<double>(on_cpu_ns) / 1e9 + ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return process;
}

// Every process on the machine that is `root` or under it, by pid.
std::map<pid_t, ProcessCpu> process_tree(pid_t root) {
  std::map<pid_t, ProcessCpu> all;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc", error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    const auto [end, parse_error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parse_error != std::errc() || end != name.data() + name.size()) continue;
    if (auto process = process_cpu(it->path())) all.emplace(pid, std::move(*process));
  }
  std::map<pid_t, ProcessCpu> tree;
  for (const auto& [pid, process] : all) {
    for (pid_t at = pid; at > 1;) {
      if (at == root) {
        tree.emplace(pid, process);
        break;
      }
      const auto up = all.find(at);
      if (up == all.end()) break;
      at = up->second.parent;
    }
  }
  return tree;
}

bool serving_a_client(const std::map<pid_t, ProcessCpu>& tree) {
  return std::any_of(tree.begin(), tree.end(), [](const auto& entry) {
    return entry.second.name == "imap" || entry.second.name == "imap-login";
  });
}

std::size_t client_processes(const std::map<pid_t, ProcessCpu>& tree) {
  return static_cast<std::size_t>(std::count_if(tree.begin(), tree.end(), [](const auto& entry) {
    return entry.second.name == "imap" || entry.second.name == "imap-login";
  }));
}

double sum_of(const std::map<pid_t, ProcessCpu>& tree) {
  double seconds = 0;
  for (const auto& [pid, process] : tree) seconds += process.seconds;
  return seconds;
}

// The steps of one kind, summed in the order they were first taken.
class Tally {
 public:
  void add(const std::string& what, double seconds) {
    auto known = std::find_if(steps_.begin(), steps_.end(),
                              [&](const ServerStep& step) { return step.what == what; });
    if (known == steps_.end()) known = steps_.insert(steps_.end(), ServerStep{what});
    ++known->count;
    known->milliseconds += seconds * 1e3;
  }
  std::vector<ServerStep> steps() const { return steps_; }

 private:
  std::vector<ServerStep> steps_;
};

constexpr std::array<std::string_view, 2> kFolders = {"INBOX", "Sent"};

struct QueuedBody {
  std::string folder;
  std::uint32_t uid = 0;
};

// The `count` newest messages with their UIDs: the seeding numbers each folder's messages in the
// order of their INTERNALDATEs, and the corpus comes oldest first.
std::vector<QueuedBody> newest_bodies(const std::vector<BenchMail>& mail, std::size_t count,
                                      std::map<std::string, std::uint32_t>& last_uids) {
  std::vector<std::pair<std::int64_t, QueuedBody>> numbered;
  for (const auto& m : mail) numbered.push_back({m.received, {m.folder, ++last_uids[m.folder]}});
  std::stable_sort(numbered.begin(), numbered.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<QueuedBody> queue;
  for (std::size_t i = 0; i < std::min(count, numbered.size()); ++i) {
    queue.push_back(numbered[i].second);
  }
  return queue;
}

template <class T>
Result<T> checked(Result<T> result, std::string_view what) {
  if (!result) return fail(fmt::format("{}: {}", what, result.error()));
  return result;
}

struct Replay {
  pid_t master = 0;
  ingest::ImapLogin login;
  std::vector<QueuedBody> queue;
  std::vector<QueuedBody> grouped;  // the next bodies of the queue
  std::map<std::string, std::uint32_t> last_uids;
};

// Runs `step` and books the server's CPU it cost under `what`.
template <class T>
asio::awaitable<Result<T>> booked(Tally& tally, pid_t master, std::string what,
                                  asio::awaitable<Result<T>> step) {
  const double before = sum_of(process_tree(master));
  auto answer = co_await std::move(step);
  tally.add(what, sum_of(process_tree(master)) - before);
  co_return checked(std::move(answer), what);
}

// A body fetch to its tagged end, so that its CPU is all in its own step.
asio::awaitable<Result<std::size_t>> fetch_whole(ingest::ImapSession& session, std::uint32_t uid) {
  const std::string id = fmt::format("uid {}", uid);
  KELM_CO_TRY_VOID(co_await ingest::imap_fetch_body(session, uid, id));
  std::size_t replies = 0;
  for (;;) {
    KELM_CO_TRY(auto reply, co_await ingest::imap_next_fetch(session, id));
    if (!reply) co_return replies;
    ++replies;
  }
}

// The bodies in the order given, with an EXAMINE wherever the folder changes; the first fetch
// after one is booked apart, as the server does the work of opening the folder there.
asio::awaitable<Result<void>> replay_queue(ingest::ImapSession& session, pid_t master,
                                           const std::vector<QueuedBody>& bodies, Tally& tally) {
  std::optional<std::string> open;
  for (const auto& body : bodies) {
    const bool opened = open != body.folder;
    if (opened) {
      KELM_CO_TRY_VOID(co_await booked(tally, master, "EXAMINE " + body.folder + " again",
                                       ingest::imap_examine(session, body.folder)));
      open = body.folder;
    }
    const std::string what =
        opened ? "UID FETCH, first after the EXAMINE" : "UID FETCH, the folder already open";
    KELM_CO_TRY(const std::size_t replies,
                co_await booked(tally, master, what, fetch_whole(session, body.uid)));
    if (replies != 1) co_return fail(fmt::format("uid {} gave {} replies", body.uid, replies));
  }
  co_return ok();
}

// A pass's opening up to its last new-mail search; with a session kept from an earlier pass the
// sign-in, CAPABILITY and LIST are already done.
asio::awaitable<Result<ingest::ImapSession*>> open_pass(ingest::ImapSessionPtr& cached, Replay& r,
                                                        Tally& tally) {
  const bool signing_in = !cached;
  KELM_CO_TRY(ingest::ImapSession * session,
              co_await booked(tally, r.master, "sign in (TCP, TLS, LOGIN)",
                              ingest::imap_session(cached, r.login)));
  if (signing_in) {
    KELM_CO_TRY_VOID(
        co_await booked(tally, r.master, "CAPABILITY", ingest::imap_capabilities(*session)));
    KELM_CO_TRY_VOID(co_await booked(tally, r.master, "LIST", ingest::imap_list_folders(*session)));
  }
  for (const std::string_view name : kFolders) {
    const std::string folder(name);
    KELM_CO_TRY_VOID(co_await booked(tally, r.master, "EXAMINE " + folder + " (new mail)",
                                     ingest::imap_examine(*session, folder)));
    KELM_CO_TRY_VOID(
        co_await booked(tally, r.master, "UID SEARCH " + folder + " for new mail",
                        ingest::imap_search_new(*session, folder, r.last_uids[folder] + 1)));
  }
  co_return session;
}

asio::awaitable<Result<ServerSteps>> replay(Replay r) {
  ServerSteps steps;
  Tally before;
  Tally queue;
  Tally grouped;
  Tally sweeps;
  ingest::ImapSessionPtr cached(nullptr, nullptr);
  KELM_CO_TRY(ingest::ImapSession * session, co_await open_pass(cached, r, before));

  // The search after the last EXAMINE means the queue's first body opens its folder again.
  KELM_CO_TRY_VOID(co_await replay_queue(*session, r.master, r.queue, queue));
  steps.bodies = r.queue.size();

  // The next bodies of the queue, each folder's in one run: not what a pass does, for scale.
  std::stable_partition(r.grouped.begin(), r.grouped.end(),
                        [](const QueuedBody& body) { return body.folder == "INBOX"; });
  KELM_CO_TRY_VOID(co_await replay_queue(*session, r.master, r.grouped, grouped));

  // One window of each sweep over the newest UIDs of INBOX, as a pass that runs it reads them.
  const std::uint32_t high = r.last_uids["INBOX"];
  const std::uint32_t low =
      high > ingest::kSweepWindowSize ? high - ingest::kSweepWindowSize + 1 : 1;
  KELM_CO_TRY_VOID(co_await booked(sweeps, r.master, "EXAMINE INBOX (a sweep)",
                                   ingest::imap_examine(*session, "INBOX")));
  KELM_CO_TRY_VOID(co_await booked(sweeps, r.master,
                                   fmt::format("flag sweep window, {} UIDs", high - low + 1),
                                   ingest::imap_fetch_flags(*session, low, high)));
  KELM_CO_TRY_VOID(co_await booked(sweeps, r.master,
                                   fmt::format("list walk window, {} UIDs", high - low + 1),
                                   ingest::imap_fetch_list_headers(*session, low, high)));

  // For scale: the same folder changes in a session that never listed its folders.
  ingest::ImapSessionPtr unlisted(nullptr, nullptr);
  KELM_CO_TRY(ingest::ImapSession * fresh, co_await ingest::imap_session(unlisted, r.login));
  for (int i = 0; i < 10; ++i) {
    for (const std::string_view name : kFolders) {
      const std::string folder(name);
      KELM_CO_TRY_VOID(co_await booked(sweeps, r.master,
                                       "EXAMINE " + folder + " in a session without LIST",
                                       ingest::imap_examine(*fresh, folder)));
    }
  }

  // The next passes' openings, taken in turn so that a busy moment of the machine falls on both:
  // in the session the last one used (its sign-in booked as nothing), and each in a new session
  // that ends with its pass, whose processes' exit is booked once they are gone.
  constexpr std::size_t kNextPasses = 5;
  Tally kept;
  Tally anew;
  for (std::size_t i = 0; i < kNextPasses; ++i) {
    KELM_CO_TRY_VOID(co_await open_pass(cached, r, kept));
    const std::size_t clients = client_processes(process_tree(r.master));
    ingest::ImapSessionPtr own(nullptr, nullptr);
    KELM_CO_TRY_VOID(co_await open_pass(own, r, anew));
    const double open = sum_of(process_tree(r.master));
    own.reset();
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    auto tree = process_tree(r.master);
    for (; client_processes(tree) > clients; tree = process_tree(r.master)) {
      if (Clock::now() >= give_up) co_return fail("Dovecot still serves a session 30 s after it ended");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    anew.add("the session's end", sum_of(tree) - open);
  }
  steps.next_kept = kept.steps();
  steps.next_new = anew.steps();
  steps.next_passes = kNextPasses;

  steps.before_queue = before.steps();
  steps.queue = queue.steps();
  steps.grouped = grouped.steps();
  steps.sweeps = sweeps.steps();
  co_return steps;
}

}  // namespace

Result<double> settled_server_cpu(pid_t master) {
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (true) {
    const auto tree = process_tree(master);
    if (tree.find(master) == tree.end()) return fail("the Dovecot master has gone");
    if (!serving_a_client(tree)) return sum_of(tree);
    if (Clock::now() >= give_up) {
      return fail("Dovecot still serves a connection 30 s after its client ended");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<ServerSteps> measure_server_steps(const support::Dovecot& server, const std::string& user,
                                         const std::string& password,
                                         const std::vector<BenchMail>& mail, std::size_t queue) {
  // The connections of an earlier client must have ended, or their last work lands in a step.
  KELM_TRY_VOID(settled_server_cpu(server.pid()));
  Replay r;
  r.master = server.pid();
  r.login =
      ingest::ImapLogin{ingest::ImapServer{"127.0.0.1", server.imaps_port(), user}, user, password};
  r.queue = newest_bodies(mail, 2 * queue, r.last_uids);
  r.grouped.assign(r.queue.begin() + static_cast<std::ptrdiff_t>(std::min(queue, r.queue.size())),
                   r.queue.end());
  r.queue.resize(std::min(queue, r.queue.size()));
  ingest::set_imap_trust_file_for_tests(server.certificate().string());
  runtime::Runtime runtime;
  auto steps = runtime.spawn_future(replay(std::move(r))).get();
  ingest::set_imap_trust_file_for_tests(std::nullopt);
  return steps;
}

}  // namespace kelm::bench
