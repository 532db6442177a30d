// kelm_mail_fixture: a private Dovecot with seeded mail and a private Secret Service, for the
// end-to-end tests, which cannot link the C++ fixtures. It reads a JSON file of messages
// ([{folder, content, flags, receivedMs}]), seeds them, prints one JSON line with what a test
// needs ({imapPort, imapsPort, certificate, bus}) and runs until its standard input closes.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/dovecot.h"
#include "support/secret_service.h"

namespace {

int fail_with(const std::string& why) {
  std::fprintf(stderr, "kelm_mail_fixture: %s\n", why.c_str());
  return 1;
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
  auto started = Dovecot::start();
  if (!started) return fail_with(started.error());
  auto& dovecot = **started;

  std::vector<SeedMessage> seeds;
  for (const auto& item : list) {
    if (!item.is_object() || !item.contains("content") || !item["content"].is_string()) {
      return fail_with("every message needs its content as text");
    }
    SeedMessage seed;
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
    seeds.push_back(std::move(seed));
  }
  if (auto seeded = dovecot.seed_many("alice", seeds); !seeded) return fail_with(seeded.error());

  const nlohmann::json ready = {{"imapPort", dovecot.imap_port()},
                                {"imapsPort", dovecot.imaps_port()},
                                {"certificate", dovecot.certificate().string()},
                                {"bus", service.value()->bus_address},
                                {"user", "alice"},
                                {"password", "secret123"}};
  std::cout << ready.dump() << std::endl;

  // Until the test lets go of standard input.
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  dovecot.stop();
  return 0;
}
