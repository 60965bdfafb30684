/*
 * Looks up the texts of an `UnusableReason` in one table indexed by the enumerator's value, so the
 * rows must stay in enumerator order and a new reason needs a row of its own.
 */
#include "core/report/validate_result.hpp"

namespace zorbek::core::report {
namespace {

struct ReasonTexts {
  std::string_view name;
  std::string_view text;
};

// Indexed by `UnusableReason`.
constexpr ReasonTexts k_reason_texts[] = {
    {"missing_baseline", "missing baseline"},
    {"baseline_failed", "baseline failed"},
    {"incomplete", "incomplete run"},
};

}  // namespace

std::string_view unusable_reason_name(UnusableReason reason) {
  return k_reason_texts[static_cast<std::size_t>(reason)].name;
}

std::string_view unusable_reason_text(UnusableReason reason) {
  return k_reason_texts[static_cast<std::size_t>(reason)].text;
}

}  // namespace zorbek::core::report
