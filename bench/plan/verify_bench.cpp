// Loading and re-validating a saved plan of 100,000 candidates over a
// project of 1,000 files, as `verify --top 20` does it: the manifest read
// through the document tree, the consistency checks, the workspace
// comparisons (every source and the inventory hashed again), the requested
// candidates checked in their files and the fresh analysis of those files.
// Goals: the whole load and validation within 500 ms, the manifest read
// through the tree within 2 microseconds per candidate.
//
// The project is generated in a temporary directory and removed afterwards.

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
#include "cli/plan/consistency.hpp"
#include "cli/plan/pipeline.hpp"
#include "cli/plan/saved_plan.hpp"
#include "cli/target/git/runner.hpp"
#include "cli/target/resolve_targets.hpp"
#include "json/writer.hpp"

namespace {

using namespace zorbek;
using namespace zorbek::cli;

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

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "verify_bench: %s\n", what.c_str());
  std::exit(1);
}

// About a hundred candidates per file under the default operators.
std::string module_text(int n) {
  std::string text;
  for (int f = 0; f < 4; ++f) {
    text += "def f" + std::to_string(f) + "_" + std::to_string(n) + "(a, b, c):\n";
    text += "    x = a + b - c * 2\n";
    text += "    if a == b and c > 1:\n";
    text += "        return x // 3\n";
    text += "    while b < c or a != 0:\n";
    text += "        b = b + 1\n";
    text += "    return not x\n";
  }
  return text;
}

plan::SavedPlanServices services() {
  return {target::git::GitContext{std::make_shared<target::git::SystemGitLauncher>()},
          analysis::exception_hierarchy_input_paths};
}

plan::PlanManifest build_plan(const std::string& root) {
  std::vector<std::string> argv{"zorbek", "plan",     "--root", root,     "--source",       "pkg",
                                "--max-candidates", "1000000", "--",     "python3", "-m", "unittest"};
  auto command = args::parse_root_cli(argv);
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
  analysis::AnalysisJob job{prepared->root, *targets, prepared->operators, prepared->limits.max_candidates,
                            prepared->profile, {}};
  auto analysed = analysis::analyze_all_sources(job, discovery::AnalysisCancellation::never());
  if (!sources || !analysed) {
    die("analysis failed");
  }
  auto built = plan::assemble_plan(std::move(*prepared), *targets, std::move(analysed->candidates),
                                   std::move(analysed->diagnostics), analysed->truncated, std::move(*sources));
  if (!built) {
    die(built.error().display());
  }
  return std::move(built->manifest);
}

template <class F>
double best_ms(F&& f) {
  double best = 1e300;
  for (int r = 0; r < k_rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const auto end = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(end - start).count());
  }
  return best;
}

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zorbek-verify-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    die("cannot create a temporary directory");
  }
  const std::string root = pattern;
  std::filesystem::create_directories(root + "/pkg");
  for (int i = 0; i < k_files; ++i) {
    std::ofstream(root + "/pkg/m" + std::to_string(i) + ".py") << module_text(i);
  }
  const plan::PlanManifest manifest = build_plan(root);
  StringSink sink;
  if (!plan::write_plan_manifest_line(sink, manifest)) {
    die("manifest not written");
  }
  const std::string plan_path = root + "/plan.json";
  std::ofstream(plan_path, std::ios::binary) << sink.out;
  const double candidates = static_cast<double>(manifest.candidates.size());

  const double tree_ms = best_ms([&] {
    auto m = plan::read_saved_plan_manifest(sink.out);
    if (!m || m->candidates.size() != manifest.candidates.size()) {
      die("manifest not read back");
    }
  });
  const plan::VerificationRequest top20 = plan::TopRequest{20, std::nullopt, plan::TopPolicy::strict};
  const double validate_ms = best_ms([&] {
    auto checked = plan::check_saved_plan(plan_path, top20, core::OutputFormat::json, services());
    if (!checked) {
      die(checked.error().display());
    }
    const auto& config = checked->run_config;
    analysis::AnalysisJob job{config.root, checked->analysis_targets, config.operators, config.limits.max_candidates,
                              config.profile, {}};
    auto analysed = analysis::analyze_all_sources(job, discovery::AnalysisCancellation::never());
    if (!analysed) {
      die("rediscovery failed");
    }
    auto validated = plan::confirm_rediscovery(std::move(*checked), analysed->candidates);
    if (!validated || validated->preview.candidates.size() != 20) {
      die(validated ? "wrong preview" : validated.error().display());
    }
  });
  std::printf("plan: %d files, %.0f candidates, %.1f MiB manifest\n", k_files, candidates,
              static_cast<double>(sink.out.size()) / (1024.0 * 1024.0));
  std::printf("manifest read through the tree: %.2f us per candidate (goal <= 2)\n", tree_ms * 1000.0 / candidates);
  std::printf("load and validate, --top 20:    %.1f ms (goal <= 500)\n", validate_ms);
  std::filesystem::remove_all(root);
  return 0;
}
