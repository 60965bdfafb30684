// `zorbek plan` over a whole Python standard library taken as the project
// root, with the default operators, step by step: resolve (fingerprints and
// target resolution), read (hashing every source), parse (the parser alone,
// for the split), discover (the whole-source pass: read, decode, parse,
// discover, number; its parse share is the parse figure), rank (ranking,
// assembly and validation), write (the manifest's one line of JSON).
//
// Usage: zorbek_plan_stdlib_bench [STDLIB_DIR [--one-thread]]
// (default: /usr/lib/python3.11; --one-thread: every step on one thread).
// $ZORBEK_BENCH_OPERATORS, when set, is passed as --operators, and
// $ZORBEK_BENCH_MAX_CANDIDATES replaces the large default limit;
// $ZORBEK_BENCH_DIGEST, when set, prints the manifest's BLAKE3 digest.
// Goal: under 1 s wall on 8 cores and under 256 MB peak memory. Also times
// CPython's ast.parse over the same files in the same run (one process, one
// thread) and prints plan's total against it, with the machine's load.

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/post.hpp>

#include "../discovery/cpython_ast_timing.hpp"
#include "cli/analysis/hierarchy_inputs.hpp"
#include "cli/analysis/source_pass.hpp"
#include "cli/args/cli_command.hpp"
#include "cli/entry/piece_runner.hpp"
#include "cli/entry/runtime.hpp"
#include "cli/plan/manifest.hpp"
#include "cli/plan/pipeline.hpp"
#include "cli/target/git/runner.hpp"
#include "cli/target/resolve_targets.hpp"
#include "core/run_error.hpp"
#include "json/writer.hpp"
#include "platform/fd/rooted_file.hpp"
#include "python/parse.hpp"
#include "util/hash.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the whole process, every thread: on a loaded machine the
// steadier figure of rank and write, and with --one-thread what one thread
// spends on them.
double process_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Counts the manifest's bytes; with `digest`, also hashes them, so that two
// builds can be shown to write the same manifest.
class CountingSink final : public zorbek::json::Sink {
 public:
  explicit CountingSink(bool digest) : digest_(digest) {}
  std::expected<void, std::error_code> write(std::string_view bytes) override {
    size_ += bytes.size();
    if (digest_) {
      hasher_.update(bytes);
    }
    return {};
  }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::string digest() const { return digest_ ? hasher_.finalize_hex() : std::string("not taken"); }

 private:
  std::size_t size_ = 0;
  bool digest_;
  zorbek::util::Blake3Hasher hasher_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace zorbek;
  const std::string root = argc > 1 ? argv[1] : "/usr/lib/python3.11";
  if (!std::filesystem::is_directory(root)) {
    std::fprintf(stderr, "no directory %s\n", root.c_str());
    return 2;
  }
  // The same normalization `plan` applies; a large candidate limit so that
  // the whole library is analysed.
  std::vector<std::string> argv_plan{"zorbek", "plan", "--root", root, "--source", ".", "--max-candidates", "10000000"};
  if (const char* operators = std::getenv("ZORBEK_BENCH_OPERATORS"); operators != nullptr) {
    argv_plan.insert(argv_plan.end(), {"--operators", operators});
  }
  if (const char* max = std::getenv("ZORBEK_BENCH_MAX_CANDIDATES"); max != nullptr) {
    argv_plan[7] = max;
  }
  argv_plan.insert(argv_plan.end(), {"--", "python3"});
  auto command = cli::args::parse_root_cli(argv_plan);
  auto config = cli::args::normalize_run_args(std::get<cli::args::CliCommand::Plan>(command.command).request);
  if (!config) {
    std::fprintf(stderr, "bad configuration\n");
    return 2;
  }
  // As `plan` runs it: the files side by side on a blocking pool, and the
  // other steps in pieces on it.
  auto runtime = cli::entry::Runtime::create().value();
  const bool one_thread = argc > 2 && std::string(argv[2]) == "--one-thread";
  const core::PieceRunner pieces =
      one_thread ? core::PieceRunner{} : cli::entry::blocking_piece_runner(runtime->handle());
  const auto total_start = Clock::now();

  auto start = Clock::now();
  auto prepared = cli::plan::fill_fingerprint_env(*config, cli::analysis::exception_hierarchy_input_paths).value();
  cli::target::git::GitContext git{std::make_shared<cli::target::git::SystemGitLauncher>()};
  auto targets = cli::target::resolve_targets(git, prepared.selection);
  if (!targets) {
    std::fprintf(stderr, "%s\n", targets.error().display().c_str());
    return 2;
  }
  const double resolve_ms = ms_since(start);

