#pragma once
// The collections the Git side fills: changed lines per file, and the files
// whose changes have no usable lines.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/target/changed_lines.hpp"
#include "cli/target/paths.hpp"
#include "cli/target/selection.hpp"

namespace zorbek::cli::target::git {

using target::LineRange;

// Root-relative path as Git printed it (not normalized) to its changed lines,
// keys ordered component by component; ranges kept in the order they came.
using target::ChangedLineMap;

// Python files whose changes have no usable lines (deleted or binary), ordered
// like the map.
using LinelessPathSet = std::set<std::string, PathComponentLess>;

}  // namespace zorbek::cli::target::git
