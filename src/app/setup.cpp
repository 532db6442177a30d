#include "app/setup.h"

#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/background.h"
#include "app/build_settings.h"
#include "cloud/sign_in.h"
#include "core/time.h"
#include "core/unique_fd.h"
#include "model/local_server.h"
#include "quests/quest_start.h"
#include "quests/quest_store.h"
#include "quests/running_quests.h"
#include "runtime/runtime.h"
#include "store/store.h"

namespace kelm::app {

namespace {

constexpr const char* kDatabaseFile = "index.sqlite3";
// Held, shared, by every process that works on the data folder, for as long as it runs.
constexpr const char* kPresenceFile = "running.lock";

// Process-wide because it is the process's own: one hold for as long as it runs.
// This process's hold of the presence file; the kernel lets it go when the process ends, however
// it ends.
UniqueFd& presence() {
  static UniqueFd held;
  return held;
}

// Takes this process's shared hold of the presence file, and answers whether it could take the
// file alone first: then no other process (the program, a headless driver) runs on the folder.
// Any failure answers false, which only keeps what the store holds as it is.
bool present_alone(const std::filesystem::path& folder) {
  UniqueFd fd(
      ::open((folder / kPresenceFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  const bool alone = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
  // Made shared again at once: another process that starts now sees this one. Between the two
  // calls the file may be free for a moment; a start that takes it then finds no lease of this
  // process, which takes none before this function has returned.
  if (::flock(fd.get(), LOCK_SH) != 0) return false;
  presence() = std::move(fd);
  return alone;
}

// A quest lease is taken by a run of this computer's program and lasts 45 minutes whatever
// happens to the run. Alone on the folder, every lease still in the store belongs to a process
// that has ended (killed, crashed, a driver that quit), so no run of it is going: the quests show
// their true state at once and run again at their next pass instead of after the lease.
void release_ended_leases(store::Store& store, const Clock& clock) {
  (void)quests::release_leases(store, quests::quest_instant(clock.now()));
}

void on_deep_link_urls(App& app, const command::Json& payload) {
  auto urls = deep_link_url_strings(payload);
  if (!urls) return;
  urls = sign_in_returns(std::move(*urls));
  if (urls->empty()) return;
  app.runtime().spawn("complete_sign_in", complete_sign_in(app, std::move(*urls)));
}

}  // namespace

std::filesystem::path data_folder_from(const char* xdg_data_home, const char* home) {
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG base directory rules say.
  if (xdg_data_home && *xdg_data_home == '/') return std::filesystem::path(xdg_data_home) / build::kAppId;
  if (home && *home) return std::filesystem::path(home) / ".local" / "share" / build::kAppId;
  return ".";
}

std::filesystem::path data_folder() { return data_folder_from(std::getenv("XDG_DATA_HOME"), std::getenv("HOME")); }

std::optional<std::vector<std::string>> deep_link_url_strings(const command::Json& payload) {
  if (!payload.is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& item : payload) {
    if (!item.is_string()) return std::nullopt;
    // The parsed view points into the text, which must outlive it.
    const std::string text = item.get<std::string>();
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return std::nullopt;
    boost::urls::url url(*parsed);
    url.normalize_scheme();
    urls.emplace_back(url.buffer());
  }
  return urls;
}

std::vector<std::string> sign_in_returns(std::vector<std::string> urls) {
  const std::string callback = cloud::redirect_uri();
  std::erase_if(urls, [&callback](const std::string& url) {
    if (!url.starts_with(callback)) return true;
    return url.size() != callback.size() && url[callback.size()] != '?' && url[callback.size()] != '#';
  });
  return urls;
}

namespace {

// What the start does with a store once it is open: the saved agent paths, the owner's aliases,
// and, alone on the folder, the leases of ended runs. The presence is taken once the store (and
// so the folder) is there.
void prepare_store(store::Store& store, const Clock& clock) {
  const bool alone = present_alone(data_folder());
  apply_saved_agent_paths(store);
  seed_owner_aliases_at_start(store);
  if (alone) release_ended_leases(store, clock);
}

}  // namespace

void setup_app(App& app, Launch launch) {
  // Where a quest keeps its files when no workspace is attached.
  quests::set_program_folder(data_folder());

  const std::filesystem::path database = data_folder() / kDatabaseFile;
  std::shared_ptr<store::Index> index;
  if (launch == Launch::kCalls) {
    // The driver's calls may need no store at all (the model catalogue, a weather lookup): the
    // store is opened, and prepared as a start prepares it, when a call first asks for it.
    // The app, and so its clock, outlives every call that opens the store.
    index = std::make_shared<store::Index>([database, clock = &app.clock()]()
                                               -> Result<std::unique_ptr<store::Store>> {
      KELM_TRY(auto store, store::open_store(database));
      prepare_store(*store, *clock);
      return store;
    });
  } else if (auto opened = store::open_store(database)) {
    index = std::make_shared<store::Index>(std::move(*opened));
  } else {
    // The program runs without a store and says why.
    index = std::make_shared<store::Index>(opened.error());
  }
  app.manage_index(index);

  open_logging_stores(database);
  mcp_start(app);

  if (launch != Launch::kCalls) {
    if (auto store = app.index()->get()) {
      prepare_store(store->get(), app.clock());
    } else {
      // The presence is the process's whether or not its store opened.
      (void)present_alone(data_folder());
    }
  }

  // The background tasks, detached; each finds a missing store in its own way.
  model::set_local_server_home(data_folder());
  // A headless call process serves its calls only: the running program (or the next start) does
  // the background work, and two processes must not run the same passes or start the same server.
  if (launch == Launch::kProgram) {
    // Before the first pass: a mailbox's next pass takes up the session of its last.
    app.keep_imap_sessions();
    app.runtime().spawn("run_index_sync", run_index_sync(app));
    app.runtime().spawn("scheduler_loop", scheduler_loop(app));
    app.runtime().spawn("ensure_local_model_task", ensure_local_model_task(ollama_base_url()));
  }

  // A link of the program's scheme may be the browser sign-in's return.
  app.listen(std::string(kDeepLinkEvent), [&app](const command::Json& payload) { on_deep_link_urls(app, payload); });
}

void end_quest_runs() {
  // The agent is stopped at its next poll and its group killed; recording takes a moment more. A
  // run that could not record itself by then keeps its lease, which the next start alone frees.
  constexpr std::chrono::seconds kRecordWait{5};
  (void)quests::stop_quest_runs(kRecordWait);
}

}  // namespace kelm::app