  start = Clock::now();
  auto sources = cli::plan::read_plan_sources(prepared.root, *targets, pieces).value();
  const double read_ms = ms_since(start);

  start = Clock::now();
  cli::analysis::AnalysisJob job{prepared.root,    *targets, prepared.operators, prepared.limits.max_candidates,
                                 prepared.profile, {}};
  if (!one_thread) {
    job.run_elsewhere = [pool = runtime->handle().blocking_executor()](std::function<void()> task) {
      boost::asio::post(pool, std::move(task));
    };
  }
  auto analysed = cli::analysis::analyze_all_sources(job, discovery::AnalysisCancellation::never());
  const double pass_ms = ms_since(start);
  if (!analysed) {
    std::fprintf(stderr, "analysis failed: %s: %s\n", zorbek::core::run_error_code(analysed.error().failure).c_str(),
                 zorbek::core::run_error_message(analysed.error().failure).c_str());
    return 2;
  }

  // The parser alone over the same files, for the split of the pass.
  start = Clock::now();
  auto root_fd = platform::open_directory(prepared.root).value();
  std::uint64_t parse_read_bytes = 0;
  double parse_ms = 0;
  for (const auto& t : *targets) {
    auto bytes = platform::read_file_at(root_fd.get(), t.path);
    if (!bytes) {
      continue;
    }
    parse_read_bytes += bytes->size();
    const auto p = Clock::now();
    auto parsed = python::parse_module(*bytes);
    parse_ms += ms_since(p);
    (void)parsed;
  }

  // The syntax gate would stop here on a broken file; the standard library
  // holds a few deliberately broken test files, so the bench counts them.
  std::size_t invalid = 0;
  for (const auto& d : analysed->diagnostics) {
    invalid += d.code == discovery::PlanDiagnosticCode::invalid_syntax ? 1 : 0;
  }
  std::erase_if(analysed->diagnostics,
                [](const auto& d) { return d.code == discovery::PlanDiagnosticCode::invalid_syntax; });
  const std::size_t candidates = core::candidate_count(analysed->candidates);

  start = Clock::now();
  double cpu = process_cpu_ms();
  auto built =
      cli::plan::assemble_plan(std::move(prepared), *targets, std::move(analysed->candidates),
                               std::move(analysed->diagnostics), analysed->truncated, std::move(sources), pieces);
  const double rank_ms = ms_since(start);
  const double rank_cpu_ms = process_cpu_ms() - cpu;
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().display().c_str());
    return 2;
  }

  // As `plan` writes it: streamed through the writer's buffer to a sink,
  // here one that only counts the bytes.
  start = Clock::now();
  cpu = process_cpu_ms();
  CountingSink line(std::getenv("ZORBEK_BENCH_DIGEST") != nullptr);
  if (!cli::plan::write_plan_manifest_line(line, built->manifest, pieces)) {
    std::fprintf(stderr, "writing the manifest failed\n");
    return 2;
  }
  const double write_ms = ms_since(start);
  const double write_cpu_ms = process_cpu_ms() - cpu;
  const double total_ms = ms_since(total_start) - parse_ms;  // the parse-only loop is not part of plan

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("files %zu, bytes %llu, candidates %zu, files with invalid syntax %zu, manifest %zu bytes\n",
              targets->size(), static_cast<unsigned long long>(parse_read_bytes), candidates, invalid, line.size());
  std::printf(
      "resolve %.1f ms | read %.1f ms | pass %.1f ms (parse %.1f ms, discover and the rest %.1f ms) | "
      "rank %.1f ms | write %.1f ms\n",
      resolve_ms, read_ms, pass_ms, parse_ms, pass_ms - parse_ms, rank_ms, write_ms);
  std::printf("rank %.1f ms and write %.1f ms of CPU time (all threads); manifest digest %s\n", rank_cpu_ms,
              write_cpu_ms, line.digest().c_str());
  std::printf("total %.1f ms, peak memory %ld MB\n", total_ms, usage.ru_maxrss / 1024);
  std::vector<std::string> paths;
  paths.reserve(targets->size());
  for (const auto& t : *targets) {
    paths.push_back((std::filesystem::path(root) / t.path).string());
  }
  if (const std::optional<double> cpython = bench::cpython_ast_parse_seconds(paths)) {
    std::printf("CPython ast.parse of the same files on one thread %.1f ms; plan total / ast.parse %.2f\n",
                *cpython * 1e3, total_ms / (*cpython * 1e3));
  } else {
    std::printf("CPython ast.parse: python3 did not run\n");
  }
  std::printf("%ld cores online; load average %s\n", ::sysconf(_SC_NPROCESSORS_ONLN),
              bench::machine_load_text().c_str());
  return 0;
}
