#pragma once
// The store of a benchmark program: a private temporary folder removed when the program ends, the
// synthetic corpus stored through the index's own writers, and fixture SQL that stops the program
// when it fails (a benchmark of a half-built store measures nothing).

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "index/chains.h"
#include "index/messages.h"
#include "mail_corpus.h"
#include "store/store.h"

namespace kelm::bench {

// A fresh folder under the temporary folder whose name starts with `prefix`; removed with
// everything in it when the returned value is destroyed. Make it a function-local static that is
// constructed before the store it holds, so it is destroyed after the store closed.
struct BenchFolder {
  explicit BenchFolder(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~BenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  std::filesystem::path path;
};

inline void exec_or_die(store::Store& store, std::string_view sql) {
  auto lock = store::lock_store(store);
  if (!lock) std::abort();
  auto done = (*lock)->exec(sql);
  if (!done) {
    std::fprintf(stderr, "bench setup failed: %s\n", done.error().c_str());
    std::abort();
  }
}

// A new store in the folder holding `count` corpus messages, upserted a thousand at a time, with
// their chains assigned.
inline std::unique_ptr<store::Store> store_with_corpus(const std::filesystem::path& folder,
                                                       std::size_t count) {
  auto opened = store::open_store(folder / "index.sqlite3");
  if (!opened) std::abort();
  const auto messages = MailCorpus().messages(count);
  for (std::size_t start = 0; start < messages.size(); start += 1000) {
    std::vector<index::NewMessage> batch(
        messages.begin() + static_cast<std::ptrdiff_t>(start),
        messages.begin() + static_cast<std::ptrdiff_t>(std::min(messages.size(), start + 1000)));
    if (!index::upsert_message(**opened, batch)) std::abort();
  }
  if (!index::assign_chains(**opened)) std::abort();
  return std::move(*opened);
}

// Takes and drops the store lock every 200 µs on a thread of its own while it lives: the longest
// wait it had bounds the longest hold of the lock by the work measured meanwhile.
class LockProbe {
 public:
  explicit LockProbe(store::Store& store)
      : thread_([this, &store] {
          while (!done_.load()) {
            const auto start = std::chrono::steady_clock::now();
            { auto lock = store::lock_store(store); }
            const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
            if (waited > longest_us_.load()) longest_us_.store(waited);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  LockProbe(const LockProbe&) = delete;
  LockProbe& operator=(const LockProbe&) = delete;
  ~LockProbe() { stop(); }

  // Ends the probe; the longest wait it had, in milliseconds.
  double stop() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
    return static_cast<double>(longest_us_.load()) / 1000.0;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<std::int64_t> longest_us_{0};
  std::thread thread_;
};

}  // namespace kelm::bench
