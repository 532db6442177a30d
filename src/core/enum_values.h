#pragma once
// The enumerators of an enumeration and its bare type name, found at compile time from its
// definition alone, so that what is derived from an enumeration's values (the page's union of its
// names) cannot miss one added later. The values 0 to kEnumProbeLimit - 1 are looked at: ours are
// numbered from 0, and one that grows to name the last of them does not compile, so that none
// outgrows the probe unnoticed.
//
// The compiler spells a template argument in a function's signature by its enumerator's name, or
// as a cast, "(ns::Kind)7", for a value no enumerator names. The check at the end of this file
// fails the build under a compiler that spells them otherwise.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kelm {

// More than the largest of our enumerations holds; each value probed costs compile time in every
// file that derives anything from an enumeration's values.
inline constexpr int kEnumProbeLimit = 64;

namespace enum_detail {

template <auto V>
constexpr bool is_enumerator() {
  constexpr std::string_view kBefore = "constexpr bool kelm::enum_detail::is_enumerator() [with auto V = ";
  return __PRETTY_FUNCTION__[kBefore.size()] != '(';
}

template <class E, int... I>
constexpr auto list_enumerators(std::integer_sequence<int, I...>) {
  constexpr bool kNamed[] = {is_enumerator<static_cast<E>(I)>()...};
  static_assert(!kNamed[sizeof...(I) - 1], "an enumeration this large needs a larger kEnumProbeLimit");
  constexpr std::size_t kCount = (std::size_t{0} + ... + (kNamed[I] ? 1u : 0u));
  std::array<E, kCount> out{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < sizeof...(I); ++i) {
    if (kNamed[i]) out[at++] = static_cast<E>(i);
  }
  return out;
}

// Read when called rather than when compiled: only the page's declarations ask for names.
template <class E>
std::string type_name() {
  const std::string_view signature = __PRETTY_FUNCTION__;
  const std::size_t begin = signature.find(" = ") + 3;
  std::string_view rest = signature.substr(begin, signature.find_first_of(";]", begin) - begin);
  // Namespaces are lower case and types are not: the type's own name and its classes' stay.
  std::string name;
  while (!rest.empty()) {
    const std::size_t colon = rest.find("::");
    const std::string_view part = rest.substr(0, colon);
    if (!part.empty() && part.front() >= 'A' && part.front() <= 'Z') name += part;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 2);
  }
  return name;
}

}  // namespace enum_detail

// Every enumerator of E, in ascending order of value. Scoped enumerations only: every value of
// their underlying type is one of theirs, so each probe is a constant.
template <class E>
constexpr auto enum_values() {
  static_assert(std::is_scoped_enum_v<E>);
  return enum_detail::list_enumerators<E>(std::make_integer_sequence<int, kEnumProbeLimit>{});
}

// The name of E without its namespaces, with the classes it is declared in before it:
// "BallInCourt" for kelm::ledger::BallInCourt, "PowerSourceKind" for
// kelm::model::PowerSource::Kind.
template <class E>
std::string enum_type_name() {
  static_assert(std::is_enum_v<E>);
  return enum_detail::type_name<E>();
}

namespace enum_detail {

struct Holder {
  enum class Check : unsigned char { kFirst, kSecond, kFourth = 3 };
};
static_assert(enum_values<Holder::Check>() ==
                  std::array{Holder::Check::kFirst, Holder::Check::kSecond, Holder::Check::kFourth},
              "this compiler spells template arguments in a way enum_values cannot read");

}  // namespace enum_detail

}  // namespace kelm
