#pragma once
// Failures are values: helpers for std::expected as GCC 12 provides it (no
// and_then / transform yet).

#include <expected>
#include <utility>

#define ZORBEK_CONCAT_INNER(a, b) a##b
#define ZORBEK_CONCAT(a, b) ZORBEK_CONCAT_INNER(a, b)

// Evaluates an expected-valued expression and returns its error from the
// enclosing function when it holds one.
#define ZORBEK_TRY(expr)                                             \
  do {                                                               \
    auto&& zorbek_try_result_ = (expr);                              \
    if (!zorbek_try_result_) [[unlikely]] {                          \
      return std::unexpected(std::move(zorbek_try_result_).error()); \
    }                                                                \
  } while (false)

// `ZORBEK_TRY_ASSIGN(auto x, f());` declares or assigns `x` from the value of
// f(), or returns f()'s error from the enclosing function.
#define ZORBEK_TRY_ASSIGN(lhs, expr) ZORBEK_TRY_ASSIGN_IMPL(ZORBEK_CONCAT(zorbek_try_, __LINE__), lhs, expr)
#define ZORBEK_TRY_ASSIGN_IMPL(tmp, lhs, expr)      \
  auto tmp = (expr);                                \
  if (!tmp) [[unlikely]] {                          \
    return std::unexpected(std::move(tmp).error()); \
  }                                                 \
  lhs = std::move(*tmp)

// Coroutine forms of the two helpers above.
#define ZORBEK_CO_TRY(expr)                                             \
  do {                                                                  \
    auto&& zorbek_try_result_ = (expr);                                 \
    if (!zorbek_try_result_) [[unlikely]] {                             \
      co_return std::unexpected(std::move(zorbek_try_result_).error()); \
    }                                                                   \
  } while (false)
#define ZORBEK_CO_TRY_ASSIGN(lhs, expr) ZORBEK_CO_TRY_ASSIGN_IMPL(ZORBEK_CONCAT(zorbek_try_, __LINE__), lhs, expr)
#define ZORBEK_CO_TRY_ASSIGN_IMPL(tmp, lhs, expr)      \
  auto tmp = (expr);                                   \
  if (!tmp) [[unlikely]] {                             \
    co_return std::unexpected(std::move(tmp).error()); \
  }                                                    \
  lhs = std::move(*tmp)
