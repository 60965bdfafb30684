// `review list` over a plan of 100,000 candidates and a store of 10,000
// events: builds the project, the plan and the store in a fresh temporary
// directory, then times the whole command (plan load, store checks, history
// load, source evaluation, output) in JSON and text form. Goal: <= 500 ms.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/analysis/hierarchy_inputs.hpp"
#include "cli/analysis/source_pass.hpp"
#include "cli/args/cli_command.hpp"
#include "cli/plan/manifest.hpp"
#include "cli/plan/pipeline.hpp"
#include "cli/review/command.hpp"
#include "cli/review/events.hpp"
#include "cli/review/input_records.hpp"
#include "cli/review/plan_load.hpp"
#include "cli/review/store.hpp"
#include "cli/sqlite/sqlite.hpp"
#include "cli/target/git/runner.hpp"
#include "cli/target/resolve_targets.hpp"
#include "json/writer.hpp"

namespace {

using namespace zorbek;
using namespace zorbek::cli;

// Serves both as the plan's --max-candidates and as the minimum that main accepts, so a generated
// project that yields too little ends the benchmark instead of making it look fast.
constexpr std::uint64_t k_candidates = 100000;
constexpr std::uint64_t k_events = 10000;
// 200 files of 120 functions make 24,000 functions, so each must yield about 4.2 candidates on
// average to reach 100,000. Check this when changing the counts or the generated function body.
constexpr int k_files = 200;
constexpr int k_functions_per_file = 120;

// Never returns, so callers can use a result right after checking it. std::exit does not unwind
// the stack, and the temporary directory stays where it is.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "review_list_bench: %s\n", what.c_str());
  std::exit(1);
}

// Takes the command's output and keeps only its length, so the measured time contains no terminal
// or file output.
class CountingSink final : public json::Sink {
 public:
  std::expected<void, std::error_code> write(std::string_view bytes) override {
    size += bytes.size();
    return {};
  }
  std::size_t size = 0;
};

class StringSink final : public json::Sink {
 public:
  std::expected<void, std::error_code> write(std::string_view bytes) override {
    out.append(bytes);
    return {};
  }
  std::string out;
};

// Goes through the planning steps in this process: arguments, configuration, targets, sources,
// analysis, assembly. Each step needs the result of the one before, and any failure ends the
// program, so the manifest returned is a completely built one.
plan::PlanManifest build_plan(const std::string& root) {
  std::vector<std::string> argv{
      "zorbek", "plan",    "--root", root,      "--source", "pkg", "--max-candidates", std::to_string(k_candidates),
      "--",     "python3", "-m",     "unittest"};
  auto command = args::parse_root_cli(argv);
  // Points into `command`, which must stay alive until the request has been moved out below.
  auto* p = std::get_if<args::CliCommand::Plan>(&command.command);
  if (p == nullptr) {
    fail("plan arguments refused");
  }
  auto config = args::normalize_run_args(std::move(p->request));
  if (!config) {
    fail("plan configuration refused");
  }
  auto prepared = plan::fill_fingerprint_env(std::move(*config), analysis::exception_hierarchy_input_paths);
  if (!prepared) {
    fail(prepared.error());
  }
  const target::git::GitContext git{std::make_shared<target::git::SystemGitLauncher>()};
  auto targets = target::resolve_targets(git, prepared->selection);
  if (!targets) {
    fail("targets not resolved");
  }
  auto sources = plan::read_plan_sources(prepared->root, *targets);
  if (!sources) {
    fail(sources.error().display());
  }
  // The job takes its values from `*prepared`, so it is built and analysed before assemble_plan is
  // given that object by move.
  analysis::AnalysisJob job{prepared->root,    *targets, prepared->operators, prepared->limits.max_candidates,
                            prepared->profile, {}};
  auto analysed = analysis::analyze_all_sources(job, discovery::AnalysisCancellation::never());
  if (!analysed) {
    fail("analysis failed");
  }
  auto built = plan::assemble_plan(std::move(*prepared), *targets, std::move(analysed->candidates),
                                   std::move(analysed->diagnostics), analysed->truncated, std::move(*sources));
  if (!built) {
    fail(built.error().display());
  }
  return std::move(built->manifest);
}

