#include "cli/args/cli_command.hpp"

#include <set>
#include <utility>

#include "cli/args/parser.hpp"
#include "cli/args/root_cli.hpp"
#include "core/run_config_rules.hpp"
#include "util/fatal.hpp"

namespace zorbek::cli::args {
namespace {

CliCommand error_command(CliError error) { return CliCommand{CliCommand::Error{std::move(error)}}; }

VerifySelection verify_selection(const RawVerifyArgs& raw) {
  SelectionPolicy policy = raw.selection_policy.value_or(SelectionPolicy::Strict);
  if (raw.top && raw.offset) {
    return VerifyTopAfterOffset{*raw.offset, *raw.top, policy};
  }
  if (raw.top) {
    return VerifyTop{*raw.top, policy};
  }
  if (raw.sample) {
    if (!raw.seed) {
      util::fatal_internal("command line: a verify sample without a seed passed the option rules");
    }
    return VerifySample{*raw.sample, *raw.seed};
  }
  return VerifyCandidateIds{raw.candidate_ids};
}

}  // namespace

void dedupe_candidate_ids(std::vector<std::string>& ids) {
  std::set<std::string, std::less<>> seen;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!seen.insert(ids[i]).second) {
      continue;
    }
    if (kept != i) {
      ids[kept] = std::move(ids[i]);
    }
    ++kept;
  }
  ids.resize(kept);
}

VerifyArgs verify_args_from_raw(RawVerifyArgs raw) {
  dedupe_candidate_ids(raw.candidate_ids);
  VerifySelection selection = verify_selection(raw);
  return VerifyArgs{std::move(raw.manifest), std::move(selection), std::move(raw.metrics), raw.dry_run, raw.format};
}

CliCommand parse_root_cli(std::span<const std::string> args) {
  CommandDef root = root_cli_command();
  std::span<const std::string> arguments = args.empty() ? args : args.subspan(1);
  auto matches = parse_command_line(root, arguments);
  if (!matches) {
    return error_command(CliError{CliError::Parse{std::move(matches).error()}});
  }
  auto command = command_from_matches(*matches);
  if (!command) {
    return error_command(std::move(command).error());
  }
  return std::move(*command);
}

std::expected<core::RunConfig, CliError> normalize_run_args(core::RunRequest request) {
  auto config = core::normalize_run_config(std::move(request));
  if (!config) {
    return std::unexpected(CliError{CliError::InvalidRunConfig{std::move(config).error()}});
  }
  return std::move(*config);
}

}  // namespace zorbek::cli::args
