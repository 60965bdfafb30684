/*
 * Formats run failures as text and offers small queries and an append over lists of them.
 */
#include "core/run_failure.hpp"

#include <algorithm>
#include <iterator>

namespace zorbek::core {

std::string run_failure_text(const RunFailure& failure) {
  if (failure.code.empty()) {
    return failure.message;
  }
  std::string out = failure.code;
  out += ": ";
  out += failure.message;
  return out;
}

std::string run_failures_text(const RunFailures& failures) {
  std::string out;
  for (const RunFailure& failure : failures) {
    // Addresses are compared, not values, so a repeat equal to the first failure still gets its
    // separator.
    if (&failure != &failures.front()) {
      out += "; ";
    }
    out += run_failure_text(failure);
  }
  return out;
}

bool has_failure_kind(const RunFailures& failures, RunFailureKind kind) noexcept {
  return std::any_of(failures.begin(), failures.end(), [kind](const RunFailure& f) { return f.kind == kind; });
}

std::string_view run_failure_code_or(const RunFailure& failure, std::string_view fallback) noexcept {
  // The view points into failure.code or the fallback's text, so it must not outlive them.
  return failure.code.empty() ? fallback : std::string_view(failure.code);
}

void append_run_failures(RunFailures& failures, RunFailures more) {
  failures.insert(failures.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace zorbek::core
