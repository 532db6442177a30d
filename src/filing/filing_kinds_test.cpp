/*
 * Checks the filing kinds' names, defaults, offers and rows, and how stored choices are read and
 * written back. The cases work on plain values and text and need no store.
 */
#include "filing/filing_kinds.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kelm::filing {
namespace {

// Walks a table in the view's order, so a new, moved or renamed kind fails here until the table is
// changed with it.
TEST(FilingKindRow, EveryKindHasARowWithItsDefaultsAndZeroCounts) {
  struct Want {
    FilingKind kind;
    std::string_view text;
    std::vector<FilingChoice> offers;
    FilingChoice default_choice;
  };
  using enum FilingChoice;
  const std::vector<Want> wants = {
      {FilingKind::kCorrespondent, "correspondent", {kAdd, kSuggest, kHide}, kAdd},
      {FilingKind::kNewPerson, "new_person", {kAdd, kSuggest, kHide}, kSuggest},
      {FilingKind::kMoneyOrExpiry, "money_or_expiry", {kAdd, kSuggest, kHide}, kAdd},
      {FilingKind::kMachineStake, "machine_stake", {kAdd, kSuggest, kHide}, kSuggest},
      {FilingKind::kSecurity, "security", {kAdd, kSuggest, kHide}, kHide},
      {FilingKind::kNoStake, "no_stake", {kAdd, kSuggest, kHide}, kHide},
      {FilingKind::kTheirs, "theirs", {kSuggest, kHide}, kSuggest},
  };
  // An ASSERT, since the loop indexes kFilingKinds by the table's length and must not run past its
  // end.
  ASSERT_EQ(kFilingKinds.size(), wants.size());
  for (std::size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(wants[i].text);
    EXPECT_EQ(kFilingKinds[i], wants[i].kind);
    EXPECT_EQ(to_string(kFilingKinds[i]), wants[i].text);
    EXPECT_EQ(parse_filing_kind(wants[i].text), wants[i].kind);
    // With no stored choices or counts, the choice in force must equal the default and both counts
    // must be 0.
    auto row = filing_kind_row(kFilingKinds[i], {}, {}, {});
    EXPECT_EQ(row.kind, wants[i].kind);
    EXPECT_EQ(row.offers, wants[i].offers);
    EXPECT_EQ(row.open, 0u);
    EXPECT_EQ(row.added, 0u);
    EXPECT_EQ(row.default_choice, wants[i].default_choice);
    EXPECT_EQ(row.choice, wants[i].default_choice);
  }
  // Names match exactly: neither a capital letter nor a leading space is forgiven.
  EXPECT_EQ(parse_filing_kind("Theirs"), std::nullopt);
  EXPECT_EQ(parse_filing_kind(" theirs"), std::nullopt);
}

TEST(FilingChoices, DamagedOrRefusedEntriesReadAsNoChoice) {
  struct Case {
    std::string_view text;
    std::string_view want;  // as the setting would be written again
  };
  // The first case drops three entries for three reasons: a choice not offered for the kind, an
  // unknown choice and an unknown kind. The third is valid JSON but not an object. The last loses
  // only its numeric entry and comes back with its keys in alphabetical order.
  const Case cases[] = {
      {R"({"theirs":"add","security":"maybe","nope":"hide"})", "{}"},
      {"not json", "{}"},
      {R"(["add"])", "{}"},
      {R"({"security":"suggest","new_person":"add","x":1})",
       R"({"new_person":"add","security":"suggest"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(choices_json(choices_from_text(c.text)), c.want);
  }
}

// The stored kAdd must win over the default kHide without changing the default shown, and the 9
// counted for kTheirs must not leak into this row.
TEST(FilingKindRow, TakesTheStoredChoiceAndTheKindsCounts) {
  auto row = filing_kind_row(FilingKind::kSecurity, {{FilingKind::kSecurity, FilingChoice::kAdd}},
                             {{FilingKind::kSecurity, 4}, {FilingKind::kTheirs, 9}},
                             {{FilingKind::kSecurity, 2}});
  EXPECT_EQ(row.choice, FilingChoice::kAdd);
  EXPECT_EQ(row.default_choice, FilingChoice::kHide);
  EXPECT_EQ(row.open, 4u);
  EXPECT_EQ(row.added, 2u);
}

}  // namespace
}  // namespace kelm::filing
