// Workspace copies: the shared snapshot plus 8 worker copies of a generated
// 1,500-file, 10 MB tree against `cp -r` of the same tree; apply and reset
// of one mutation in a 100 KB file, in the worker of that tree (a reset
// inspects every file, and reads those it cannot trust; shown beside a reset
// that reads every file) and in a worker holding only the file; one measurement pass over 100,000 entries beside a bare
// readdir + fstatat walk of the same tree (what one stat per entry costs on
// the machine). Prints the figures; never run as a test.

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/workspace/disk_measure.hpp"
#include "cli/workspace/mutation.hpp"
#include "cli/workspace/worker_copy.hpp"
#include "core/candidate.hpp"
#include "util/hash.hpp"

namespace fs = std::filesystem;
namespace ws = zorbek::cli::workspace;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string make_temp(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

double cp_r(const std::string& from, const std::string& to) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("cp", "cp", "-r", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ms_since(start);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void bench_apply_reset(const std::string& project, const std::string& parent, const std::string& big,
                       ws::PreflightContext& context, const char* where) {
  auto snapshot = ws::create_shared_snapshot(project, zorbek::core::EffectId{2}, 1, {}, parent, std::nullopt, context);
  if (!snapshot) {
    std::fprintf(stderr, "snapshot failed\n");
    std::exit(1);
  }
  auto worker = ws::create_worker_workspace(
      *snapshot, {snapshot->preflight, zorbek::core::ReservationId{1}, snapshot->aggregate_allowance, 0});
  if (!worker) {
    std::fprintf(stderr, "worker failed: %s\n", ws::workspace_error_message(worker.error()).c_str());
    std::exit(1);
  }
  zorbek::core::MutationCandidate c;
  c.path = "big.py";
  c.span = {4, 1};
  c.original = "1";
  c.replacement = "2";
  c.operator_name = "number_replace";
  c.line = 1;
  c.column = 4;
  c.file_hash = zorbek::util::blake3_hex(big);
  auto prepared = zorbek::core::prepare_candidate_source(big);
  c.id = *zorbek::core::validate_candidate(*prepared, zorbek::core::candidate_descriptor_of(c));
  std::vector<double> applies;
  std::vector<double> resets;
  std::vector<double> rounds;
  for (int i = 0; i < 50; ++i) {
    auto start = Clock::now();
    const bool applied = ws::apply_mutation_to_worker(worker->capability(), snapshot->inventory.files, c).has_value();
    applies.push_back(ms_since(start));
    const auto reset_start = Clock::now();
    const bool reset = ws::reset_worker_workspace(*worker).has_value();
    resets.push_back(ms_since(reset_start));
    rounds.push_back(ms_since(start));
    if (!applied || !reset) {
      std::fprintf(stderr, "apply or reset failed\n");
      std::exit(1);
    }
  }
  std::printf("apply + reset, 100 KB target %s: median %.3f ms (apply %.3f, reset %.3f; goal <= 1 ms)\n", where,
              median(rounds), median(applies), median(resets));
  // The same reset without the stamps: every file compared byte for byte
  // with the snapshot, the cost a reset pays for files it cannot trust.
  std::vector<double> compared;
  for (int i = 0; i < 20; ++i) {
    const bool applied = ws::apply_mutation_to_worker(worker->capability(), snapshot->inventory.files, c).has_value();
    worker->stamps = std::make_unique<ws::WorkerStamps>();
    const auto start = Clock::now();
    const bool reset = ws::reset_worker_workspace(*worker).has_value();
    compared.push_back(ms_since(start));
    if (!applied || !reset) {
      std::fprintf(stderr, "apply or reset failed\n");
      std::exit(1);
    }
  }
  std::printf("  reset comparing every file byte for byte (no stamps): median %.3f ms\n", median(compared));
}

void bench_copies() {
  const std::string project = make_temp("zorbek-bench-project-");
  const std::string parent = make_temp("zorbek-bench-parent-");
  std::string content(10'000'000 / 1500, 'a');
  for (int i = 0; i < 1500; ++i) {
    content[0] = static_cast<char>('a' + i % 26);
    write_file(fs::path(project) / ("pkg" + std::to_string(i % 30)) / ("mod" + std::to_string(i) + ".py"), content);
  }
  double cp_total = 0;
  for (int i = 0; i < 8; ++i) {
    cp_total += cp_r(project, parent + "/cp" + std::to_string(i));
  }
  for (int i = 0; i < 8; ++i) {
    fs::remove_all(parent + "/cp" + std::to_string(i));
  }
  ws::PreflightContext context;
  context.config.root = project;
  context.config.selection.root = project;
  auto start = Clock::now();
  auto snapshot = ws::create_shared_snapshot(project, zorbek::core::EffectId{1}, 8, {}, parent, std::nullopt, context);
  const double snapshot_ms = ms_since(start);
  if (!snapshot) {
    std::fprintf(stderr, "snapshot failed\n");
    std::exit(1);
  }
  std::vector<ws::WorkerWorkspace> workers;
  start = Clock::now();
  for (std::uint32_t w = 0; w < 8; ++w) {
    auto worker = ws::create_worker_workspace(
        *snapshot, {snapshot->preflight, zorbek::core::ReservationId{1}, snapshot->aggregate_allowance, w});
    if (!worker) {
      std::fprintf(stderr, "worker failed: %s\n", ws::workspace_error_message(worker.error()).c_str());
      std::exit(1);
    }
    workers.push_back(std::move(*worker));
  }
  const double workers_ms = ms_since(start);
  std::printf("copies: 1500 files, %llu bytes\n", static_cast<unsigned long long>(snapshot->inventory.total_bytes));
  std::printf("  shared snapshot (walk, copy, hash, second hash pass): %.1f ms\n", snapshot_ms);
  std::printf("  8 worker copies: %.1f ms total, %.1f ms per worker (goal <= 100 ms)\n", workers_ms, workers_ms / 8);
  std::printf("  cp -r of the same tree: %.1f ms per copy; worker copy / cp -r = %.2f (goal <= 1.5)\n", cp_total / 8,
              (workers_ms / 8) / (cp_total / 8));

  // Apply and reset of one mutation in a 100 KB file, in the worker of the
  // whole tree (the reset compares every file) and in a worker holding only
  // that file (the cost of the mutation itself).
  workers.clear();
  snapshot = std::unexpected(ws::SnapshotFailure{});
  std::string big(100'000, '#');
  big.replace(0, 6, "x = 1\n");
  write_file(fs::path(project) / "big.py", big);
  bench_apply_reset(project, parent, big, context, "in a 1,501-file, 10 MB worker");
  const std::string alone = make_temp("zorbek-bench-alone-");
  write_file(fs::path(alone) / "big.py", big);
  ws::PreflightContext alone_context;
  alone_context.config.root = alone;
  alone_context.config.selection.root = alone;
  bench_apply_reset(alone, parent, big, alone_context, "in a worker holding only that file");
  fs::remove_all(alone);
  fs::remove_all(project);
  fs::remove_all(parent);
}

// Readdir and one fstatat per entry, nothing else: what any walk that
// sizes every file pays here.
std::uint64_t bare_walk(const std::string& path) {
  std::uint64_t bytes = 0;
  std::vector<std::string> pending{path};
  while (!pending.empty()) {
    const std::string dir_path = std::move(pending.back());
    pending.pop_back();
    DIR* dir = ::opendir(dir_path.c_str());
    if (dir == nullptr) {
      continue;
    }
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
        continue;
      }
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(dir_path + "/" + entry->d_name);
      } else {
        bytes += static_cast<std::uint64_t>(st.st_size);
      }
    }
    ::closedir(dir);
  }
  return bytes;
}

