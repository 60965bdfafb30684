#pragma once
// Target checks that read the disk: every source root must exist, and every
// qualified name requested with --symbol must be defined in the file its
// module resolved to.

#include <expected>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/target/paths.hpp"
#include "cli/target/resolve.hpp"
#include "cli/target/selection.hpp"

namespace zorbek::cli::target {

// Each source made root-relative (its PathEscapesRoot unchanged), then looked
// up with links followed: missing gives Discovery "source S does not exist";
// a FIFO, socket or device is refused by name; other failures give
// "cannot inspect source S: <system text>". Directories and files pass.
[[nodiscard]] TargetResult<void> check_source_roots_exist(const Selection& selection);

// Succeeds at once without symbols. Otherwise opens the root and, for every
// target that carries symbols (in list order), reads and decodes its file and
// fails on the first requested name it does not define. Targets without
// symbols are never read.
[[nodiscard]] TargetResult<void> validate_symbol_targets(const Selection& selection,
                                                         const std::vector<ResolvedTarget>& targets);

// Qualified names of the classes and functions `text` defines, or the
// message why they cannot be known (a syntax error, or nesting too deep).
[[nodiscard]] std::expected<std::set<std::string, std::less<>>, std::string> collect_symbol_definitions(
    std::string_view text);

// The pieces of the symbol-definition check.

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
