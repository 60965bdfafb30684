// Loading and re-validating a saved plan of 100,000 candidates over a
// project of 1,000 files, as `verify --top 20` does it: the manifest read
// from its text, the consistency checks, the workspace
// comparisons (every source and the inventory hashed again), the requested
// candidates checked in their files and the fresh analysis of those files.
// Goals: the whole load and validation within 500 ms, the manifest read
// within 2 microseconds per candidate.
//
// The project is generated in a temporary directory and removed afterwards.
// Beside the times it prints the page faults of the first read (fresh
// memory first touched): on a machine where first-touch faults are dear they
// decide the time, and unlike the time they do not depend on the load.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/resource.h>
#include <string>
#include <vector>

#include "cli/analysis/hierarchy_inputs.hpp"
#include "cli/analysis/source_pass.hpp"
#include "cli/args/cli_command.hpp"
#include "cli/plan/consistency.hpp"
#include "cli/plan/pipeline.hpp"
#include "cli/plan/saved_plan.hpp"
#include "cli/target/changed_lines.hpp"
#include "cli/target/git/runner.hpp"
#include "cli/target/resolve_targets.hpp"
#include "cli/workspace/copy.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace {

using namespace zorbek;
using namespace zorbek::cli;

// Generates a project on disk, plans it through the same library calls that parse and normalize
// command-line arguments, and keeps the manifest both as an object and as text. The text is read
// back by two routes, and the copy saved on disk goes through the whole validation. Steps of that
// validation are then timed again one by one, to show where the time goes. `rounds_ms` does the
// timing, and a step that fails ends the program through `die` before any figures are printed.
constexpr int k_files = 1'000;
constexpr int k_rounds = 5;

class StringSink final : public json::Sink {
 public:
  std::expected<void, std::error_code> write(std::string_view bytes) override {
    out.append(bytes);
    return {};
  }
  std::string out;
};

// Being `noreturn`, it lets callers use a checked result straight after the test, with no else
// branch.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "verify_bench: %s\n", what.c_str());
  std::exit(1);
}

// About a hundred candidates per file under the default operators.
std::string module_text(int n) {
  // The file number goes into the function names, so no two files have the same text.
  std::string text;
  for (int f = 0; f < 4; ++f) {
    text += "def f" + std::to_string(f) + "_" + std::to_string(n) + "(a, b, c):\n";
    text += "    x = a + b - c * 2\n";
    text += "    if a == b and c > 1:\n";
    text += "        return x // 3\n";
    text += "    while b < c or a != 0:\n";
    text += "        b = b + 1\n";
    text += "    y = x * 2 + 1\n";
    text += "    return not x\n";
  }
  return text;
}

plan::SavedPlanServices services() {
  return {target::git::GitContext{std::make_shared<target::git::SystemGitLauncher>()},
          analysis::exception_hierarchy_input_paths};
}

// Follows the path from arguments to manifest: parse, normalize, add the fingerprint environment,
// resolve targets, read and analyze the sources, assemble. The candidate limit of 1,000,000 leaves
// ample room above the roughly 100,000 expected.
plan::PlanManifest build_plan(const std::string& root) {
  std::vector<std::string> argv{"zorbek",           "plan",    "--root", root,      "--source", "pkg",
                                "--max-candidates", "1000000", "--",     "python3", "-m",       "unittest"};
  auto command = args::parse_root_cli(argv);
  // Null when the arguments did not parse as a `plan` command.
  auto* p = std::get_if<args::CliCommand::Plan>(&command.command);
  if (p == nullptr) {
    die("plan arguments refused");
  }
  auto config = args::normalize_run_args(std::move(p->request));
  if (!config) {
    die("configuration refused");
  }
  auto prepared = plan::fill_fingerprint_env(std::move(*config), analysis::exception_hierarchy_input_paths);
  auto targets = target::resolve_targets(services().git, prepared->selection);
  if (!prepared || !targets) {
    die("targets not resolved");
  }
  auto sources = plan::read_plan_sources(prepared->root, *targets);
  analysis::AnalysisJob job{prepared->root,    *targets, prepared->operators, prepared->limits.max_candidates,
                            prepared->profile, {}};
  auto analysed = analysis::analyze_all_sources(job, discovery::AnalysisCancellation::never());
  if (!sources || !analysed) {
    die("analysis failed");
  }
  // The configuration, sources and analysis results are moved in here, so this has to be their
  // last use.
  auto built = plan::assemble_plan(std::move(*prepared), *targets, std::move(analysed->candidates),
                                   std::move(analysed->diagnostics), analysed->truncated, std::move(*sources));
  if (!built) {
    die(built.error().display());
  }
  return std::move(built->manifest);
}

struct Timing {
  double first = 0;  // the first round: what one `verify` process pays
  double best = 1e300;
};

template <class F>
Timing rounds_ms(F&& f) {
  Timing t;
  for (int r = 0; r < k_rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const auto end = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(end - start).count();
    // Set in round 0 and carried along unchanged afterwards, while `best` takes the minimum over
    // all five rounds.
    t.first = r == 0 ? ms : t.first;
    t.best = std::min(t.best, ms);
  }
  return t;
}

// The count grows over the life of the process, so a caller has to take the difference of two
// readings.
long minor_faults() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

template <class F>
double best_ms(F&& f) {
  return rounds_ms(std::forward<F>(f)).best;
}

}  // namespace

