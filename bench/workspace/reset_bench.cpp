// A worker's own work between two tests on the trees the throughput bench
// runs: 1,000 files in 60 folders, and 10,000 files in 400 folders. For each
// tree: the reset of a worker whose test changed only the mutated file, and
// of one whose test also left files behind and rewrote a data file in place,
// each by a copy with a change tracker and by one without (in turn, with
// their ratio), and what watching a whole copy costs;
// a measurement of the whole run (the snapshot and 1 or 8 worker copies);
// the free-space query that stands for one between two measurements; and
// the floor, one fstatat per entry of one copy. Prints medians and 95th
// percentiles; never run as a test.

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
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
#include "cli/workspace/worker_copy.hpp"

namespace fs = std::filesystem;
namespace ws = zorbek::cli::workspace;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int k_rounds = 40;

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

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

struct Figures {
  double median, p95;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

// `files` small files spread over `folders` folders of two levels, and the
// module the mutations go to.
void make_tree(const std::string& root, int files, int folders) {
  fs::create_directories(fs::path(root) / "src");
  write_file(fs::path(root) / "src" / "module.py", "def f(x):\n    return x + 1\n");
  const int per_group = 10;
  for (int i = 0; i < files - 1; ++i) {
    const int folder = i % (folders - 1);
    const fs::path dir =
        fs::path(root) / ("group" + std::to_string(folder / per_group)) / ("case" + std::to_string(folder));
    if (i < folders - 1) {
      fs::create_directories(dir);
    }
    write_file(dir / ("data" + std::to_string(i) + ".cfg"), "key = " + std::to_string(i) + "\nname = case\n");
  }
}

// What a mutation does to the copy: the module rewritten with other bytes.
void mutate(const ws::WorkerWorkspace& worker, int round) {
  write_file(fs::path(worker.capability().root_path) / "src" / "module.py",
             "def f(x):\n    return x - " + std::to_string(round % 10) + "\n");
}

// What a test may leave: a new folder of files, a cache folder, and a data
// file rewritten in place with its size and modification time kept.
void litter(const ws::WorkerWorkspace& worker, const std::string& data_file) {
  const fs::path root(worker.capability().root_path);
  fs::create_directories(root / "out" / "cache");
  for (int i = 0; i < 20; ++i) {
    write_file(root / "out" / ("result" + std::to_string(i) + ".txt"), "result\n");
  }
  write_file(root / "out" / "cache" / "entry", "cached\n");
  const fs::path data = root / data_file;
  struct stat before {};
  ::stat(data.c_str(), &before);
  std::fstream(data, std::ios::in | std::ios::out | std::ios::binary) << "KEY";
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ::utimensat(AT_FDCWD, data.c_str(), times, 0);
}

// What a suite that reads its data files does: every file of the copy
// opened, read and closed.
void read_every_file(const ws::WorkerWorkspace& worker) {
  char buffer[4096];
  for (const ws::ManifestEntry& entry : worker.expected_inventory.files) {
    const int fd = ::open((fs::path(worker.capability().root_path) / entry.path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
      ::close(fd);
    }
  }
}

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

void bench_tree(int files, int folders) {
  const std::string project = make_temp("zorbek-bench-reset-project-");
  const std::string parent = make_temp("zorbek-bench-reset-parent-");
  make_tree(project, files, folders);
  ws::PreflightContext context;
  context.config.root = project;
  context.config.selection.root = project;
  auto snapshot = ws::create_shared_snapshot(project, zorbek::core::EffectId{1}, 8, {}, parent, std::nullopt, context);
  if (!snapshot) {
    std::fprintf(stderr, "snapshot failed\n");
    std::exit(1);
  }
  snapshot->track_changes = true;
  std::vector<ws::WorkerWorkspace> workers;
  for (std::uint32_t w = 0; w < 8; ++w) {
    auto worker = ws::create_worker_workspace(
        *snapshot, {snapshot->preflight, zorbek::core::ReservationId{1}, snapshot->aggregate_allowance, w});
    if (!worker) {
      std::fprintf(stderr, "worker failed: %s\n", ws::workspace_error_message(worker.error()).c_str());
      std::exit(1);
    }
    workers.push_back(std::move(*worker));
  }
  std::printf("%d files in %zu folders (snapshot and 8 worker copies)\n", files,
              snapshot->inventory.directories.size());
  ws::WorkerWorkspace& worker = workers.front();
  // The second copy is reset by the whole pass alone.
  std::vector<double> watching;
  for (int round = 0; round < 4; ++round) {
    const auto start = Clock::now();
    workers[1].watch = ws::CopyWatch::start(workers[1].capability(), snapshot->tree, snapshot->watch_budget);
    watching.push_back(ms_since(start));
  }
  if (!worker.watch || !workers[1].watch) {
    std::fprintf(stderr, "a copy could not be watched\n");
    std::exit(1);
  }
  std::printf("  watching a whole copy (%zu watches): median %.1f ms\n", workers[1].watch->watches(),
              figures(watching).median);
  workers[1].watch.reset();
  const std::string data_file = snapshot->inventory.files[snapshot->inventory.files.size() / 2].path;
  enum class Test : std::uint8_t { Mutated, Reads, Litters };
  for (const Test test : {Test::Mutated, Test::Reads, Test::Litters}) {
    std::vector<double> resets[2];
    for (int round = 0; round < k_rounds; ++round) {
      for (const int turn : {0, 1}) {
        const auto which = static_cast<std::size_t>((round + turn) % 2);
        mutate(workers[which], round);
        if (test == Test::Litters) {
          litter(workers[which], data_file);
        } else if (test == Test::Reads) {
          read_every_file(workers[which]);
        }
        const auto start = Clock::now();
        // Everything the bench opened is closed again, as an init that
        // released the copy says.
        if (auto reset = ws::reset_worker_workspace(workers[which], true); !reset) {
          std::fprintf(stderr, "reset failed: %s\n", ws::workspace_error_message(reset.error()).c_str());
          std::exit(1);
        }
        resets[which].push_back(ms_since(start));
      }
    }
    if (!worker.watch) {
      std::fprintf(stderr, "the tracked copy lost its tracker\n");
      std::exit(1);
    }
    const Figures tracked = figures(resets[0]);
    const Figures whole = figures(resets[1]);
    std::printf("  reset after a test that %s:\n", test == Test::Litters
                                                       ? "left 22 files and rewrote a data file in place"
                                                   : test == Test::Reads ? "read every file of the copy"
                                                                         : "changed only the mutated file");
    std::printf("    tracked: median %.2f ms, p95 %.2f ms; whole pass: median %.2f ms, p95 %.2f ms; ratio %.3f\n",
                tracked.median, tracked.p95, whole.median, whole.p95, tracked.median / whole.median);
  }
  const zorbek::util::MonotonicClock clock = &std::chrono::steady_clock::now;
  for (const std::size_t copies : {std::size_t{1}, std::size_t{8}}) {
    std::vector<ws::ScanRoot> roots;
    roots.push_back(ws::ScanRoot{
        snapshot->snapshot_root->directory,
        zorbek::platform::UniqueFd(::open(snapshot->snapshot_root->directory.c_str(), O_RDONLY | O_DIRECTORY))});
    for (std::size_t w = 0; w < copies; ++w) {
      const std::string& dir = workers[w].directory->directory;
      roots.push_back(ws::ScanRoot{dir, zorbek::platform::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY))});
    }
    std::vector<double> passes;
    for (int round = 0; round < k_rounds / 4; ++round) {
      const auto start = Clock::now();
      if (auto sample = ws::measure_owned_workspace(roots, clock); !sample) {
        std::fprintf(stderr, "measurement failed: %s\n", sample.error().display().c_str());
        std::exit(1);
      }
      passes.push_back(ms_since(start));
    }
    const Figures f = figures(passes);
    std::printf("  measurement of the snapshot and %zu worker cop%s: median %.2f ms, p95 %.2f ms\n", copies,
                copies == 1 ? "y" : "ies", f.median, f.p95);
    if (copies == 8) {
      // What the check after a test costs, and the check of the free space
      // between two measurements of the whole run: no walk.
      std::vector<double> queries;
      for (int round = 0; round < k_rounds; ++round) {
        const auto start = Clock::now();
        if (auto free = ws::measure_owned_root_capacity(roots); !free) {
          std::fprintf(stderr, "free-space query failed: %s\n", free.error().display().c_str());
          std::exit(1);
        }
        queries.push_back(ms_since(start));
      }
      const Figures q = figures(queries);
      std::printf("  free-space query of the same roots: median %.3f ms, p95 %.3f ms\n", q.median, q.p95);
    }
  }
  std::vector<double> floors;
  for (int round = 0; round < k_rounds / 4; ++round) {
    const auto start = Clock::now();
    bare_walk(worker.capability().root_path);
    floors.push_back(ms_since(start));
  }
  std::printf("  floor: readdir and one fstatat per entry of one copy: median %.2f ms\n", figures(floors).median);
  workers.clear();
  snapshot = std::unexpected(ws::SnapshotFailure{});
  fs::remove_all(project);
  fs::remove_all(parent);
}

}  // namespace

int main() {
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("reset bench: %ld cores, load %.2f %.2f %.2f\n", ::sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1],
              load[2]);
  bench_tree(1000, 60);
  bench_tree(10000, 400);
  return 0;
}
