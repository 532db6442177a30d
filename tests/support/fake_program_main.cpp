// kelm_fake_program: the executable behind every fake program of tests/support/fake_program.h.
// A test copies it into a bin folder under the name it fakes; at start it finds its script beside
// its own file (.NAME.script.json), records the run in .NAME.calls.jsonl and then plays the
// scripted behaviour. It only needs the C library, nlohmann/json and OpenSSL's base64.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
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
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "support/base64.h"

// POSIX leaves it to the program to declare this. The array ends with a null pointer.
extern char** environ;

namespace {

constexpr int kFailure = 125;  // distinct from any exit code a test scripts, by convention

// Being noreturn, it lets callers use it where they would otherwise have to return a value.
// Exiting closes the descriptors, which also releases a file lock still held.
[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "kelm_fake_program: %s\n", why.c_str());
  std::exit(kFailure);
}

// argv[0] may be a bare name found through PATH, so the kernel is asked for the file instead.
// readlink writes no terminating null, hence the string is built from the returned length.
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
    // O_APPEND puts each write at the current end of the file, whatever other runs have added
    // since it was opened.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) give_up("cannot open " + path + ": " + std::strerror(errno));
    // A signal can interrupt the wait for the lock, and then the wait starts again.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) give_up("cannot lock " + path + ": " + std::strerror(errno));
    }
  }
  // Closing the one descriptor of this open file also drops its lock.
  ~LockedFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A pipe or socket may accept just part of the text: if 80 of 200 bytes are taken, the next round
// writes the other 120.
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
  // The lock covers both the look at the size and the added byte. Without it two runs starting
  // together could see the same size and take the same number. A file of 2 bytes makes this run
  // number 2, the third.
  LockedFile file(counter);
  const off_t size = ::lseek(file.fd(), 0, SEEK_END);
  write_all(file.fd(), ".");
  return static_cast<int>(size);
}

// Errors other than an interruption end the reading like the end of input does, so a closed
// standard input gives an empty string.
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

std::string base64(std::string_view bytes) { return kelm::support::to_base64(bytes); }

std::string unbase64(const std::string& text) {
  auto bytes = kelm::support::from_base64(text);
  if (!bytes) give_up("broken base64 in the script");
  return std::move(*bytes);
}

// A file that cannot be opened gives an empty string, which callers cannot tell from an empty
// file.
std::string file_text(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

// The tool server as the caller named it: its address and the Authorization header's value.
struct Endpoint {
  std::string url;
  // The whole header value including its scheme; when empty, no such header is sent.
  std::string authorization;
};

// Each argument is looked at together with the one after it. The address and the token variable
// can come in separate -c pairs, so the endpoint is gathered over the whole loop.
std::optional<Endpoint> find_endpoint(int argc, char** argv) {
  Endpoint endpoint;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--mcp-config") {
      // With exceptions turned off, broken JSON gives a discarded value, which is tested below.
      const auto config = nlohmann::json::parse(file_text(value), nullptr, false);
      const nlohmann::json::json_pointer server("/mcpServers/kelm");
      if (config.is_discarded() || !config.contains(server)) return std::nullopt;
      endpoint.url = config.at(server).value("url", "");
      endpoint.authorization = config.at(server).value("headers", nlohmann::json::object()).value("Authorization", "");
    } else if (flag == "-c" && value.starts_with("mcp_servers.kelm.url=")) {
      // The setting's value arrives in quotes, which parsing it as a JSON string removes. An
      // unquoted value throws, and main() reports it.
      endpoint.url = nlohmann::json::parse(value.substr(value.find('=') + 1)).get<std::string>();
    } else if (flag == "-c" && value.starts_with("mcp_servers.kelm.bearer_token_env_var=")) {
      const auto variable = nlohmann::json::parse(value.substr(value.find('=') + 1)).get<std::string>();
      const char* token = std::getenv(variable.c_str());
      // The setting holds the name of a variable and not the token. An unset variable gives the
      // scheme with an empty token.
      endpoint.authorization = "Bearer " + std::string(token ? token : "");
    }
  }
  if (endpoint.url.empty()) return std::nullopt;
  return endpoint;
}

