#pragma once
// Target checks that read the disk: every source root must exist. (The
// symbol-definition check joins here once the analyzer's module parser is
// available.)

#include "cli/target/paths.hpp"
#include "cli/target/selection.hpp"

namespace zorbek::cli::target {

// Each source made root-relative (its PathEscapesRoot unchanged), then looked
// up with links followed: missing gives Discovery "source S does not exist";
// a FIFO, socket or device is refused by name; other failures give
// "cannot inspect source S: <system text>". Directories and files pass.
[[nodiscard]] TargetResult<void> check_source_roots_exist(const Selection& selection);

}  // namespace zorbek::cli::target
