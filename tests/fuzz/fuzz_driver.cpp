// The driver of every fuzz target: a mutation loop over a seed corpus, for the targets that
// libFuzzer cannot build. Debian 12's clang 14 is the only clang with libFuzzer there, and its
// C++ front end cannot compile this code base: libstdc++ 12 offers std::expected (which every
// Result is) only to compilers that announce C++20's full concepts, and clang 14 does not. So the
// targets keep libFuzzer's entry point, LLVMFuzzerTestOneInput, and this loop, built with g++ and
// the sanitizers of the Debug build, feeds them.
//
//   kelm_fuzz_NAME [-max_total_time=S] [-runs=N] [-seed=N] [-artifact_prefix=P] DIR...
//
// Each seed in the folders runs once as it is, then mutated copies run until the time or the
// number of runs is spent. A sanitizer report (or any crash) ends the process with it, and the
// input that caused it is left in P + "crash-<runs>" first; the last line says how many runs were
// made and how many per second.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

// The input being run, kept where the crash handlers can reach it.
const Bytes* g_current = nullptr;
std::string g_artifact;

void write_artifact() {
  if (g_current == nullptr) return;
  if (std::FILE* out = std::fopen(g_artifact.c_str(), "wb")) {
    std::fwrite(g_current->data(), 1, g_current->size(), out);
    std::fclose(out);
    std::fprintf(stderr, "fuzz: the input that crashed is in %s\n", g_artifact.c_str());
  }
}

[[maybe_unused]] void on_signal(int number) {
  write_artifact();
  signal(number, SIG_DFL);
  raise(number);
}

// Inputs grow by repeating parts of themselves (deep nesting, long lists) up to this size.
constexpr std::size_t kMaxInput = 1 << 20;

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : random_(seed) {}

  Bytes mutate(const std::vector<Bytes>& corpus) {
    Bytes out = corpus[below(corpus.size())];
    const std::size_t steps = 1 + below(6);
    for (std::size_t i = 0; i < steps; ++i) step(out, corpus);
    if (out.size() > kMaxInput) out.resize(kMaxInput);
    return out;
  }

 private:
  std::size_t below(std::size_t n) { return n == 0 ? 0 : random_() % n; }

  void step(Bytes& out, const std::vector<Bytes>& corpus) {
    static constexpr std::uint8_t kInteresting[] = {0,   1,   0x7f, 0x80, 0xff, '"', '\\', '{', '}',
                                                    '[', ']', ',',  ':',  '(',  ')', '\r', '\n', ' '};
    switch (below(8)) {
      case 0:  // flip a bit
        if (!out.empty()) out[below(out.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:  // a byte that parsers treat specially
        if (!out.empty()) out[below(out.size())] = kInteresting[below(std::size(kInteresting))];
        break;
      case 2: {  // insert random bytes
        const std::size_t at = below(out.size() + 1);
        const std::size_t count = 1 + below(8);
        for (std::size_t i = 0; i < count; ++i) {
          out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random_()));
        }
        break;
      }
      case 3: {  // erase a range
        if (out.empty()) break;
        const std::size_t at = below(out.size());
        const std::size_t count = 1 + below(std::min<std::size_t>(out.size() - at, 32));
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(at),
                  out.begin() + static_cast<std::ptrdiff_t>(at + count));
        break;
      }
      case 4: {  // repeat a range many times: nesting and long runs
        if (out.empty()) break;
        const std::size_t at = below(out.size());
        const std::size_t count = 1 + below(std::min<std::size_t>(out.size() - at, 16));
        const Bytes part(out.begin() + static_cast<std::ptrdiff_t>(at),
                         out.begin() + static_cast<std::ptrdiff_t>(at + count));
        const std::size_t times = 1 + below(random_() % 4 == 0 ? 4000 : 16);
        Bytes repeated;
        for (std::size_t i = 0; i < times && repeated.size() < kMaxInput; ++i) {
          repeated.insert(repeated.end(), part.begin(), part.end());
        }
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), repeated.begin(), repeated.end());
        break;
      }
      case 5: {  // splice a range of another seed in
        const Bytes& other = corpus[below(corpus.size())];
        if (other.empty()) break;
        const std::size_t from = below(other.size());
        const std::size_t count = 1 + below(std::min<std::size_t>(other.size() - from, 64));
        const std::size_t at = below(out.size() + 1);
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at),
                   other.begin() + static_cast<std::ptrdiff_t>(from),
                   other.begin() + static_cast<std::ptrdiff_t>(from + count));
        break;
      }
      case 6:  // cut the end off
        if (!out.empty()) out.resize(below(out.size()));
        break;
      default: {  // a number at its edges
        static constexpr std::string_view kNumbers[] = {"0", "-1", "4294967295", "4294967296",
                                                        "18446744073709551616", "1e999", "-0"};
        const std::string_view number = kNumbers[below(std::size(kNumbers))];
        const std::size_t at = below(out.size() + 1);
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), number.begin(), number.end());
        break;
      }
    }
  }

  std::mt19937_64 random_;
};

bool option(std::string_view arg, std::string_view name, std::string_view& value) {
  if (!arg.starts_with(name)) return false;
  value = arg.substr(name.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  double max_seconds = 5;
  std::uint64_t max_runs = 0;  // none: only the time bounds the loop
  std::uint64_t seed = std::random_device{}();
  std::string prefix;
  std::vector<std::filesystem::path> folders;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string_view value;
    if (option(arg, "-max_total_time=", value)) {
      max_seconds = std::atof(std::string(value).c_str());
    } else if (option(arg, "-runs=", value)) {
      max_runs = std::strtoull(std::string(value).c_str(), nullptr, 10);
    } else if (option(arg, "-seed=", value)) {
      seed = std::strtoull(std::string(value).c_str(), nullptr, 10);
    } else if (option(arg, "-artifact_prefix=", value)) {
      prefix = value;
    } else if (arg.starts_with("-")) {
      std::fprintf(stderr, "fuzz: unknown option %s\n", argv[i]);
      return 2;
    } else {
      folders.emplace_back(arg);
    }
  }

  std::vector<Bytes> corpus;
  for (const auto& folder : folders) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream file(entry.path(), std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    if (error) {
      std::fprintf(stderr, "fuzz: cannot read %s: %s\n", folder.c_str(), error.message().c_str());
      return 2;
    }
  }
  if (corpus.empty()) corpus.emplace_back();

#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own handlers report a crash (on their own stack, so a stack overflow is
  // reported too) and then call this.
  __sanitizer_set_death_callback(write_artifact);
#else
  signal(SIGSEGV, on_signal);
  signal(SIGABRT, on_signal);
  signal(SIGBUS, on_signal);
  signal(SIGFPE, on_signal);
#endif

  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  std::uint64_t runs = 0;
  auto run = [&](const Bytes& input) {
    g_current = &input;
    g_artifact = prefix + "crash-" + std::to_string(runs);
    LLVMFuzzerTestOneInput(input.data(), input.size());
    g_current = nullptr;
    ++runs;
  };
  for (const Bytes& input : corpus) run(input);
  Mutator mutator(seed);
  while ((max_runs == 0 || runs < max_runs) && elapsed() < max_seconds) run(mutator.mutate(corpus));

  const double seconds = elapsed();
  std::printf("fuzz: %llu runs in %.1f s (%.0f exec/s) from %zu seeds, seed %llu, no crash\n",
              static_cast<unsigned long long>(runs), seconds, seconds > 0 ? runs / seconds : 0.0,
              corpus.size(), static_cast<unsigned long long>(seed));
  return 0;
}
