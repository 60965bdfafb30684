#pragma once
// `zorbek review list | show | record`: human assessments of plan
// candidates, kept in a per-project review store apart from test outcomes.
// Every action loads the plan, checks that the store path is a plain file
// that is none of the command's inputs, loads and checks the report when one
// is given, and judges the selected candidates against their current
// sources; `list` and `show` then only read the store, `record` appends one
// assessment under the caller's expected revision and shows the result.
// Nothing is written to the output before the document itself.

#include <chrono>
#include <functional>

#include "cli/args/records.hpp"
#include "cli/review/records.hpp"
#include "cli/review/store.hpp"
#include "json/writer.hpp"
#include "platform/fd/sys.hpp"

namespace zorbek::cli::review {

// What the command reaches outside itself: the file calls, the wall clock
// that stamps a new assessment, and the clock of the store's wait for a
// concurrent creator.
struct ReviewServices {
  platform::Sys* sys = &platform::real_sys();
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  util::RetryClock open_clock = util::real_retry_clock();
};

// Runs one action and writes its document to `out`. Success is exit code 0;
// the caller shows a failure's display text on standard error and exits 2.
[[nodiscard]] ReviewResult<void> review_command(const args::ReviewCommand& command, json::Sink& out,
                                                const ReviewServices& services = {});

}  // namespace zorbek::cli::review
