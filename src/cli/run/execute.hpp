#pragma once
// The execution of one prepared run, from its first effect to its exit code:
// the run deadline and run ID, the report output, the Ctrl+C watch, the disk
// monitor, the executors the run loop drives, the loop itself, and what is
// still owed once the loop has returned (the report closed, the process
// backend closed, the roots cleaned or left for a later janitor).
//
// Nothing of the run outlives the call: the test trees are killed on every
// path out (a second Ctrl+C and a fatal error included, through the
// program's teardowns), and the roots that could not be removed in time are
// reclaimed by the next run's janitor.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/entry/runtime.hpp"
#include "cli/report/stream.hpp"
#include "cli/run/cleanup_thread.hpp"
#include "cli/run/effect_dispatcher.hpp"
#include "cli/run/executors.hpp"
#include "cli/run/run_context.hpp"
#include "cli/run/run_prepare.hpp"
#include "cli/wait/clock.hpp"
#include "core/run_config.hpp"
#include "core/run_report.hpp"
#include "platform/job/sentinel.hpp"

namespace zorbek::cli::run {

// Which candidates a run tests: its own (`run`), or those a saved plan's
// selection chose (`verify`): a set run in discovery order, or a list run in
// the order given, each with the selection record the report echoes.
struct ExecutionSelection {
  struct None {};
  struct Prepared {
    std::set<std::string, std::less<>> ids;
    core::VerificationSelection selection;
  };
  struct Explicit {
    core::VerificationSelection selection;
    std::vector<std::string> ids;
  };
  std::variant<None, Prepared, Explicit> value;
};

// Starts the sentinel that kills the run's test trees if the program dies
// without its teardowns, or fails with the text the run ends with. The
// sentinel is held until the run has ended; a fake may hand none.
using SentinelStart = std::function<std::expected<std::unique_ptr<platform::Sentinel>, std::string>(
    const process::ResourceBackend& backend)>;

// Where the report goes: its own stream and the stream of its diagnostics.
struct ReportStreams {
  std::unique_ptr<report::ReportStream> out;
  std::unique_ptr<report::ReportStream> diagnostics;
};
// Opens the streams; `budget` is the report's budget after a stop, which
// the real streams wait no longer than.
using ReportStreamsOpen = std::function<ReportStreams(const std::shared_ptr<report::ReportBudget>& budget)>;

// Writes the run's one failure line (`text` and a line end).
using FailureLineWrite = std::function<void(const std::string& text)>;

// The sentinel of a real run: our own program, re-executed from
// /proc/self/exe, watching `backend`'s groups.
[[nodiscard]] std::expected<std::unique_ptr<platform::Sentinel>, std::string> start_run_sentinel(
    const process::ResourceBackend& backend);
// Standard output and standard error.
[[nodiscard]] ReportStreams standard_report_streams(const std::shared_ptr<report::ReportBudget>& budget);
// To standard error through the bounded print: a standard error nobody reads
// never holds the run's end.
void write_failure_line(const std::string& text);

// What an execution runs with besides the prepared run.
struct ExecutionServices {
  entry::RuntimeHandle runtime;
  // The command's interrupt, cancelled at the first Ctrl+C (before the
  // execution too): the loop stops on it, and it keeps new test processes
  // from starting.
  wait::CancelSignal interrupt;
  std::shared_ptr<wait::Clock> clock;
  TargetResolver resolve_targets;
  std::string tool_version;
  // Files the run must never write over beyond its own inputs (a verified
  // plan's file and fingerprint inputs): the metrics file may not replace them.
  std::vector<std::string> protected_paths;
  // The session database's opening and path check (a run with `--session`).
  SessionOpener session_opener;
  SessionPathCheck session_paths;
  // Whether to take the process's Ctrl+C monitor (SIGINT, SIGTERM, SIGHUP),
  // which also carries a failure to watch them; tests leave it off.
  bool watch_interrupts = true;
  // What the run hands to the world outside the process: its sentinel, its
  // report's streams, its failure line. The real ones unless a test fakes
  // them.
  SentinelStart start_sentinel = &start_run_sentinel;
  ReportStreamsOpen report_streams = &standard_report_streams;
  FailureLineWrite failure_line = &write_failure_line;
};

// The run's context over the prepared run: the workspace plan, the
// configuration and the report handler, with the roots, the process output
// directory, the analyzer's root and spool directory and the backend's
// termination filled in. `prepared` keeps the rest (roots, runtime).
[[nodiscard]] std::shared_ptr<RunContext> new_run_context(PreparedRun& prepared, report::ReportHandler handler,
                                                          std::string tool_version);

// The end of a run outside the workspaces: the backend closed through the
// process runtime.
class ShellFinalizer final : public RunFinalizer {
 public:
  explicit ShellFinalizer(process::ProcessRuntime runtime) : runtime_(std::move(runtime)) {}
  [[nodiscard]] BackendClose close_backend() override;

 private:
  process::ProcessRuntime runtime_;
};

// The budgeted removal of the run's two roots on cleanup threads.
class ShellRootCleaner final : public RootCleaner {
 public:
  // `spawn` starts each cleanup thread (tests run the job in place or
  // refuse it).
  ShellRootCleaner(std::shared_ptr<RunRootSet> roots, std::shared_ptr<wait::Clock> clock,
                   CleanupSpawn spawn = spawn_cleanup_thread)
      : roots_(std::move(roots)), clock_(std::move(clock)), spawn_(std::move(spawn)) {}
  [[nodiscard]] boost::asio::awaitable<RootCleanupOutcome> clean(core::DiskRoot root, wait::Instant deadline,
                                                                 StopCause cause) override;

 private:
  std::shared_ptr<RunRootSet> roots_;
  std::shared_ptr<wait::Clock> clock_;
  CleanupSpawn spawn_;
};

// Executes the prepared run. The exit code of a run that completed (the
// run's own, or 2 when finishing it failed), or the failure's one-line text
// (already written to standard error) when the run could not be executed.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint32_t, std::string>> execute_run(
    PreparedRun prepared, ExecutionServices services, ExecutionSelection selection = {});

}  // namespace zorbek::cli::run
