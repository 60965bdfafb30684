/*
 * Turns the process's arguments into one command variant in three steps: the table-driven parser
 * matches them, the matches are read back into a raw record, and that record is checked and moved
 * into the command. A failure at any step comes back as the Error variant, so callers have a
 * single type to inspect. Run and plan share one set of presence checks, while verify removes
 * repeated ids, picks its selection kind and resolves its metrics path.
 */
#include "cli/args/cli_command.hpp"

#include <set>
#include <utility>

#include "cli/args/parser.hpp"
#include "cli/args/root_cli.hpp"
#include "cli/args/run_request.hpp"
#include "util/fatal.hpp"
#include "util/overloaded.hpp"

namespace zorbek::cli::args {
namespace {

CliCommand error_command(CliError error) { return CliCommand{CliCommand::Error{std::move(error)}}; }

bool has_target_selector(const RawMutationArgs& m) {
  return !m.source.empty() || !m.file.empty() || !m.line.empty() || !m.symbol.empty() || m.changed;
}

VerifySelection verify_selection(const RawVerifyArgs& raw) {
  SelectionPolicy policy = raw.selection_policy.value_or(SelectionPolicy::Strict);
  // Both options together must be tested before --top alone, or the offset would be dropped.
  if (raw.top && raw.offset) {
    return VerifyTopAfterOffset{*raw.offset, *raw.top, policy};
  }
  if (raw.top) {
    return VerifyTop{*raw.top, policy};
  }
  if (raw.sample) {
    if (!raw.seed) {
      util::fatal_internal("command line: --sample without --seed passed the option rules");
    }
    return VerifySample{*raw.sample, *raw.seed};
  }
  return VerifyCandidateIds{raw.candidate_ids};
}

CliCommand verify_command(RawVerifyArgs raw) {
  // Repeats must go first, because verify_selection copies the id list into the selection.
  dedupe_candidate_ids(raw.candidate_ids);
  VerifySelection selection = verify_selection(raw);
  std::optional<std::string> metrics;
  if (raw.metrics) {
    auto resolved = resolve_metrics_path(*raw.metrics);
    if (!resolved) {
      return error_command(std::move(resolved).error());
    }
    metrics = std::move(*resolved);
  }
  return CliCommand{CliCommand::Verify{
      VerifyArgs{std::move(raw.manifest), std::move(selection), std::move(metrics), raw.dry_run, raw.format}}};
}

}  // namespace

void dedupe_candidate_ids(std::vector<std::string>& ids) {
  // The set holds its own copies, so moving strings within the vector does not disturb the
  // lookups. With a, b, a, c the second a is skipped, c moves to index 2 and the vector shrinks to
  // a, b, c.
  std::set<std::string, std::less<>> seen;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!seen.insert(ids[i]).second) {
      continue;
    }
    // Avoids moving a string onto itself, which would leave its value unspecified.
    if (kept != i) {
      ids[kept] = std::move(ids[i]);
    }
    ++kept;
  }
  ids.resize(kept);
}

std::expected<RunArgs, CliError> run_args_from_raw(RawMutationArgs mutation, std::vector<std::string> test_argv,
                                                   OutputFormat format, std::optional<std::string> metrics,
                                                   std::optional<std::string> session, bool resume) {
  // The selector is checked first, so a command line that lacks both reports the missing selector.
  if (!has_target_selector(mutation)) {
    return std::unexpected(CliError{CliError::MissingTargetSelector{}});
  }
  if (test_argv.empty()) {
    return std::unexpected(CliError{CliError::MissingTestArgv{}});
  }
  return RunArgs{std::move(mutation), std::move(test_argv), std::move(metrics), std::move(session), resume, format};
}

CliCommand cli_command_from_raw(RawCommand raw) {
  return std::visit(
      util::Overloaded{
          [](RawRunArgs& r) {
            auto args = run_args_from_raw(std::move(r.mutation), std::move(r.test_argv), r.format,
                                          std::move(r.metrics), std::move(r.session), r.resume);
            return args ? CliCommand{CliCommand::Run{std::move(*args)}} : error_command(std::move(args).error());
          },
          [](RawPlanArgs& r) {
            auto args = run_args_from_raw(std::move(r.mutation), std::move(r.test_argv), OutputFormat::json,
                                          std::nullopt, std::nullopt, false);
            return args ? CliCommand{CliCommand::Plan{std::move(*args)}} : error_command(std::move(args).error());
          },
          [](RawVerifyArgs& r) { return verify_command(std::move(r)); },
          [](RawProgressArgs& r) { return CliCommand{CliCommand::Progress{std::move(r)}}; },
          [](ReviewCommand& r) { return CliCommand{CliCommand::Review{std::move(r)}}; },
          [](CompletionsArgs& r) { return CliCommand{CliCommand::Completions{r.shell}}; },
      },
      raw);
}

CliCommand parse_root_cli(std::span<const std::string> args) {
  CommandDef root = root_cli_command();
  // Drops the program path. An empty span has none, and calling subspan(1) on it would be
  // undefined.
  std::span<const std::string> arguments = args.empty() ? args : args.subspan(1);
  auto matches = parse_command_line(root, arguments);
  if (!matches) {
    // Help and version requests also arrive here as parse errors; cli_error_output tells them
    // apart.
    return error_command(CliError{CliError::Parse{std::move(matches).error()}});
  }
  auto raw = raw_command_from_matches(Matches(*matches));
  if (!raw) {
    return error_command(CliError{CliError::Parse{std::move(raw).error()}});
  }
  return cli_command_from_raw(std::move(*raw));
}

}  // namespace zorbek::cli::args
