// kelm_fake_program: the executable behind every fake program of tests/support/fake_program.h.
// A test copies it into a bin folder under the name it fakes; at start it finds its script beside
// its own file (.NAME.script.json), records the run in .NAME.calls.jsonl and then plays the
// scripted behaviour. It only needs the C library, nlohmann/json and OpenSSL's base64.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

constexpr int kFailure = 125;  // distinct from any exit code a test scripts, by convention

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "kelm_fake_program: %s\n", why.c_str());
  std::exit(kFailure);
}

std::string own_path() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) give_up("cannot find its own file");
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Holds an exclusive lock on a sidecar file for the life of the object.
class LockedFile {
 public:
  explicit LockedFile(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) give_up("cannot open " + path + ": " + std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) give_up("cannot lock " + path + ": " + std::strerror(errno));
    }
  }
  ~LockedFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      give_up(std::string("cannot write: ") + std::strerror(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The number of this run: the size of the counter file before this run added its byte.
int take_call_number(const std::string& counter) {
  LockedFile file(counter);
  const off_t size = ::lseek(file.fd(), 0, SEEK_END);
  write_all(file.fd(), ".");
  return static_cast<int>(size);
}

std::string read_input() {
  std::string input;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n > 0) {
      input.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return input;
    }
  }
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Text from the environment or the command line may be any bytes; JSON needs UTF-8.
std::string as_json_line(const nlohmann::json& record) {
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

namespace {

int run(int argc, char** argv) {
  const std::filesystem::path self = own_path();
  const std::string name = self.filename().string();
  const std::string folder = self.parent_path().string();
  const std::string script_path = folder + "/." + name + ".script.json";

  nlohmann::json script;
  {
    std::ifstream stream(script_path);
    if (!stream) give_up("no script at " + script_path);
    script = nlohmann::json::parse(stream, nullptr, false);
    if (script.is_discarded() || !script.contains("runs") || !script["runs"].is_array() ||
        script["runs"].empty()) {
      give_up("unreadable script at " + script_path);
    }
  }

  const int call = take_call_number(folder + "/." + name + ".count");
  const auto& runs = script["runs"];
  const nlohmann::json behaviour =
      runs[std::min<std::size_t>(static_cast<std::size_t>(call), runs.size() - 1)];

  std::string input;
  if (behaviour.value("input", "read") == "read") input = read_input();

  nlohmann::json record;
  record["call"] = call;
  record["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["env"] = nlohmann::json::object();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos)
      record["env"][text.substr(0, equals)] = text.substr(equals + 1);
  }
  std::error_code cwd_error;
  record["cwd"] = std::filesystem::current_path(cwd_error).string();
  record["stdin_base64"] = base64(input);
  {
    LockedFile calls(folder + "/." + name + ".calls.jsonl");
    write_all(calls.fd(), as_json_line(record));
  }

  for (const auto& piece : behaviour.value("output", nlohmann::json::array())) {
    const int pause = piece.value("pause_ms", 0);
    if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    const int fd = piece.value("stream", "out") == "err" ? 2 : 1;
    write_all(fd, piece.value("text", ""));
  }

  if (behaviour.value("ending", "exit") == "hang") {
    while (true) ::pause();
  }
  return behaviour.value("exit_code", 0);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    give_up(std::string("script does not fit: ") + error.what());
  }
}
