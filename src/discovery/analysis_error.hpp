#pragma once
// The failure shared by module parsing for analysis, candidate discovery of
// one file and the exception-hierarchy preparation.

#include <cstdint>
#include <expected>
#include <string>

namespace zorbek::discovery {

// The analyzer's nesting limit: the module node is level 1.
inline constexpr std::uint64_t k_analysis_depth_limit = 128;

struct ExceptionHierarchyError {
  enum class Kind : std::uint8_t {
    Cancelled,
    DepthExceeded,  // `limit` holds the limit that was exceeded
    HierarchyLimit,
    HierarchySourceChanged,
  };
  Kind kind = Kind::Cancelled;
  std::uint64_t limit = 0;

  [[nodiscard]] static ExceptionHierarchyError cancelled() noexcept { return {Kind::Cancelled, 0}; }
  [[nodiscard]] static ExceptionHierarchyError depth_exceeded(std::uint64_t limit) noexcept {
    return {Kind::DepthExceeded, limit};
  }
  friend bool operator==(const ExceptionHierarchyError&, const ExceptionHierarchyError&) = default;
};

// The failing results the passes return, shared so that no file needs a
// copy of its own.
using AnalysisFailure = std::unexpected<ExceptionHierarchyError>;
[[nodiscard]] inline AnalysisFailure analysis_cancelled_failure() noexcept {
  return AnalysisFailure(ExceptionHierarchyError::cancelled());
}
[[nodiscard]] inline AnalysisFailure hierarchy_limit_failure() noexcept {
  return AnalysisFailure(ExceptionHierarchyError{ExceptionHierarchyError::Kind::HierarchyLimit, 0});
}

// The display text: "analysis cancelled", "analysis depth exceeds supported
// limit 128", ...
[[nodiscard]] std::string exception_hierarchy_error_text(const ExceptionHierarchyError& error);

// The debug form: the variant name, with its field in braces for
// DepthExceeded ("DepthExceeded { limit: 128 }").
[[nodiscard]] std::string exception_hierarchy_error_debug(const ExceptionHierarchyError& error);

}  // namespace zorbek::discovery
