#include "support/kelm_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/websocket_client.h"

namespace kelm::support {

std::filesystem::path kelm_binary() { return KELM_PROGRAM_PATH; }

Environment kelm_environment(const std::filesystem::path& folder) {
  Environment environment = current_environment();
  for (auto it = environment.begin(); it != environment.end();) {
    const std::string& name = it->first;
    bool drop = name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "OLLAMA_HOST" ||
                name.starts_with("KELM_");
    it = drop ? environment.erase(it) : std::next(it);
  }
  point_home_into(environment, folder);
  // No desktop handler of this machine (a real browser) may be started by a program under test.
  for (const auto& [name, sub] : {std::pair{"XDG_DATA_DIRS", "system/share"}, std::pair{"XDG_CONFIG_DIRS", "system/xdg"}}) {
    std::filesystem::path dir = folder / sub;
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    environment[name] = dir.string();
  }
  return environment;
}

namespace {

Result<KelmRun> kelm_run_of(const ProgramRun& ran) {
  if (ran.signal != 0) return fail("kelm ended by signal " + std::to_string(ran.signal) + ": " + ran.err);
  KelmRun run;
  run.exit_code = ran.exit_code;
  run.err = ran.err;
  std::istringstream out(ran.out);
  std::string line;
  while (std::getline(out, line)) {
    try {
      run.lines.push_back(nlohmann::ordered_json::parse(line));
    } catch (const nlohmann::json::exception&) {
      return fail("kelm printed a line that is not JSON: " + line);
    }
  }
  return run;
}

}  // namespace

Result<KelmRun> run_kelm(const std::vector<std::string>& args, const Environment& environment, std::string input) {
  ProgramCall call;
  call.argv.push_back(kelm_binary().string());
  call.argv.insert(call.argv.end(), args.begin(), args.end());
  call.environment = environment;
  call.input = std::move(input);
  KELM_TRY(const ProgramRun ran, run_program(call));
  return kelm_run_of(ran);
}

Result<MeasuredKelmRun> run_kelm_measured(const std::vector<std::string>& args,
                                          const Environment& environment,
                                          const std::filesystem::path& dir, std::string input) {
  const std::filesystem::path report = dir / "measured.txt";
  ProgramCall call;
  call.argv = {KELM_MEASURE_CHILD_PATH, report.string(), "--", kelm_binary().string()};
  call.argv.insert(call.argv.end(), args.begin(), args.end());
  call.environment = environment;
  call.input = std::move(input);
  KELM_TRY(ProgramRun ran, run_program(call));
  if (ran.exit_code != 0) return fail("the measuring helper failed: " + ran.err);
  std::ifstream in(report);
  MeasuredKelmRun measured;
  if (!(in >> ran.exit_code >> ran.signal >> measured.peak_kib))
    return fail("the measuring helper wrote no report to " + report.string());
  KELM_TRY(measured.run, kelm_run_of(ran));
  return measured;
}

nlohmann::ordered_json call_kelm(const Environment& environment, const std::string& name,
                                 const nlohmann::json& args, std::string& err) {
  auto ran = run_kelm({"--call", name, args.dump()}, environment);
  EXPECT_TRUE(ran) << name << ": " << ran.error();
  if (!ran || ran->lines.empty()) return nullptr;
  EXPECT_EQ(ran->exit_code, ran->lines.back()["ok"] == true ? 0 : 1) << name << ": " << ran->err;
  err = ran->err;
  return ran->lines.back();
}

KelmSession::KelmSession(const Environment& environment, const std::filesystem::path& dir,
                         const std::vector<std::string>& options)
    : out_(dir / "calls.out") {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir / "calls.err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> words = {kelm_binary().string(), "--calls"};
  words.insert(words.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  in_ = fds[1];
}

KelmSession::~KelmSession() {
  if (in_ >= 0) ::close(in_);
  if (pid_ <= 0) return;
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

Result<ServedKelm> serve_kelm(const Environment& environment, const std::filesystem::path& dir,
                              const std::vector<std::string>& options) {
  ProgramCall serve;
  serve.argv = {kelm_binary().string(), "--serve"};
  serve.argv.insert(serve.argv.end(), options.begin(), options.end());
  serve.environment = environment;
  KELM_TRY(auto program, start_program(serve, dir / "serve.out", dir / "serve.err"));
  KELM_TRY(auto first, wait_for_text(dir / "serve.out", "\n", std::chrono::seconds(20)));
  const std::string address = first.substr(0, first.find('\n'));
  constexpr std::string_view kHost = "http://127.0.0.1:";
  const auto token_at = address.find("/#token=");
  if (!address.starts_with(kHost) || token_at == std::string::npos) {
    return fail("not the page's address: " + address);
  }
  const auto port = static_cast<std::uint16_t>(
      std::stoi(address.substr(kHost.size(), token_at - kHost.size())));
  KELM_TRY(auto page, WebSocketClient::connect(port, "/ipc?token=" + address.substr(token_at + 8)));
  return ServedKelm{std::move(program), std::move(page)};
}

void KelmSession::end_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::optional<int> KelmSession::wait_exit(std::chrono::milliseconds within) {
  if (pid_ <= 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + within;
  while (true) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int KelmSession::send(const std::string& cmd, const nlohmann::json& args) {
  const int id = ++next_id_;
  const std::string line = nlohmann::json({{"id", id}, {"cmd", cmd}, {"args", args}}).dump() + "\n";
  EXPECT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  return id;
}

std::vector<nlohmann::ordered_json> KelmSession::lines() const {
  std::vector<nlohmann::ordered_json> out;
  std::ifstream in(out_);
  std::string text;
  while (std::getline(in, text)) {
    auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) out.push_back(std::move(parsed));
  }
  return out;
}

bool KelmSession::wait(const std::function<bool(const std::vector<nlohmann::ordered_json>&)>& done) const {
  for (int i = 0; i < 1500; ++i) {
    if (done(lines())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

nlohmann::ordered_json KelmSession::result(int id) const {
  nlohmann::ordered_json found;
  wait([&](const std::vector<nlohmann::ordered_json>& lines) {
    for (const auto& line : lines) {
      if (line.value("t", "") == "result" && line.value("id", 0) == id) {
        found = line;
        return true;
      }
    }
    return false;
  });
  return found;
}

nlohmann::ordered_json KelmSession::call(const std::string& cmd, const nlohmann::json& args) {
  return result(send(cmd, args));
}

std::vector<nlohmann::ordered_json> KelmSession::channel_data() const {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& line : lines()) {
    if (line.value("t", "") == "chan" && line.contains("data")) out.push_back(line["data"]);
  }
  return out;
}

Result<nlohmann::ordered_json> page_call(WebSocketClient& page, int id, const std::string& cmd,
                                         const nlohmann::json& args, std::chrono::seconds limit) {
  const nlohmann::json request{{"t", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}};
  KELM_TRY_VOID(page.send(request.dump()));
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    KELM_TRY(auto text, page.receive(std::max(left, std::chrono::milliseconds(1))));
    auto message = nlohmann::ordered_json::parse(text, nullptr, false);
    if (message.is_discarded()) return fail("serve mode sent a message that is not JSON: " + text);
    if (message.value("t", "") == "result" && message.value("id", -1) == id) return message;
  }
  return fail(cmd + " was not answered within " + std::to_string(limit.count()) + " s");
}

}  // namespace kelm::support