// One event for each of the first `k_events` candidates, written in one
// transaction straight into a store the review code created.
void fill_store(const std::string& store_path, const std::string& root, const plan::PlanManifest& manifest,
                const std::string& plan_path) {
  review::ReviewRecordChecks checks{review::review_check_draft, review::review_check_stored_key};
  auto store = review::review_open_store(store_path, root, checks);
  if (!store) {
    fail(review::review_error_display(store.error()));
  }
  sqlite::Connection& db = store->connection;
  // IMMEDIATE takes SQLite's write lock at the start rather than at the first insert. One
  // transaction around all 20,000 inserts also means a single commit instead of one per row.
  if (!db.execute("BEGIN IMMEDIATE")) {
    fail("begin failed");
  }
  auto key_insert = db.prepare("INSERT INTO candidates(id, key_json) VALUES (?1, ?2)");
  auto event_insert = db.prepare("INSERT INTO review_events(candidate_id, revision, draft_json) VALUES (?1, ?2, ?3)");
  if (!key_insert || !event_insert) {
    fail("prepare failed");
  }
  // Each candidate gets exactly one event, so revision 1 fits them all and is encoded once,
  // outside the loop.
  const auto revision = review::review_revision_bytes(1);
  for (std::uint64_t i = 0; i < k_events; ++i) {
    // Relies on main having checked that the manifest holds at least 100,000 candidates; the loop
    // uses the first 10,000.
    const core::MutationCandidate& c = manifest.candidates.at(i).candidate;
    review::ReviewDraft draft;
    // Cycles through the values 0 to 3, so each assessment occurs 2,500 times. The cast needs all
    // four to be valid enumerators.
    draft.assessment = static_cast<review::ReviewAssessment>(i % 4);
    draft.reason = "reviewed in bulk " + std::to_string(i);
    draft.evidence = {"tests/test_bulk.py"};
    // Timestamps are 1 ms apart and rise with i, so no two events share one.
    draft.timestamp_ms = 1'700'000'000'000 + i;
    draft.plan = {plan_path, std::string(64, 'a'), std::nullopt};
    auto key = review::review_key_json(review::build_review_key(root, c));
    auto text = review::review_draft_json(draft);
    if (!key || !text) {
      fail("record JSON failed");
    }
    // The candidate row is inserted before the event that carries its id. SQLite numbers
    // parameters from 1, matching ?1 and ?2, and && stops at the first failure.
    bool ok = key_insert->bind_text(1, c.id) && key_insert->bind_text(2, *key) && key_insert->run_to_end();
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
    // round depends on this.
    key_insert->reset();
    ok = ok && event_insert->bind_text(1, c.id) && event_insert->bind_blob(2, revision) &&
         event_insert->bind_text(3, *text) && event_insert->run_to_end();
    event_insert->reset();
    if (!ok) {
      fail("insert failed");
    }
  }
  // Replaces both prepared inserts with empty ones, so neither is still held when the transaction
  // commits.
  key_insert = {};
  event_insert = {};
  if (!db.execute("COMMIT")) {
    fail("commit failed");
  }
}