int main() {
  // `mkdtemp` needs the six X at the end and writes the chosen name over them in this same string,
  // which is why it is not const and why `root` is copied from it afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "zorbek-verify-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    die("cannot create a temporary directory");
  }
  const std::string root = pattern;
  std::filesystem::create_directories(root + "/pkg");
  for (int i = 0; i < k_files; ++i) {
    // The temporary stream closes at the end of the statement, so the text is flushed before the
    // analysis opens the file.
    std::ofstream(root + "/pkg/m" + std::to_string(i) + ".py") << module_text(i);
  }
  const plan::PlanManifest manifest = build_plan(root);
  StringSink sink;
  if (!plan::write_plan_manifest_line(sink, manifest)) {
    die("manifest not written");
  }
  const std::string plan_path = root + "/plan.json";
  // `check_saved_plan` loads this file from disk, whereas the two manifest reads below work on the
  // text in memory.
  std::ofstream(plan_path, std::ios::binary) << sink.out;
  const double candidates = static_cast<double>(manifest.candidates.size());

  // Taken right before the first round, so the setup's own faults stay out of the difference.
  const long faults_before = minor_faults();
  long faults_first = -1;
  const Timing text_ms = rounds_ms([&] {
    auto m = plan::read_saved_plan_manifest(sink.out);
    if (!m || m->candidates.size() != manifest.candidates.size()) {
      die("manifest not read back");
    }
    // The -1 marks that nothing is recorded yet. The first round stores its count while `m` is
    // still alive, and later rounds keep it.
    faults_first = faults_first < 0 ? minor_faults() - faults_before : faults_first;
  });
  // The general tree every other reader uses, for comparison.
  const Timing value_tree_ms = rounds_ms([&] {
    auto tree = json::parse_document(sink.out);
    // A parse error is passed on into `m`, so the single check below covers both the parsing and
    // the conversion.
    auto m = tree ? plan::plan_manifest_from_value(*tree) : std::unexpected(tree.error());
    if (!m || m->candidates.size() != manifest.candidates.size()) {
      die("manifest not read back through the value tree");
    }
  });
  const plan::VerificationRequest top20 = plan::TopRequest{20, std::nullopt, plan::TopPolicy::strict};
  const Timing validate_ms = rounds_ms([&] {
    // Loaded anew in each round, because `confirm_rediscovery` below consumes the checked plan.
    auto checked = plan::check_saved_plan(plan_path, top20, core::OutputFormat::json, services());
    if (!checked) {
      die(checked.error().display());
    }
    const auto& config = checked->run_config;
    // Analyzes the targets the checked plan names, not the full target list of the project.
    analysis::AnalysisJob job{
        config.root, checked->analysis_targets, config.operators, config.limits.max_candidates, config.profile, {}};
    auto analysed = analysis::analyze_all_sources(job, discovery::AnalysisCancellation::never());
    if (!analysed) {
      die("rediscovery failed");
    }
    // `config` refers into the plan moved from here, so neither it nor `checked` may be used after
    // this call.
    auto validated = plan::confirm_rediscovery(std::move(*checked), analysed->candidates);
    // The request asked for the top 20, so any other number means the selection went wrong.
    if (!validated || validated->preview.candidates.size() != 20) {
      die(validated ? "wrong preview" : validated.error().display());
    }
  });
  // Where the time goes: the steps that touch every candidate or every file.
  const double checks_ms = best_ms([&] {
    if (!plan::validate_plan_manifest(manifest)) {
      die("manifest checks failed");
    }
  });
  // Resolved once outside the timers, then shared by the ranking and hashing steps.
  auto targets = target::resolve_targets(services().git, manifest.normalized_config.selection);
  if (!targets) {
    die("targets not resolved");
  }
  const double ranking_ms = best_ms([&] {
    if (!core::check_deterministic_ranking(target::ranking_lookup(manifest.normalized_config.selection, *targets),
                                           manifest.candidates)) {
      die("ranking differs");
    }
  });
  const double hashing_ms = best_ms([&] {
    if (!plan::read_plan_sources(root, *targets)) {
      die("sources not read");
    }
  });
  const double inventory_ms = best_ms([&] {
    if (!workspace::worker_tree_inventory(root, workspace::CopyPolicy{})) {
      die("inventory failed");
    }
  });
  std::printf("plan: %d files, %.0f candidates, %.1f MiB manifest\n", k_files, candidates,
              static_cast<double>(sink.out.size()) / (1024.0 * 1024.0));
  // Milliseconds times 1000, divided by the candidates, gives microseconds each: 200 ms over
  // 100,000 candidates is 2 us. The goals are printed for comparison and do not affect the exit
  // status.
  std::printf("manifest read from text:        %.2f us per candidate first round, %.2f best (goal <= 2)\n",
              text_ms.first * 1000.0 / candidates, text_ms.best * 1000.0 / candidates);
  // Counts 4096 bytes per fault, so 256 faults show as 1 MiB.
  std::printf("  first round: %ld page faults (%.1f MiB first touched)\n", faults_first,
              static_cast<double>(faults_first) * 4096.0 / (1024.0 * 1024.0));
  std::printf("  (the general value tree:     %.2f us per candidate first round, %.2f best)\n",
              value_tree_ms.first * 1000.0 / candidates, value_tree_ms.best * 1000.0 / candidates);
  std::printf("load and validate, --top 20:    %.1f ms first round, %.1f best (goal <= 500)\n", validate_ms.first,
              validate_ms.best);
  std::printf("  of which: manifest checks %.1f ms, ranking check %.1f ms, source hashes %.1f ms, inventory %.1f ms\n",
              checks_ms, ranking_ms, hashing_ms, inventory_ms);
  // Comes last because the validation, hashing and inventory rounds read the project from disk
  // each time.
  std::filesystem::remove_all(root);
  return 0;
}