void bench_measurement() {
  const std::string root = make_temp("zorbek-bench-measure-");
  for (int d = 0; d < 100; ++d) {
    const fs::path dir = fs::path(root) / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 999; ++f) {
      std::ofstream(dir / ("f" + std::to_string(f))) << "x";
    }
  }
  std::vector<ws::ScanRoot> roots;
  roots.push_back(
      ws::ScanRoot{root, zorbek::platform::UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))});
  const zorbek::util::MonotonicClock clock = &std::chrono::steady_clock::now;
  std::vector<double> passes;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    auto sample = ws::measure_owned_workspace(roots, clock);
    passes.push_back(ms_since(start));
    if (!sample) {
      std::fprintf(stderr, "measurement failed: %s\n", sample.error().display().c_str());
      std::exit(1);
    }
  }
  std::sort(passes.begin(), passes.end());
  std::printf("measurement of 100,000 entries: median %.1f ms, slowest %.1f ms (goal <= 100 ms)\n", passes[2],
              passes.back());
  // The floor on this machine: the same walk with nothing but one fstatat
  // per entry.
  std::vector<double> floors;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    bare_walk(root);
    floors.push_back(ms_since(start));
  }
  std::printf("  bare readdir + fstatat walk of the same tree: median %.1f ms\n", median(floors));
  fs::remove_all(root);
}

}  // namespace

int main() {
  bench_copies();
  bench_measurement();
  return 0;
}