// Returns the milliseconds of one complete command and stores the output size in `bytes`. Plan and
// store are opened anew by path in each call, so nothing loaded here is carried over from one run
// to the next.
double time_list(const std::string& plan_path, const std::string& store_path, bool json, std::size_t& bytes) {
  const args::ReviewCommand command{
      args::ReviewListArgs{args::ReviewCommonArgs{plan_path, store_path, std::nullopt,
                                                  json ? args::ReviewFormat::Json : args::ReviewFormat::Text},
                           false}};
  CountingSink out;
  const auto start = std::chrono::steady_clock::now();
  auto done = review::review_command(command, out);
  const auto end = std::chrono::steady_clock::now();
  if (!done) {
    fail(review::review_error_display(done.error()));
  }
  bytes = out.size;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace

int main() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zorbek-review-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "pkg");
  for (int f = 0; f < k_files; ++f) {
    // The stream is closed at the end of each round, so all files are complete on disk before the
    // plan reads them.
    std::ofstream out(dir / "pkg" / ("m" + std::to_string(f) + ".py"));
    for (int i = 0; i < k_functions_per_file; ++i) {
      out << "def f" << i << "(a, b):\n    if a == b:\n        return a + b\n    return a - b > 1\n";
    }
  }
  // Resolves symbolic links, which a temporary directory may contain. The same string is then used
  // for the plan, the review keys and both openings of the store, so they all agree on the root.
  const std::string root = std::filesystem::canonical(dir).string();
  const plan::PlanManifest manifest = build_plan(root);
  if (manifest.candidates.size() < k_candidates) {
    fail("the plan has only " + std::to_string(manifest.candidates.size()) + " candidates");
  }
  StringSink plan_text;
  if (!plan::write_plan_manifest_line(plan_text, manifest)) {
    fail("plan not written");
  }
  const std::string plan_path = (dir / "plan.json").string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before anything loads it.
  std::ofstream(plan_path) << plan_text.out;
  const std::string store_path = (dir / "review.db").string();
  // Needs the finished manifest, since the stored events refer to its candidates by id.
  fill_store(store_path, root, manifest, plan_path);

  // Where the time goes: the plan alone, and the store's history alone.
  {
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    auto plan = review::load_plan_for_review(platform::real_sys(), plan_path);
    const auto loaded = std::chrono::steady_clock::now();
    // Read before the result is checked and before the store is opened, so the difference covers
    // the plan load alone.
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    if (!plan) {
      fail(plan.error().display());
    }
    review::ReviewRecordChecks checks{review::review_check_draft, review::review_check_stored_key};
    auto store = review::review_open_for_reading(store_path, root, checks);
    // Two checks: opening may fail with an error, or succeed without yielding a store. Both end
    // the benchmark here, because the store was filled just before.
    if (!store || !*store) {
      fail("store not opened");
    }
    auto history = review::review_read_history(**store);
    const auto read = std::chrono::steady_clock::now();
    if (!history) {
      fail(review::review_error_display(history.error()));
    }
    // Page faults of the plan load: fresh memory first touched, which
    // decides the time where first touches are dear and does not depend on
    // the load.
    std::printf("plan load %.1f ms (%ld page faults), store open and history %.1f ms\n",
                std::chrono::duration<double, std::milli>(loaded - start).count(), after.ru_minflt - before.ru_minflt,
                std::chrono::duration<double, std::milli>(read - loaded).count());
  }
  // The block above has already read the plan and the store once, so these runs normally find both
  // files in the system's cache.
  for (const bool json : {true, false}) {
    std::vector<double> runs;
    std::size_t bytes = 0;
    for (int i = 0; i < 5; ++i) {
      // Each run overwrites `bytes`, so the size printed is that of the fifth run.
      runs.push_back(time_list(plan_path, store_path, json, bytes));
    }
    // After sorting, the front is the minimum and index 5 / 2 = 2 is the median of the five runs.
    // The median is exact only for an odd number of runs.
    std::sort(runs.begin(), runs.end());
    std::printf(
        "review list (%s): %zu candidates, %llu events, %zu output bytes: min %.1f ms, median %.1f ms "
        "(goal <= 500 ms)\n",
        json ? "json" : "text", manifest.candidates.size(), static_cast<unsigned long long>(k_events), bytes,
        runs.front(), runs[runs.size() / 2]);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
