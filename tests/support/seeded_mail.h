#pragma once
// Mail written into a store the way a mail pass writes it, for the program tests that then drive
// the built program over it: each envelope stored, its body fetched ("available"), every message
// classified against the founder's address, and the chains assigned.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/chains.h"
#include "index/messages.h"
#include "index/noise_store.h"
#include "store/store.h"

namespace kelm::support {

struct SeededMessage {
  std::string id;
  std::string thread;
  std::string subject;
  std::string from;
  std::string at;  // RFC 3339 UTC
  std::string body;
  std::vector<std::string> to;
  std::string direction = "inbound";
  std::optional<std::string> name = std::nullopt;
  std::string account = "acct";
};

// A failed step fails the calling test.
inline void seed_mail(store::Store& store, const std::vector<SeededMessage>& seeds, std::string_view owner) {
  std::vector<index::NewMessage> batch;
  for (const auto& s : seeds) {
    index::NewMessage m;
    m.id = s.id;
    m.account = s.account;
    m.thread_id = s.thread;
    m.subject = s.subject;
    m.from_email = s.from;
    m.from_name = s.name;
    m.received_at = s.at;
    m.direction = s.direction;
    batch.push_back(std::move(m));
  }
  auto stored = index::upsert_message(store, batch);
  ASSERT_TRUE(stored) << stored.error();
  for (const auto& s : seeds) {
    index::FetchedDetail detail;
    detail.id = s.id;
    detail.to = s.to;
    detail.server_body_state = "available";
    detail.body = s.body;
    auto recorded = index::record_message_detail(store, detail);
    ASSERT_TRUE(recorded) << recorded.error();
  }
  auto classified = index::classify_unclassified(store, {std::string(owner)}, 1000);
  ASSERT_TRUE(classified) << classified.error();
  auto chained = index::assign_chains(store);
  ASSERT_TRUE(chained) << chained.error();
}

}  // namespace kelm::support
