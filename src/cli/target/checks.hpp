#pragma once
// Target checks that read the disk: every source root must exist. (The
// symbol-definition check joins here once the analyzer's module parser is
// available.)

#include <map>
#include <string>
#include <vector>

#include "cli/target/paths.hpp"
#include "cli/target/selection.hpp"

namespace zorbek::cli::target {

// Each source made root-relative (its PathEscapesRoot unchanged), then looked
// up with links followed: missing gives Discovery "source S does not exist";
// a FIFO, socket or device is refused by name; other failures give
// "cannot inspect source S: <system text>". Directories and files pass.
[[nodiscard]] TargetResult<void> check_source_roots_exist(const Selection& selection);

// The pieces of the symbol-definition check that need no parser.

// Qualified name to the request texts ("module:qualname") of every symbol
// selection with that name, in selection order.
using SymbolRequests = std::map<std::string, std::vector<std::string>, std::less<>>;
[[nodiscard]] SymbolRequests build_symbol_requests(const Selection& selection);

// Reads the target file `path` through the root descriptor (no link
// followed, no FIFO opened) and decodes it as Python source. Failures are
// Discovery errors "<path>: <reason>".
[[nodiscard]] TargetResult<std::string> read_symbol_target_source(int root_fd, const std::string& path);

// "<path>: symbol definition not found: <name> (requested --symbol <requests>)".
[[nodiscard]] TargetError missing_symbol_error(const std::string& path, const std::string& name,
                                               const SymbolRequests& requests);

}  // namespace zorbek::cli::target
