#pragma once
// The raw argument records: what the parser read for each subcommand, values
// as typed. Texts that need interpretation (durations, byte sizes, line and
// symbol targets) stay text here; paths and the test command stay bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/args/enums.hpp"

namespace zorbek::cli::args {

// Shared by `run` and `plan`, in option (and help) order.
struct RawMutationArgs {
  std::string root = ".";
  std::vector<std::string> source;
  std::vector<std::string> import_root;
  std::vector<std::string> file;
  std::vector<std::string> line;
  std::vector<std::string> symbol;
  bool changed = false;
  std::uint32_t changed_context = 0;
  std::optional<std::string> diff_base;
  std::vector<std::string> include;
  std::vector<std::string> fingerprint_include;
  std::vector<std::string> fingerprint_file;
  std::vector<std::string> fingerprint_env;
  std::vector<std::string> exclude;
  std::vector<std::string> operators;  // pieces split at ","
  MutationProfile profile = MutationProfile::full;
  std::vector<std::string> exclude_operators;
  std::uint64_t jobs = 1;
  std::uint64_t max_mutants = 100;
  std::uint64_t max_candidates = 10000;
  std::string analyzer_timeout = "30s";
  std::string baseline_timeout = "60s";
  std::string mutant_timeout = "auto";
  std::string total_timeout = "5m";
  std::string max_memory = "1GiB";
  std::string max_output = "1MiB";
  std::string max_copy_size = "1GiB";
  std::string max_workspace_size = "8GiB";
  std::string min_free_space = "10GiB";
  std::uint64_t max_processes = 64;
  bool allow_best_effort_memory = false;

  bool operator==(const RawMutationArgs&) const = default;
};

struct RawRunArgs {
  RawMutationArgs mutation;
  OutputFormat format = OutputFormat::json;
  std::optional<std::string> metrics;
  std::optional<std::string> session;
  bool resume = false;
  std::vector<std::string> test_argv;  // bytes, exactly as given after "--"

  bool operator==(const RawRunArgs&) const = default;
};

struct RawPlanArgs {
  RawMutationArgs mutation;
  std::vector<std::string> test_argv;

  bool operator==(const RawPlanArgs&) const = default;
};

struct RawVerifyArgs {
  std::string manifest;
  std::vector<std::string> candidate_ids;
  std::optional<std::uint64_t> top;
  std::optional<std::uint64_t> sample;
  std::optional<std::uint64_t> seed;
  std::optional<std::uint64_t> offset;
  std::optional<SelectionPolicy> selection_policy;
  bool dry_run = false;
  std::optional<std::string> metrics;
  OutputFormat format = OutputFormat::json;

  bool operator==(const RawVerifyArgs&) const = default;
};

struct RawProgressArgs {
  bool fail_on_regression = false;
  std::uint64_t patience = 3;
  ProgressFormat format = ProgressFormat::Human;
  bool details = false;
  std::uint64_t details_limit = 100;
  std::vector<std::string> reports;

  bool operator==(const RawProgressArgs&) const = default;
};

struct ReviewCommonArgs {
  std::string plan;
  std::string store;
  std::optional<std::string> report;
  ReviewFormat format = ReviewFormat::Text;

  bool operator==(const ReviewCommonArgs&) const = default;
};

struct ReviewListArgs {
  ReviewCommonArgs common;
  bool stale = false;

  bool operator==(const ReviewListArgs&) const = default;
};

struct ReviewShowArgs {
  ReviewCommonArgs common;
  std::string candidate;

  bool operator==(const ReviewShowArgs&) const = default;
};

struct ReviewRecordArgs {
  ReviewCommonArgs common;
  std::string candidate;
  ReviewAssessment assessment = ReviewAssessment::Actionable;
  std::string reason;
  std::vector<std::string> evidence;
  std::uint64_t expected_revision = 0;

  bool operator==(const ReviewRecordArgs&) const = default;
};

// List, Show, Record.
using ReviewSubcommand = std::variant<ReviewListArgs, ReviewShowArgs, ReviewRecordArgs>;

struct ReviewCommand {
  ReviewSubcommand subcommand;

  bool operator==(const ReviewCommand&) const = default;
};

struct CompletionsArgs {
  CompletionShell shell = CompletionShell::Bash;

  bool operator==(const CompletionsArgs&) const = default;
};

// Run, Plan, Verify, Progress, Review, Completions.
using RawCommand =
    std::variant<RawRunArgs, RawPlanArgs, RawVerifyArgs, RawProgressArgs, ReviewCommand, CompletionsArgs>;

struct RootCli {
  RawCommand command;
};

}  // namespace zorbek::cli::args