// POSTs the body to the endpoint over a plain socket: "STATUS BODY", or why it could not.
std::string post_to(const Endpoint& endpoint, const std::string& body) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!endpoint.url.starts_with(kPrefix)) return "not a loopback address: " + endpoint.url;
  const std::string rest = endpoint.url.substr(kPrefix.size());
  // atoi stops at the first character that is not a digit: "8080/mcp" gives port 8080 and, on the
  // next line, the path "/mcp". The slash is required, because substr throws without one.
  const int port = std::atoi(rest.c_str());
  const std::string path = rest.substr(rest.find('/'));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::string("cannot connect: ") + std::strerror(errno);
  }
  // Asking the server to close the connection lets the loop below take the end of the stream as
  // the end of the answer.
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n";
  if (!endpoint.authorization.empty()) request += "Authorization: " + endpoint.authorization + "\r\n";
  request += "\r\n" + body;
  write_all(fd, request);
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      answer.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  const auto space = answer.find(' ');
  const auto head_end = answer.find("\r\n\r\n");
  if (space == std::string::npos || head_end == std::string::npos) return "no HTTP answer";
  // From "HTTP/1.1 200 OK" this takes the three characters after the first space, then what
  // follows the blank line: "200 BODY". The body is passed on as received.
  return answer.substr(space + 1, 3) + " " + answer.substr(head_end + 4);
}

// Text from the environment or the command line may be any bytes; JSON needs UTF-8.
std::string as_json_line(const nlohmann::json& record) {
  // An indent of -1 keeps the JSON on one line, and line breaks inside strings are escaped. The
  // reader of the record file relies on one line being one record.
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

namespace {

// The order matters: the script is checked before a number is taken, so a start without a usable
// script uses none up. The number is taken before the input is read, so numbers follow the starts.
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
  // With two scripted runs, calls 0, 1 and 2 get entries 0, 1 and 1. The check above rules out an
  // empty list, for which size() - 1 would wrap around.
  const nlohmann::json behaviour =
      runs[std::min<std::size_t>(static_cast<std::size_t>(call), runs.size() - 1)];

  std::string input;
  // This waits until the caller closes its end, so nothing is recorded before then.
  if (behaviour.value("input", "read") == "read") input = read_input();

  nlohmann::json record;
  record["call"] = call;
  record["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["env"] = nlohmann::json::object();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // The first equals sign splits the entry: "A=b=c" gives the value "b=c".
    const auto equals = text.find('=');
    if (equals != std::string::npos)
      record["env"][text.substr(0, equals)] = text.substr(equals + 1);
  }
  std::error_code cwd_error;
  record["cwd"] = std::filesystem::current_path(cwd_error).string();
  record["stdin_base64"] = base64(input);
  record["files"] = nlohmann::json::object();
  for (int i = 1; i < argc; ++i) {
    std::error_code error;
    // Arguments that do not start with a slash are passed over, so a file named by a relative path
    // is not recorded.
    if (argv[i][0] == '/' && std::filesystem::is_regular_file(argv[i], error)) {
      record["files"][argv[i]] = base64(file_text(argv[i]));
    }
  }
  {
    // The lock ends with this block. A run that hangs later would otherwise keep other runs from
    // recording themselves.
    LockedFile calls(folder + "/." + name + ".calls.jsonl");
    write_all(calls.fd(), as_json_line(record));
  }

  for (const auto& piece : behaviour.value("output", nlohmann::json::array())) {
    const int pause = piece.value("pause_ms", 0);
    if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    if (piece.contains("wait_for")) {
      const std::filesystem::path released = piece["wait_for"].get<std::string>();
      std::error_code error;
      // There is no time limit here: the run stays until the file appears or a signal ends it.
      while (!std::filesystem::exists(released, error)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    const int fd = piece.value("stream", "out") == "err" ? 2 : 1;
    std::string text = piece.contains("text_base64") ? unbase64(piece["text_base64"].get<std::string>())
                                                     : piece.value("text", "");
    if (piece.contains("mcp_request")) {
      const auto endpoint = find_endpoint(argc, argv);
      // A failed request does not end the run; its reason takes the place of the answer.
      const std::string answer =
          endpoint ? post_to(*endpoint, piece["mcp_request"].get<std::string>()) : std::string("no endpoint");
      const auto at = text.find("{{mcp}}");
      // 7 is the length of the placeholder, and just its first occurrence is replaced. The answer
      // is written as a quoted JSON string, less the line break that as_json_line adds.
      if (at != std::string::npos) text.replace(at, 7, as_json_line(answer).substr(0, as_json_line(answer).size() - 1));
    }
    // This bypasses stdio buffering, so a reader can see the piece before the next one is due.
    write_all(fd, text);
  }

  // No signal handler is installed, so a signal such as SIGTERM ends the process by its default
  // action.
  if (behaviour.value("ending", "exit") == "hang") {
    while (true) ::pause();
  }
  return behaviour.value("exit_code", 0);
}

}  // namespace

int main(int argc, char** argv) {
  // Script values of the wrong type throw. Catching them here gives a message and a fixed exit
  // code instead of an abort.
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    give_up(std::string("script does not fit: ") + error.what());
  }
}
