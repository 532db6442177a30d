#pragma once
// Errors as values. A fallible function returns Result<T>: the value, or the sentence the founder
// reads. KELM_TRY and friends return early with the error.

#include <expected>
#include <string>
#include <utility>

namespace kelm {

// A class, not an alias: std::expected is not [[nodiscard]] in libstdc++ 12, and a dropped error
// must not compile quietly.
template <class T>
struct [[nodiscard]] Result : std::expected<T, std::string> {
  using std::expected<T, std::string>::expected;
  Result(std::expected<T, std::string> e) : std::expected<T, std::string>(std::move(e)) {}
};

inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected(std::move(sentence));
}

// A Result<void> that succeeded.
inline Result<void> ok() { return {}; }

}  // namespace kelm

#define KELM_CONCAT_INNER(a, b) a##b
#define KELM_CONCAT(a, b) KELM_CONCAT_INNER(a, b)

// KELM_TRY(auto x, expr): evaluates expr (a Result or std::expected); on error returns it from the
// enclosing function, else declares x from the value. The declaring form on purpose: g++ 12
// crashes on a statement expression inside a coroutine.
#define KELM_TRY(decl, expr) KELM_TRY_IMPL(KELM_CONCAT(kelm_try_, __LINE__), decl, expr)
#define KELM_TRY_IMPL(tmp, decl, expr)                              \
  auto tmp = (expr);                                                \
  if (!tmp) return ::std::unexpected(::std::move(tmp).error());     \
  decl = ::std::move(*tmp)

// KELM_TRY_VOID(expr): for a Result<void> (or any Result whose value is not needed).
#define KELM_TRY_VOID(expr) KELM_TRY_VOID_IMPL(KELM_CONCAT(kelm_try_, __LINE__), expr)
#define KELM_TRY_VOID_IMPL(tmp, expr)                               \
  do {                                                              \
    auto tmp = (expr);                                              \
    if (!tmp) return ::std::unexpected(::std::move(tmp).error());   \
  } while (0)

// The same inside a coroutine: co_return instead of return.
#define KELM_CO_TRY(decl, expr) KELM_CO_TRY_IMPL(KELM_CONCAT(kelm_try_, __LINE__), decl, expr)
#define KELM_CO_TRY_IMPL(tmp, decl, expr)                           \
  auto tmp = (expr);                                                \
  if (!tmp) co_return ::std::unexpected(::std::move(tmp).error());  \
  decl = ::std::move(*tmp)

#define KELM_CO_TRY_VOID(expr) KELM_CO_TRY_VOID_IMPL(KELM_CONCAT(kelm_try_, __LINE__), expr)
#define KELM_CO_TRY_VOID_IMPL(tmp, expr)                            \
  do {                                                              \
    auto tmp = (expr);                                              \
    if (!tmp) co_return ::std::unexpected(::std::move(tmp).error()); \
  } while (0)
