/*
 * Runs the progress series: loads the inputs in the given order, notes repeats, compares each
 * report with the one just before it, and renders the result once at the end. The tracker is
 * passed to every comparison, and its latest state can decide the exit code. The first input that
 * fails to load ends the command before anything is rendered.
 */
#include "cli/progress/progress_command.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/progress/compare_repeat.hpp"
#include "cli/progress/load_report.hpp"
#include "cli/progress/progress_output.hpp"
#include "core/report/compare_report.hpp"
#include "util/expected.hpp"

namespace zorbek::cli::progress {

std::expected<int, core::report::ReportInputError> progress_command(const args::RawProgressArgs& args,
                                                                    platform::Sys& sys, json::Sink& out,
                                                                    json::Sink& err) {
  core::report::ProgressTracker tracker;
  tracker.patience = args.patience;
  RepeatIndex repeats;
  std::vector<ProgressInput> inputs;
  std::vector<std::string> paths;
  std::optional<core::report::ValidatedReport> previous;
  std::optional<ProgressDetails> details;
  const std::size_t count = args.reports.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& path = args.reports[i];
    ZORBEK_TRY_ASSIGN(LoadedReport loaded, load_progress_report(sys, path));
    // `paths` must still hold just the inputs before i, so that its positions match the indexes
    // stored in `repeats`; the current path is added afterwards.
    const InputRepeat repeat = find_repeated_input(sys, repeats, path, loaded.digest, paths, i);
    inputs.push_back(ProgressInput{path, loaded.report.reason, repeat});
    paths.push_back(path);
    if (previous) {
      // Details are gathered for the last pair alone: with three inputs, for 1 and 2 but not for 0
      // and 1. A single input forms no pair and leaves `details` empty.
      const bool wanted = args.details && i + 1 == count;
      core::report::PairOutcome outcome =
          core::report::compare_report_pair(tracker, *previous, loaded.report, wanted, args.details_limit);
      if (wanted) {
        ProgressDetails final_pair;
        // Missing details become an empty record, and `available` tells whether the pair had a
        // relation.
        final_pair.pair = std::move(outcome.details).value_or(core::report::PairDetails{});
        final_pair.previous_input = i - 1;
        final_pair.current_input = i;
        final_pair.relation = outcome.relation;
        final_pair.limit = args.details_limit;
        final_pair.available = outcome.relation.has_value();
        details = std::move(final_pair);
      }
    }
    // The current report becomes the previous one, usable, repeated or not.
    previous = std::move(loaded.report);
  }
  ZORBEK_TRY(render_progress(args.format, inputs, tracker, details, out, err));
  // Rendering comes first, so a regression is still printed when the exit code is 1.
  return args.fail_on_regression && tracker.latest == core::report::ProgressState::regressing ? 1 : 0;
}

}  // namespace zorbek::cli::progress
