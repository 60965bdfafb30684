#pragma once
// The name-status inventory of changed tracked paths and the argument lists
// of the batched diffs built from it. Per-path diffs use literal pathspecs and
// no rename detection, so an inventory that holds renames, copies, broken
// pairs, unmerged or unknown changes (or a path too long to batch) is not
// usable and the whole tree is diffed instead.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/target/git/git_paths.hpp"

namespace zorbek::cli::target::git {

inline constexpr std::size_t k_batch_max_paths = 128;
inline constexpr std::size_t k_batch_max_bytes = 8192;

using PathspecBatch = std::vector<std::string>;

// Nothing: no usable inventory. Otherwise the accepted changed paths, without
// duplicates, in byte order, cut into batches of at most 128 paths and 8192
// bytes of path text (possibly no batch at all).
using Inventory = std::optional<std::vector<PathspecBatch>>;

// Reads "diff --name-status -z" output. Structural faults fail (Output) with
// "invalid Git name-status inventory", undecodable paths with "Git path is not
// valid UTF-8"; the filter's failure is passed on.
[[nodiscard]] GitResult<Inventory> parse_name_status_inventory(std::string_view output, const GitPathFilter& filter);

// `args` without every argument that begins with "--unified=".
[[nodiscard]] std::vector<std::string> drop_unified_arguments(const std::vector<std::string>& args);

// The inventory command: the hunk arguments without "--unified=...", with
// "--name-status" and "-z" right after the subcommand.
[[nodiscard]] std::vector<std::string> inventory_arguments(const std::vector<std::string>& hunk_args);

// "--literal-pathspecs", `base` with "--find-renames" turned into
// "--no-renames", "--", then the batch's paths.
[[nodiscard]] std::vector<std::string> batch_diff_arguments(const std::vector<std::string>& base,
                                                            const PathspecBatch& batch);

}  // namespace zorbek::cli::target::git
