#pragma once
// The environment a test process sees: the shell's inherited variables with
// the import path ("PYTHONPATH") rebuilt to point into the worker copy, and
// the variables that tell the test command where and what it runs
// ("ZORBEK_WORKER_ROOT", "ZORBEK_RUN_ID", "ZORBEK_MUTANT_ID").
//
// Linux rules: the import path is a ":"-separated list without quoting, so a
// segment that holds ":" cannot be written and fails the construction (a
// mangled list would let tests import the original tree instead of the
// mutated copy). Only the variable named exactly "PYTHONPATH" is read and
// replaced; "pythonpath" is another variable, which Python ignores. Paths
// compare exactly.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/workspace/workspace_error.hpp"

namespace zorbek::cli::run {

// Name to value, ordered by name; names that differ only in case are
// separate entries.
using EnvironmentVariables = std::map<std::string, std::string>;

// The whole environment of this process, read afresh.
[[nodiscard]] EnvironmentVariables current_process_environment();

// Appends `segment` unless a segment with the same lexical normalization is
// already listed; the first spelling stays.
void push_unique_pythonpath_segment(std::string segment, std::vector<std::string>& segments,
                                    std::set<std::string, std::less<>>& seen);

// Where `path` (absolute, or relative to the project root) lives inside the
// worker copy. Both the path and the project root are canonicalized through
// the file system, or normalized lexically when that fails; a path outside
// the project comes back resolved but otherwise unchanged.
[[nodiscard]] std::string map_project_path_into_worker(std::string_view project_root, std::string_view worker_root,
                                                       std::string_view path);

// A copy of `inherited` whose "PYTHONPATH" lists, without duplicates: the
// worker root, each import root inside the worker ("." being the worker root
// itself), each source root mapped into the worker, then each inherited
// entry mapped into the worker (an empty entry names the project root).
// Fails with `PythonPath` "path segment contains `:`" when a segment cannot
// be written into the list.
[[nodiscard]] std::expected<EnvironmentVariables, workspace::WorkspaceError> build_pythonpath_environment(
    std::string_view project_root, std::string_view worker_root, std::span<const std::string> import_roots,
    std::span<const std::string> source_roots, const EnvironmentVariables& inherited);

// Removes every variable named "ZORBEK_WORKER_ROOT", "ZORBEK_RUN_ID" or
// "ZORBEK_MUTANT_ID" in any ASCII case, then sets the worker root and, when
// given, the run ID and the mutant ID.
void build_test_environment(EnvironmentVariables& variables, std::string_view worker_root,
                            std::optional<std::string_view> run_id, std::optional<std::string_view> mutant_id);

}  // namespace zorbek::cli::run
