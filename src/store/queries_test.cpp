#include "store/queries.h"

#include <gtest/gtest.h>

#include "store/schema.h"
#include "support/test_store.h"

namespace kelm::store {
namespace {

using fixture::show;
using fixture::TestStore;

class SingleRowRead : public TestStore {};

TEST_F(SingleRowRead, RequiredReadWithoutRowFailsAndOptionalReadGivesNone) {
  auto lock = lock_store(store());
  ASSERT_TRUE(lock);
  auto required =
      read_row(*lock, "SELECT value FROM sync_state WHERE key = ?1", {"nothing"}, text_column());
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error(), "Query returned no rows");

  auto optional = read_optional_row(*lock, "SELECT value FROM sync_state WHERE key = ?1",
                                    {"nothing"}, text_column());
  ASSERT_TRUE(optional) << optional.error();
  EXPECT_FALSE(optional->has_value());
}

TEST_F(SingleRowRead, AggregatesAlwaysAnswer) {
  auto lock = lock_store(store());
  ASSERT_TRUE(lock);
  EXPECT_EQ(show(read_row(*lock, "SELECT COUNT(*) FROM messages", {}, integer_column())), "0");
  EXPECT_EQ(
      show(read_row(*lock, "SELECT MAX(received_at) FROM messages", {}, optional_text_column())),
      "none");
}

TEST_F(SingleRowRead, ReadErrorsCarryTheirExactSentences) {
  exec(R"sql(
    INSERT INTO sync_state (key, value, updated_at) VALUES ('k', 'v', '2026-03-01T00:00:00.000Z');
    INSERT INTO facts (event, name, n, at) VALUES ('called', NULL, 7, '2026-03-01T00:00:00.000Z');
  )sql");
  auto lock = lock_store(store());
  ASSERT_TRUE(lock);
  struct Case {
    std::string_view name;
    Result<std::string> got;
    std::string_view want;
  };
  const auto as_text = [](auto result) -> Result<std::string> {
    if (!result) return fail(result.error());
    return std::string("read");
  };
  Case cases[] = {
      {"too few parameters", as_text(read_row(*lock, "SELECT ?1, ?2", {"one"}, integer_column())),
       "Wrong number of parameters passed to query. Got 1, needed 2"},
      {"too many parameters, counted to one past",
       as_text(read_row(*lock, "SELECT ?1", {"a", "b", "c"}, integer_column())),
       "Wrong number of parameters passed to query. Got 2, needed 1"},
      {"column index", as_text(read_row(*lock, "SELECT value FROM sync_state", {}, text_column(3))),
       "Invalid column index: 3"},
      {"NULL read as text", as_text(read_row(*lock, "SELECT name FROM facts", {}, text_column())),
       "Invalid column type Null at index: 0, name: name"},
      {"integer read as text", as_text(read_row(*lock, "SELECT n FROM facts", {}, text_column())),
       "Invalid column type Integer at index: 0, name: n"},
      {"text read as integer",
       as_text(read_row(*lock, "SELECT key, value FROM sync_state", {}, integer_column(1))),
       "Invalid column type Text at index: 1, name: value"},
      {"real read as integer",
       as_text(read_row(*lock, "SELECT 1.5 AS ratio", {}, integer_column())),
       "Invalid column type Real at index: 0, name: ratio"},
      {"32-bit range",
       as_text(read_row(*lock, "SELECT 4294967296", {}, [](const Row& r) { return r.int32(0); })),
       "Integer 4294967296 out of range at index 0"},
      {"text that is not UTF-8",
       as_text(read_row(*lock, "SELECT CAST(x'ff' AS TEXT)", {}, text_column())),
       "Conversion error from type Text at index: 0, invalid UTF-8 text"},
      {"SQLite's own message",
       as_text(read_row(*lock, "SELECT x FROM nowhere", {}, integer_column())),
       "no such table: nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error(), c.want);
  }
}

TEST_F(SingleRowRead, AParameterCountErrorDoesNotTouchTheDatabase) {
  {
    auto lock = lock_store(store());
    ASSERT_TRUE(lock);
    auto inserted = read_row(
        *lock, "INSERT INTO sync_state (key, value, updated_at) VALUES (?1, ?2, 'x') RETURNING key",
        {"only-key"}, text_column());
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error(), "Wrong number of parameters passed to query. Got 1, needed 2");
  }
  EXPECT_EQ(count("sync_state WHERE key = 'only-key'"), 0);
}

TEST_F(SingleRowRead, NullInAnOptionalColumnIsNone) {
  exec("INSERT INTO facts (event, name, at) VALUES ('called', NULL, '2026-03-01T00:00:00.000Z')");
  auto lock = lock_store(store());
  ASSERT_TRUE(lock);
  EXPECT_EQ(show(read_row(*lock, "SELECT name FROM facts", {}, optional_text_column())), "none");
}

TEST_F(SingleRowRead, OnlyTheFirstRowIsUsed) {
  exec(R"sql(
    INSERT INTO facts (event, name, at) VALUES ('called', 'first', '2026-03-01T00:00:00.000Z');
    INSERT INTO facts (event, name, at) VALUES ('called', 'second', '2026-03-01T00:00:00.000Z');
    INSERT INTO facts (event, name, at) VALUES ('called', 'third', '2026-03-01T00:00:00.000Z');
  )sql");
  auto lock = lock_store(store());
  ASSERT_TRUE(lock);
  EXPECT_EQ(show(read_row(*lock, "SELECT name FROM facts ORDER BY rowid DESC LIMIT 1", {},
                          text_column())),
            "third");
}

TEST_F(SingleRowRead, ValuesBindByPositionAndARepeatedPositionIsOneValue) {
  exec(R"sql(
    INSERT INTO facts (event, name, at) VALUES ('called', 'a', '2026-03-01T00:00:00.000Z');
    INSERT INTO facts (event, name, at) VALUES ('called', NULL, '2026-03-02T00:00:00.000Z');
  )sql");
  auto lock = lock_store(store());
  ASSERT_TRUE(lock);
  const std::string_view sql =
      "SELECT COUNT(*) FROM facts WHERE (?1 IS NULL OR name = ?1) AND (?2 = '' OR at >= ?2)";
  EXPECT_EQ(show(read_row(*lock, sql, {std::nullopt, ""}, integer_column())), "2");
  EXPECT_EQ(show(read_row(*lock, sql, {std::optional<std::string>("a"), ""}, integer_column())),
            "1");
  EXPECT_EQ(show(read_row(*lock, sql, {std::nullopt, "2026-03-02"}, integer_column())), "1");
  EXPECT_EQ(show(read_row(*lock, "SELECT ?1 + ?2", {true, std::uint32_t{41}}, integer_column())),
            "42");
}

TEST_F(SingleRowRead, APreparedStatementServesManyReads) {
  exec(R"sql(
    INSERT INTO sync_state (key, value, updated_at) VALUES ('a', 'one', 'x');
    INSERT INTO sync_state (key, value, updated_at) VALUES ('b', 'two', 'x');
  )sql");
  auto lock = lock_store(store());
  ASSERT_TRUE(lock);
  auto prepared = (*lock)->prepare("SELECT value FROM sync_state WHERE key = ?1");
  ASSERT_TRUE(prepared) << prepared.error();
  std::string seen;
  for (std::string_view key : {"a", "missing", "b", "a"}) {
    auto value = read_optional_row(*prepared, {key}, text_column());
    ASSERT_TRUE(value) << value.error();
    seen += value->value_or("-") + " ";
  }
  EXPECT_EQ(seen, "one - two one ");
  auto wrong = read_optional_row(*prepared, {}, text_column());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Wrong number of parameters passed to query. Got 0, needed 1");
}

TEST(LikeEscape, EscapesTheWildcardsAndTheEscapeCharacter) {
  EXPECT_EQ(like_escape("100%_a\\b"), "100\\%\\_a\\\\b");
  EXPECT_EQ(like_escape("plain@example.com"), "plain@example.com");
}

}  // namespace
}  // namespace kelm::store
