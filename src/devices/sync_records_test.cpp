// The pushed items, their ids, cuts and batches, and the readers of the push and pull answers.

#include "devices/sync_records.h"

#include <gtest/gtest.h>

#include "core/crypto.h"

namespace kelm::devices {
namespace {

using nlohmann::json;

TEST(SyncId, PlainIdsGoUnchangedAndEverythingElseIsHashed) {
  const std::string fingerprint(64, 'c');
  struct Case {
    std::string id;
    std::string want;
  };
  // The cases bracket the length limit, with 128 bytes unchanged and 129 hashed, and take in each
  // allowed mark, two forbidden bytes (the bar and the space) and the empty text.
  const Case cases[] = {
      {"acct|topic:x", "h." + sha256_hex("acct|topic:x")},
      {fingerprint, fingerprint},
      {std::string(128, 'a'), std::string(128, 'a')},
      {std::string(129, 'a'), "h." + sha256_hex(std::string(129, 'a'))},
      {"", "h." + sha256_hex("")},
      {"a-b.c:d_e", "a-b.c:d_e"},
      {"a b", "h." + sha256_hex("a b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(sync_id(c.id), c.want);
  }
}

// Filled by position, so the values must follow the member order of ChainSummaryRow. The two
// instants differ on purpose: the first is how far the summary reaches and the second is when it
// was written, and a mix-up would show in the checks of generated_at and updated_at.
index::ChainSummaryRow summary_row(std::string id, std::string summary) {
  return {std::move(id), std::move(summary), "2026-01-01T00:00:00.000Z", 3, "reader", "2026-01-02T00:00:00.000Z"};
}

TEST(SummaryItem, IsCutToWholeCharactersAndABlankSummaryGivesNone) {
  std::string long_summary;
  for (int i = 0; i < 1000; ++i) long_summary += "\u20AC";  // 3000 bytes
  auto item = summary_item(summary_row("acct|c", long_summary));
  ASSERT_TRUE(item);
  const std::string sent = item->data["summary"];
  // The euro sign takes three bytes in UTF-8, and 682 of them make 2,046. One more would pass the
  // limit of 2,048, and a cut at exactly 2,048 would split a character.
  EXPECT_EQ(sent.size(), 2046u);
  EXPECT_EQ(item->kind, "summary");
  EXPECT_EQ(item->id, sync_id("acct|c"));
  EXPECT_EQ(item->generated_at, "2026-01-02T00:00:00.000Z");
  EXPECT_EQ(item->updated_at, "2026-01-02T00:00:00.000Z");
  EXPECT_EQ(write_push_item(*item)["for_date"], nullptr);
  EXPECT_FALSE(summary_item(summary_row("acct|c", "   \n")));
  auto negative = summary_row("acct|c", "x");
  // A count below zero must go out as 0.
  negative.message_count = -4;
  EXPECT_EQ(summary_item(negative)->data["message_count"], 0);
  // The summary itself goes untrimmed.
  EXPECT_EQ(summary_item(summary_row("acct|c", " x "))->data["summary"], " x ");
}

// `at` is the instant of the standing, and the two arguments compete for updated_at. The action
// text of 600 bytes is over its limit of 500, and due_raw stays unset so that its null can be
// checked.
ledger::Obligation obligation(std::string at, std::string last_seen) {
  ledger::Obligation o;
  o.id = "o1";
  o.action_text = std::string(600, 'a');
  o.evidence_message_id = "msg";
  o.addressed = ledger::Addressed::kDirectly;
  o.confidence = 0.5;
  o.first_seen_at = "2026-01-01T00:00:00.000Z";
  o.last_seen_at = std::move(last_seen);
  o.standing = ledger::Standing{ledger::ObligationVerdict::kNotOwed, ledger::DecisionSource::kKelm, std::move(at),
                                false, true};
  return o;
}

TEST(ObligationItem, TakesTheLaterInstantClampsConfidenceAndSendsEvidenceOnlyWhenAllowed) {
  auto later_standing = obligation_item(obligation("2026-02-01T00:00:00.000Z", "2026-01-05T00:00:00.000Z"), true);
  ASSERT_TRUE(later_standing);
  EXPECT_EQ(later_standing->updated_at, "2026-02-01T00:00:00.000Z");
  EXPECT_EQ(later_standing->data["action_text"].get<std::string>().size(), 500u);
  EXPECT_EQ(later_standing->data["evidence_message_id"], "msg");
  EXPECT_EQ(later_standing->data["verdict"], "not_owed");
  EXPECT_EQ(later_standing->data["standing"]["housekeeping"], true);
  EXPECT_EQ(later_standing->data["due_raw"], nullptr);
  // The other way round from the case above: the last sighting is now later than the standing and
  // gives the instant.
  EXPECT_EQ(obligation_item(obligation("2026-01-01T00:00:00.000Z", "2026-01-05T00:00:00.000Z"), true)->updated_at,
            "2026-01-05T00:00:00.000Z");
  // "a" and "b" are no instants, but updated_at is found by comparing texts, and this check does
  // not look at it.
  EXPECT_EQ(obligation_item(obligation("a", "b"), false)->data["evidence_message_id"], nullptr);

  struct Case {
    std::optional<double> confidence;
    json want;
  };
  // Above the range, below it, inside it, absent and not a number. The last needs the check for a
  // finite value, because clamping leaves NaN as it is.
  const Case cases[] = {{1.7, 1.0}, {-0.2, 0.0}, {0.25, 0.25}, {std::nullopt, nullptr}, {std::nan(""), nullptr}};
  for (const auto& c : cases) {
    auto o = obligation("a", "b");
    o.confidence = c.confidence;
    EXPECT_EQ(obligation_item(o, true)->data["confidence"], c.want);
  }
  auto long_evidence = obligation("a", "b");
  // One byte over the limit gives null, not a cut id; the 256 bytes tried next go whole.
  long_evidence.evidence_message_id = std::string(257, 'm');
  EXPECT_EQ(obligation_item(long_evidence, true)->data["evidence_message_id"], nullptr);
  long_evidence.evidence_message_id = std::string(256, 'm');
  EXPECT_EQ(obligation_item(long_evidence, true)->data["evidence_message_id"], std::string(256, 'm'));
  auto undecided = obligation("a", "b");
  undecided.standing.reset();
  EXPECT_FALSE(obligation_item(undecided, true));
}

// An entry whose item's compact JSON is exactly `bytes` long.
PushEntry sized_entry(std::size_t bytes, std::string cursor = "c") {
  PushItem item{"summary", "i", std::nullopt, "g", "u", false, json{{"s", ""}}};
  // Measures the item with an empty text first, then fills up the difference. Each "x" needs no
  // escape and adds exactly one byte. `bytes` must not be smaller than this base, or the unsigned
  // subtraction would wrap to a huge length.
  const std::size_t base = write_push_item(item).dump().size();
  item.data = json{{"s", std::string(bytes - base, 'x')}};
  // Checks the helper itself, since the limit tests below depend on sizes that are right to the
  // byte.
  EXPECT_EQ(write_push_item(item).dump().size(), bytes);
  return {std::move(cursor), std::move(item)};
}

std::vector<std::size_t> sizes(const std::vector<std::vector<PushEntry>>& batches) {
  std::vector<std::size_t> out;
  for (const auto& batch : batches) out.push_back(batch.size());
  return out;
}

TEST(Batches, HoldAtMostAHundredItemsAndNineHundredThousandBytes) {
  std::vector<PushEntry> small;
  // 101 items of 200 bytes come to only 20,200, so here it is the item count that closes the
  // batch.
  for (int i = 0; i < 101; ++i) small.push_back(sized_entry(200));
  EXPECT_EQ(sizes(batch_push_items(small)), (std::vector<std::size_t>{100, 1}));

  // Two items make 800,000 bytes and a third would make 1,200,000, so here it is the size that
  // closes the batch.
  EXPECT_EQ(sizes(batch_push_items({sized_entry(400'000), sized_entry(400'000), sized_entry(400'000)})),
            (std::vector<std::size_t>{2, 1}));

  // The first item fills a batch to the byte, the second is one byte too large for any batch and
  // is left out, and the third needs a new batch because 900,150 is over the limit. The cursor
  // names show which entries remain.
  auto batches = batch_push_items({sized_entry(900'000, "exact"), sized_entry(900'001, "over"), sized_entry(150, "after")});
  ASSERT_EQ(sizes(batches), (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(batches[0][0].first, "exact");
  EXPECT_EQ(batches[1][0].first, "after");
  EXPECT_TRUE(batch_push_items({}).empty());
}

TEST(SyncAnswers, AreReadByKeyOrPositionAndRefusedWhole) {
  // The first result is an object without seq, and the second is an array whose places follow the
  // field order of the shape.
  auto pushed = read_push_answer(R"({"results":[{"kind":"summary","id":"a","status":"accepted"},["obligation","b","stale",7]]})");
  ASSERT_TRUE(pushed) << pushed.error();
  ASSERT_EQ(pushed->results.size(), 2u);
  EXPECT_FALSE(pushed->results[0].seq);
  EXPECT_EQ(pushed->results[1].seq, 7);
  // An array with two of the four places is refused, and the whole answer with it.
  auto short_result = read_push_answer(R"({"results":[["obligation","b"]]})");
  ASSERT_FALSE(short_result);
  EXPECT_NE(short_result.error().find("struct PushResult with 4 elements"), std::string::npos) << short_result.error();

  auto pulled = read_pull_answer(R"({"items":[{"kind":"k","id":"i","generated_at":"g","updated_at":"u","seq":3}],"next_since":3})");
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_FALSE(pulled->has_more);
  EXPECT_FALSE(pulled->items[0].deleted);
  // In order: null for a key that may only be left out, an item without seq, null for deleted, a
  // number given as text, a number one above the largest 64-bit signed value, a repeated key, and
  // an array that ends before next_since.
  const std::string refused[] = {
      R"({"items":[],"next_since":3,"has_more":null})",
      R"({"items":[{"kind":"k","id":"i","generated_at":"g","updated_at":"u"}],"next_since":3})",
      R"({"items":[{"kind":"k","id":"i","generated_at":"g","updated_at":"u","seq":1,"deleted":null}],"next_since":3})",
      R"({"items":[],"next_since":"3"})",
      R"({"items":[],"next_since":9223372036854775808})",
      R"({"items":[],"next_since":1,"next_since":2})",
      R"([[]])",
  };
  for (const auto& body : refused) {
    SCOPED_TRACE(body);
    auto answer = read_pull_answer(body);
    ASSERT_FALSE(answer);
  }
  auto short_pull = read_pull_answer(R"([[], 3])");
  EXPECT_TRUE(short_pull) << "has_more may be left off the end";
}

TEST(PulledRow, KeepsTheDataAsCompactTextAndNoneForADeletedItem) {
  auto answer = read_pull_answer(
      R"({"items":[{"kind":"k","id":"i","generated_at":"g","updated_at":"u","seq":1,"data":{"b":1, "a":[1, 2]}},)"
      R"({"kind":"k","id":"j","generated_at":"g","updated_at":"u","seq":2,"deleted":true,"data":{"a":1}},)"
      R"({"kind":"k","id":"n","generated_at":"g","updated_at":"u","seq":3,"data":null,"device_id":"d"}],"next_since":3})");
  ASSERT_TRUE(answer) << answer.error();
  // The space after the comma is gone and "a" now stands before "b", since JSON objects keep their
  // members in key order.
  EXPECT_EQ(pulled_row(answer->items[0]).data, R"({"a":[1,2],"b":1})");
  // The envelope does carry data; the deletion alone is what leaves the row without it.
  EXPECT_FALSE(pulled_row(answer->items[1]).data);
  EXPECT_TRUE(pulled_row(answer->items[1]).deleted);
  // An explicit null is treated like absent data, so the row does not hold the text "null".
  EXPECT_FALSE(pulled_row(answer->items[2]).data);
  EXPECT_EQ(pulled_row(answer->items[2]).device_id, "d");
}

}  // namespace
}  // namespace kelm::devices
