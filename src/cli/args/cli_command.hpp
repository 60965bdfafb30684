#pragma once
// The parsed command line as the program acts on it: one variant per
// subcommand after the checks every later step relies on (every option value
// read by its kind), or the error that replaces the whole command.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cli/args/cli_error.hpp"
#include "cli/args/records.hpp"
#include "core/run_config.hpp"

namespace zorbek::cli::args {

struct VerifyCandidateIds {
  std::vector<std::string> ids;  // repeats removed, first occurrences in order
  bool operator==(const VerifyCandidateIds&) const = default;
};
struct VerifySample {
  std::uint64_t count = 0;
  std::uint64_t seed = 0;
  bool operator==(const VerifySample&) const = default;
};
struct VerifyTop {
  std::uint64_t count = 0;
  SelectionPolicy policy = SelectionPolicy::Strict;
  bool operator==(const VerifyTop&) const = default;
};
struct VerifyTopAfterOffset {
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
  SelectionPolicy policy = SelectionPolicy::Strict;
  bool operator==(const VerifyTopAfterOffset&) const = default;
};

using VerifySelection = std::variant<VerifyCandidateIds, VerifySample, VerifyTop, VerifyTopAfterOffset>;

struct VerifyArgs {
  std::string manifest;
  VerifySelection selection;
  std::optional<std::string> metrics;  // absolute
  bool dry_run = false;
  OutputFormat format = OutputFormat::json;

  bool operator==(const VerifyArgs&) const = default;
};

struct CliCommand {
  // `run` and `plan` carry the request the core normalizes; `plan` has the
  // run defaults for what it has no options for (format json, no metrics, no
  // session, no resume).
  struct Run {
    core::RunRequest request;
  };
  struct Plan {
    core::RunRequest request;
  };
  struct Verify {
    VerifyArgs args;
  };
  struct Progress {
    RawProgressArgs args;
  };
  struct Review {
    ReviewCommand command;
  };
  struct Completions {
    CompletionShell shell;
  };
  struct Error {
    CliError error;
  };

  std::variant<Run, Plan, Verify, Progress, Review, Completions, Error> command;
};

// The selection kind chosen by the verify options, repeated candidate ids
// removed; the option rules make every combination that reaches it valid.
[[nodiscard]] VerifyArgs verify_args_from_raw(RawVerifyArgs raw);

// Removes every id that already occurred earlier, keeping first occurrences.
void dedupe_candidate_ids(std::vector<std::string>& ids);

// The whole parse: `args` are the process's arguments, program path first.
// Never fails otherwise than by returning `Error`.
[[nodiscard]] CliCommand parse_root_cli(std::span<const std::string> args);

// The core's normalization of a `run` or `plan` request; a `RunConfigError`
// comes back as `InvalidRunConfig`.
[[nodiscard]] std::expected<core::RunConfig, CliError> normalize_run_args(core::RunRequest request);

}  // namespace zorbek::cli::args
