#pragma once
// The selection records of the core model, named in this namespace for the
// target-selection code, plus their record form for messages.

#include <string>

#include "core/run_config.hpp"
#include "core/selection.hpp"

namespace zorbek::cli::target {

using core::FingerprintInputFile;
using core::LineRange;
using core::LineSelection;
using core::ResolvedTarget;
using core::Selection;
using core::SymbolSelection;

// The record form used in messages: "LineRange { start: 7, end: 3 }".
[[nodiscard]] std::string line_range_record_text(const LineRange& range);

}  // namespace zorbek::cli::target
