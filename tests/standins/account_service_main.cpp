// The account service stand-in as a program of its own, for the browser tests: it serves the
// records it is given, starts a private Secret Service and stores a session the stand-in knows in
// it, so that a kelm started on the same bus is signed in. It prints one JSON line
// {"bus", "endpoints"} (the session bus address and the endpoints file's content), then takes
// one JSON order a line on standard input and answers each with one JSON line:
//   {"script": {"method", "path", "replies": [{"status", "body"}]}}  the next replies of a route
//   {"requests": PATH}  the requests of the API to that path so far: [{"method", "ifMatch",
//   "body"}]
// It ends when its standard input closes.
//
//   kelm_account_service RECORDS.json
// RECORDS.json: {"account": what "/v1/me" answers, "tasks": [...], "emails": [...], "events":
// [...], "contacts": [...], "brief": what "/v1/brief" answers, "calendarWindow": the calendar
// pages' "window", "pageSize": N, "writePauseMs": N}, each optional

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/tokens.h"
#include "platform/keychain.h"
#include "standins/account_records.h"
#include "standins/account_service.h"
#include "support/secret_service.h"

namespace {

using nlohmann::json;
using kelm::standins::Face;

std::vector<json> list_of(const json& records, const char* key) {
  std::vector<json> items;
  if (records.contains(key) && records[key].is_array()) {
    for (const auto& item : records[key]) items.push_back(item);
  }
  return items;
}

json answer(kelm::standins::AccountService& service, const json& order) {
  if (order.contains("script") && order["script"].is_object()) {
    const auto& script = order["script"];
    std::vector<kelm::support::StandinReply> replies;
    for (const auto& reply : script.value("replies", json::array())) {
      replies.push_back(kelm::support::json_reply(reply.value("status", 200), reply.value("body", std::string("{}"))));
    }
    service.script(Face::Api, script.value("method", std::string("GET")), script.value("path", std::string("/")),
                   std::move(replies));
    return {{"ok", true}};
  }
  if (order.contains("requests") && order["requests"].is_string()) {
    json out = json::array();
    for (const auto& request : service.requests_to(Face::Api, order["requests"].get<std::string>())) {
      out.push_back({{"method", request.method}, {"ifMatch", request.header("if-match")}, {"body", request.body}});
    }
    return out;
  }
  return {{"error", "an order is {\"script\": …} or {\"requests\": PATH}"}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kelm_account_service RECORDS.json\n");
    return 2;
  }
  std::ifstream file(argv[1]);
  const json records = json::parse(std::string(std::istreambuf_iterator<char>(file), {}), nullptr, false);
  if (!records.is_object()) {
    std::fprintf(stderr, "%s does not hold a JSON object\n", argv[1]);
    return 2;
  }
  auto secrets = kelm::support::ensure_secret_service();
  if (!secrets) {
    std::fprintf(stderr, "the Secret Service did not start: %s\n", secrets.error().c_str());
    return 1;
  }

  kelm::standins::AccountService service;
  if (records.contains("account")) service.set_account_json(records["account"].dump());
  kelm::standins::RecordData data;
  data.tasks = list_of(records, "tasks");
  data.emails = list_of(records, "emails");
  data.events = list_of(records, "events");
  data.contacts = list_of(records, "contacts");
  if (records.contains("brief")) data.brief = records["brief"];
  if (records.contains("calendarWindow")) data.calendar_window = records["calendarWindow"];
  data.page_size = records.value("pageSize", std::size_t{50});
  data.write_pause = std::chrono::milliseconds(records.value("writePauseMs", 0));
  kelm::standins::serve_records(service, std::move(data));

  const auto issued = service.issue_session();
  auto stored = kelm::platform::keychain_set(
      kelm::platform::keychain_service(), kelm::cloud::kTokensAccount,
      kelm::cloud::tokens_json({issued.access_token, issued.refresh_token, kelm::cloud::unix_now_secs() + 3600, {}}));
  if (!stored) {
    std::fprintf(stderr, "the session was not stored: %s\n", stored.error().c_str());
    return 1;
  }

  std::cout << json{{"bus", (*secrets)->bus_address}, {"endpoints", json::parse(service.endpoints_json())}}.dump()
            << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    const json order = json::parse(line, nullptr, false);
    std::cout << (order.is_object() ? answer(service, order) : json{{"error", "not a JSON object"}}).dump() << std::endl;
  }
  return 0;
}
