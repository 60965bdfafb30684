#pragma once
// The argument records of the subcommands other than `run` and `plan`, whose
// options are read straight into the core's `RunRequest`: what the parser
// read, values as the table's kinds make them. Paths stay bytes, except the
// metrics path, which is made absolute.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/args/enums.hpp"

namespace zorbek::cli::args {

struct RawVerifyArgs {
  std::string manifest;
  std::vector<std::string> candidate_ids;
  std::optional<std::uint64_t> top;
  std::optional<std::uint64_t> sample;
  std::optional<std::uint64_t> seed;
  std::optional<std::uint64_t> offset;
  std::optional<SelectionPolicy> selection_policy;
  bool dry_run = false;
  std::optional<std::string> metrics;  // absolute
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

}  // namespace zorbek::cli::args
