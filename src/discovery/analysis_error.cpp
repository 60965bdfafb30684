/*
 * Turns an analysis failure into display text or debug text by a switch over its kind, with the
 * limit printed for DepthExceeded alone.
 */
#include "discovery/analysis_error.hpp"

#include <fmt/format.h>

namespace zorbek::discovery {

std::string exception_hierarchy_error_text(const ExceptionHierarchyError& error) {
  switch (error.kind) {
    case ExceptionHierarchyError::Kind::Cancelled: return "analysis cancelled";
    case ExceptionHierarchyError::Kind::DepthExceeded:
      return fmt::format("analysis depth exceeds supported limit {}", error.limit);
    case ExceptionHierarchyError::Kind::HierarchyLimit:
      // The number is part of the text, because hierarchy_limit_failure leaves `limit` at 0.
      return "exception hierarchy summary limit exceeded (65536 entries per index table)";
    case ExceptionHierarchyError::Kind::HierarchySourceChanged:
      return "source changed after exception hierarchy indexing";
  }
  // Each enumerator returns above, so only a value outside the enum gets here, and it reads as a
  // cancellation.
  return "analysis cancelled";
}

std::string exception_hierarchy_error_debug(const ExceptionHierarchyError& error) {
  switch (error.kind) {
    case ExceptionHierarchyError::Kind::Cancelled: return "Cancelled";
    // Doubled braces are fmt's escape for single ones.
    case ExceptionHierarchyError::Kind::DepthExceeded: return fmt::format("DepthExceeded {{ limit: {} }}", error.limit);
    case ExceptionHierarchyError::Kind::HierarchyLimit: return "HierarchyLimit";
    case ExceptionHierarchyError::Kind::HierarchySourceChanged: return "HierarchySourceChanged";
  }
  return "Cancelled";
}

}  // namespace zorbek::discovery
