#include "filing/filing_kinds.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kelm::filing {
namespace {

TEST(FilingKindRow, EveryKindHasARowWithItsDefaultsAndZeroCounts) {
  struct Want {
    FilingKind kind;
    std::string_view text;
    std::vector<FilingChoice> choices;
    FilingChoice default_choice;
  };
  using enum FilingChoice;
  const std::vector<Want> wants = {
      {FilingKind::kCorrespondent, "correspondent", {kAdd, kSuggest, kHide}, kAdd},
      {FilingKind::kNewPerson, "new_person", {kAdd, kSuggest, kHide}, kAdd},
      {FilingKind::kMoneyOrExpiry, "money_or_expiry", {kAdd, kSuggest, kHide}, kAdd},
      {FilingKind::kMachineStake, "machine_stake", {kAdd, kSuggest, kHide}, kAdd},
      {FilingKind::kSecurity, "security", {kAdd, kSuggest, kHide}, kAdd},
      {FilingKind::kNoStake, "no_stake", {kAdd, kSuggest, kHide}, kHide},
      {FilingKind::kTheirs, "theirs", {kSuggest, kHide}, kSuggest},
  };
  ASSERT_EQ(kFilingKinds.size(), wants.size());
  for (std::size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(wants[i].text);
    EXPECT_EQ(kFilingKinds[i], wants[i].kind);
    EXPECT_EQ(to_string(kFilingKinds[i]), wants[i].text);
    auto row = filing_kind_row(kFilingKinds[i], {}, {}, {});
    EXPECT_EQ(row.kind, wants[i].kind);
    EXPECT_EQ(row.choices, wants[i].choices);
    EXPECT_EQ(row.waiting, 0);
    EXPECT_EQ(row.filed, 0);
    EXPECT_EQ(row.default_choice, wants[i].default_choice);
    EXPECT_EQ(row.choice, wants[i].default_choice);
  }
}

TEST(FilingKindRow, TakesTheStoredChoiceAndTheKindsCounts) {
  auto row = filing_kind_row(FilingKind::kSecurity, {{FilingKind::kSecurity, FilingChoice::kHide}},
                             {{FilingKind::kSecurity, 4}, {FilingKind::kTheirs, 9}},
                             {{FilingKind::kSecurity, 2}});
  EXPECT_EQ(row.choice, FilingChoice::kHide);
  EXPECT_EQ(row.default_choice, FilingChoice::kAdd);
  EXPECT_EQ(row.waiting, 4);
  EXPECT_EQ(row.filed, 2);
}

}  // namespace
}  // namespace kelm::filing
