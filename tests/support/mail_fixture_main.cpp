// kelm_mail_fixture: a private Dovecot with seeded mail and a private Secret Service, for the
// end-to-end tests, which cannot link the C++ fixtures. It reads a JSON file of messages
// ([{user, folder, content, flags, receivedMs}]; user alice unless named, or bob), seeds them,
// prints one JSON line with what a test needs ({imapPort, imapsPort, certificate, bus, user,
// password, users, pid}) and runs until its standard input closes. Each line it reads meanwhile is
// one more message of that form, delivered at once; it answers {"seeded": true} or {"error": …}.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/dovecot.h"
#include "support/secret_service.h"

namespace {

int fail_with(const std::string& why) {
  std::fprintf(stderr, "kelm_mail_fixture: %s\n", why.c_str());
  return 1;
}

// One message of the file or of a line; none when it has no content.
std::optional<std::pair<std::string, kelm::support::SeedMessage>> seed_of(const nlohmann::json& item) {
  if (!item.is_object() || !item.contains("content") || !item["content"].is_string()) return std::nullopt;
  kelm::support::SeedMessage seed;
  seed.folder = item.value("folder", std::string("INBOX"));
  seed.content = item["content"].get<std::string>();
  if (item.contains("flags") && item["flags"].is_array()) {
    for (const auto& flag : item["flags"]) {
      if (flag.is_string()) seed.flags.push_back(flag.get<std::string>());
    }
  }
  if (item.contains("receivedMs") && item["receivedMs"].is_number()) {
    seed.received = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(item["receivedMs"].get<std::int64_t>()));
  }
  return std::pair(item.value("user", std::string("alice")), std::move(seed));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelm::support;
  if (argc != 2) return fail_with("usage: kelm_mail_fixture MESSAGES.json");
  std::ifstream file(argv[1]);
  std::stringstream text;
  text << file.rdbuf();
  const auto list = nlohmann::json::parse(text.str(), nullptr, false);
  if (!list.is_array()) return fail_with("the messages file is not a JSON list");

  auto service = ensure_secret_service();
  if (!service) return fail_with(service.error());
  const std::vector<MailUser> users = {{"alice", "secret123"}, {"bob", "hunter22"}};
  auto started = Dovecot::start(users);
  if (!started) return fail_with(started.error());
  auto& dovecot = **started;

  std::map<std::string, std::vector<SeedMessage>> seeds;
  for (const auto& item : list) {
    auto seed = seed_of(item);
    if (!seed) return fail_with("every message needs its content as text");
    seeds[seed->first].push_back(std::move(seed->second));
  }
  for (const auto& [user, messages] : seeds) {
    if (auto seeded = dovecot.seed_many(user, messages); !seeded) return fail_with(seeded.error());
  }

  const nlohmann::json ready = {{"imapPort", dovecot.imap_port()},
                                {"imapsPort", dovecot.imaps_port()},
                                {"certificate", dovecot.certificate().string()},
                                {"bus", service.value()->bus_address},
                                {"user", "alice"},
                                {"password", "secret123"},
                                {"users", {{"alice", "secret123"}, {"bob", "hunter22"}}},
                                {"pid", dovecot.pid()}};
  std::cout << ready.dump() << std::endl;

  // Until the test lets go of standard input.
  std::string line;
  while (std::getline(std::cin, line)) {
    auto seed = seed_of(nlohmann::json::parse(line, nullptr, false));
    if (!seed) {
      std::cout << nlohmann::json{{"error", "a message needs its content as text"}}.dump() << std::endl;
      continue;
    }
    auto seeded = dovecot.seed(seed->first, seed->second);
    std::cout << (seeded ? nlohmann::json{{"seeded", true}} : nlohmann::json{{"error", seeded.error()}}).dump()
              << std::endl;
  }
  dovecot.stop();
  return 0;
}
