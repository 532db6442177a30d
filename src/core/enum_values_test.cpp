/*
 * Checks that enumerators are listed by value and types named without their namespaces, using
 * small enumerations declared in nested namespaces and in a class.
 */
#include "core/enum_values.h"

#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

namespace kelm {
namespace outer::inner {

enum class Tide : std::uint8_t { kLow, kHigh, kSpring };
// The gaps show that unnamed values are skipped; 60 stays below 63, the last value probed, which
// must have no name.
enum class Sparse : std::uint8_t { kZero, kTwo = 2, kSixty = 60 };
struct Boat {
  enum class Sail : std::int16_t { kMain, kJib };
};

}  // namespace outer::inner
namespace {

using outer::inner::Boat;
using outer::inner::Sparse;
using outer::inner::Tide;

TEST(EnumValues, ListsEveryEnumeratorInOrderOfValue) {
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(enum_values<Tide>(), (std::array{Tide::kLow, Tide::kHigh, Tide::kSpring}));
  EXPECT_EQ(enum_values<Sparse>(), (std::array{Sparse::kZero, Sparse::kTwo, Sparse::kSixty}));
  EXPECT_EQ(enum_values<Boat::Sail>(), (std::array{Boat::Sail::kMain, Boat::Sail::kJib}));
}

TEST(EnumValues, NamesTheTypeAfterItsClassesWithoutItsNamespaces) {
  EXPECT_EQ(enum_type_name<Tide>(), "Tide");
  EXPECT_EQ(enum_type_name<Boat::Sail>(), "BoatSail");
}

}  // namespace
}  // namespace kelm
