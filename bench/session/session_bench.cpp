// Persists 100,000 mutant results into a fresh session database, one
// transaction per result as a run does, then resumes the run and times the
// resume lookup in a database holding those 100,000 results. Prints both.
// Goals: >= 1,000 results/s persisted; resume lookup <= 100 ms.
//
// Usage: zorbek_session_bench [directory] [results]; the directory defaults
// to a new one under the system temporary directory, removed afterwards.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>

#include <unistd.h>

#include "cli/session/operations.hpp"
#include "cli/session/store.hpp"

namespace {

using namespace zorbek;
using Clock = std::chrono::steady_clock;

// The result depends on nothing but its arguments, so the lookup phase can build the id of a
// stored result again from run_id and n instead of keeping a list.
core::MutantResult result_of(const std::string& run_id, std::uint64_t n) {
  core::MutantResult r;
  r.run_id = run_id;
  // Starting from a 20-digit number keeps the id at one width for all n used here: 44 zeros and 20
  // digits make 64 characters after the prefix. For n = 7 the digits end in 07.
  r.mutant_id = "m1_" + std::string(44, '0') + std::to_string(10000000000000000000ULL + n);
  r.candidate.id = r.mutant_id;
  r.candidate.sequence = n;
  // Paths repeat every 50 results, so n = 50 and n = 100 both fall in module_0.
  r.candidate.path = "src/package/module_" + std::to_string(n % 50) + ".py";
  r.candidate.span = {n * 7, 2};
  r.candidate.original = "==";
  r.candidate.replacement = "!=";
  r.candidate.operator_name = "compare_eq";
  r.candidate.line = static_cast<std::uint32_t>(n % 900 + 1);
  r.candidate.column = 8;
  r.candidate.symbol = "function_" + std::to_string(n % 30);
  r.candidate.file_hash = std::string(64, 'b');
  // One result in ten carries a diagnostic, 10,000 of the default 100,000.
  if (n % 10 == 0) {
    r.diagnostics.push_back({r.mutant_id, "warning", "test.output.truncated", "output was truncated"});
  }
  r.output = core::OutputSpoolRef{"spool-" + std::to_string(n), 512, 2048};
  // Exit code and status use the same test on n, so they agree: n = 3 exits with 0 and survives, n
  // = 4 and n = 5 exit with 1 and are killed.
  r.termination = core::ProcessTermination::exit(n % 3 == 0 ? 0 : 1);
  r.status = n % 3 == 0 ? core::MutationStatus::Survived : core::MutationStatus::Killed;
  r.elapsed = {0, 250'000'000};
  return r;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // Also decides the cleanup at the end: a directory named by the caller is kept, with the
  // database in it.
  const bool own_directory = argc < 2;
  const fs::path directory = own_directory
                                 ? fs::temp_directory_path() / ("zorbek-session-bench-" + std::to_string(::getpid()))
                                 : fs::path(argv[1]);
  const std::uint64_t results = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  fs::create_directories(directory);
  const std::string database = (directory / "bench.db").string();
  // A database left by an earlier run in the same directory would add its rows to this one. A
  // missing file is no error here.
  fs::remove(database);

  core::RunFingerprint fingerprint{};
  // Both phases must use this same value, since the resume lookup finds the run by it.
  fingerprint.fill(0x5a);
  const std::string run_id = "0b5e3c9a-4f1d-4c2e-9a7b-1d2e3f4a5b6c";
  {
    // The block ends the first store's life before the second one is opened on the same file.
    auto store = cli::session::open_session_database(database);
    if (!store) {
      std::fprintf(stderr, "open failed: %s\n", store.error().text.c_str());
      return 1;
    }
    // Claims one mutant more than the loop persists, which leaves the run incomplete and so open
    // to being resumed. The lookup below has to pass the same count. The claim takes effect id 1,
    // so result n uses n + 1.
    if (!cli::session::session_claim_run(*store, run_id, results + 1, fingerprint, core::EffectId{1})) {
      std::fprintf(stderr, "claim failed\n");
      return 1;
    }
    const auto start = Clock::now();
    for (std::uint64_t n = 1; n <= results; ++n) {
      auto persisted = cli::session::session_persist_result(*store, result_of(run_id, n), core::EffectId{n + 1});
      if (!persisted) {
        std::fprintf(stderr, "persist %llu failed\n", static_cast<unsigned long long>(n));
        return 1;
      }
    }
    const double elapsed = seconds_since(start);
    std::printf("persist: %llu results in %.2f s = %.0f results/s (goal >= 1000)\n",
                static_cast<unsigned long long>(results), elapsed, static_cast<double>(results) / elapsed);
    // The run ends incomplete, as an interrupted one would.
  }
  {
    auto store = cli::session::open_session_database(database);
    if (!store) {
      std::fprintf(stderr, "reopen failed: %s\n", store.error().text.c_str());
      return 1;
    }
    const auto start = Clock::now();
    // Opening the database is left out of the time; only the lookup is measured.
    auto found = cli::session::session_find_resume_run(*store, fingerprint, results + 1, core::EffectId{1});
    const double elapsed = seconds_since(start);
    // Finding some other run counts as a failure as well.
    if (!found || found->resumed_run_id != run_id) {
      std::fprintf(stderr, "resume lookup did not resume the run\n");
      return 1;
    }
    std::printf("resume lookup: %.3f ms in a %llu-result session (goal <= 100 ms)\n", elapsed * 1000.0,
                static_cast<unsigned long long>(results));
    const auto lookups_start = Clock::now();
    for (std::uint64_t n = 1; n <= 1000; ++n) {
      std::ignore =
          cli::session::session_lookup_run(*store, run_id, result_of(run_id, n).mutant_id, core::EffectId{n + 1});
    }
    // Total seconds times 1,000,000, divided by 1000 lookups, is a factor of 1000: 0.05 s in all
    // is 50 us each.
    std::printf("stored-result lookup: %.1f us each\n", seconds_since(lookups_start) * 1000.0);
  }
  if (own_directory) {
    fs::remove_all(directory);
  }
  return 0;
}
