#pragma once
// The parsed command line as the program acts on it: one variant per
// subcommand after the checks every later step relies on, or the error that
// replaces the whole command.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cli/args/cli_error.hpp"
#include "cli/args/records.hpp"

namespace zorbek::cli::args {

// The arguments of `run` and `plan` once a target selector and a test
// command are known to be there; option texts are still as typed.
struct RunArgs {
  RawMutationArgs mutation;
  std::vector<std::string> test_argv;
  std::optional<std::string> metrics;  // `run` only
  std::optional<std::string> session;  // `run` only
  bool resume = false;
  OutputFormat format = OutputFormat::json;

  bool operator==(const RunArgs&) const = default;
};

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
  struct Run {
    RunArgs args;
  };
  struct Plan {
    RunArgs args;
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

// Checks the target selectors (first) and the test command; moves the rest.
[[nodiscard]] std::expected<RunArgs, CliError> run_args_from_raw(RawMutationArgs mutation,
                                                                 std::vector<std::string> test_argv,
                                                                 OutputFormat format,
                                                                 std::optional<std::string> metrics,
                                                                 std::optional<std::string> session, bool resume);

[[nodiscard]] CliCommand cli_command_from_raw(RawCommand raw);

// Removes every id that already occurred earlier, keeping first occurrences.
void dedupe_candidate_ids(std::vector<std::string>& ids);

// The whole parse: `args` are the process's arguments, program path first.
// Never fails otherwise than by returning `Error`.
[[nodiscard]] CliCommand parse_root_cli(std::span<const std::string> args);

}  // namespace zorbek::cli::args
