// Managed-root bootstrap (fresh and existing), bootstrap plus the staging
// and publication of one run root, its release by the owner, and the removal of a
// 10,000-entry worker tree through the descriptor-based engine and
// the same removal in bounded slices (the managed-child engine), against
// `rm -rf` of the same tree in the same run. Prints the best and median of
// several rounds of each.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/workspace/roots/managed_root.hpp"
#include "cli/workspace/roots/release.hpp"
#include "cli/workspace/roots/run_root.hpp"
#include "cli/workspace/roots/tree_removal.hpp"
#include "cli/workspace/worker_tree.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zorbek::cli::workspace;
namespace platform = zorbek::platform;

namespace {

constexpr int k_directories = 100;
constexpr int k_files_per_directory = 99;  // 100 + 100 * 99 = 10,000 entries
// Odd, so index 7 / 2 = 3 of the sorted times is the true middle: three before it, three after.
constexpr int k_rounds = 7;

void make_tree(const fs::path& root) {
  fs::create_directories(root);
  for (int d = 0; d < k_directories; ++d) {
    const fs::path dir = root / ("d" + std::to_string(d));
    fs::create_directory(dir);
    for (int f = 0; f < k_files_per_directory; ++f) {
      std::ofstream(dir / ("f" + std::to_string(f) + ".py")) << "x = 1\n";
    }
  }
}

struct Stats {
  double best, median;
};

// Sorts its own copy, so the callers' vectors stay as they were and can be passed again for the
// ratios. Needs at least one time: front() of an empty vector is undefined.
Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2]};
}

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp writes the chosen name over the X's in place, hence a
  // writable string; base then takes its own copy.
  std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/zorbek-workspace-bench-XXXXXX";
  const char* base_c = ::mkdtemp(pattern.data());
  if (base_c == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path base(base_c);

  std::vector<double> fresh, existing, publish, release, engine, bounded, rm;
  for (int round = 0; round < k_rounds; ++round) {
    // A new parent each round, so the first bootstrap finds no root there and the next two find
    // the one it made.
    const fs::path parent = base / ("parent" + std::to_string(round));
    fs::create_directory(parent);
    auto start = Clock::now();
    auto root = bootstrap_managed_root(parent.string());
    fresh.push_back(elapsed_ms(start));
    if (!root) {
      std::fprintf(stderr, "bootstrap failed: %s\n", workspace_error_message(root.error()).c_str());
      return 1;
    }
    start = Clock::now();
    auto again = bootstrap_managed_root(parent.string());
    if (again) {
      auto guard = lock_coordinator(*again, Clock::now() + std::chrono::seconds(5));
      if (guard) {
        (void)unlock_coordinator(std::move(*guard), again->path);
      }
    }
    existing.push_back(elapsed_ms(start));
    start = Clock::now();
    auto third = bootstrap_managed_root(parent.string());
    // A failed bootstrap hands its error on as the run's error, so the one check below covers both
    // steps; that check stays outside the timed part.
    auto run = third ? create_run_root(*third, WorkspaceOwner::public_execution)
                     : std::expected<ManagedRunRoot, WorkspaceError>(std::unexpected(third.error()));
    publish.push_back(elapsed_ms(start));
    if (!run) {
      std::fprintf(stderr, "publication failed: %s\n", workspace_error_message(run.error()).c_str());
      return 1;
    }
    start = Clock::now();
    auto released = release_run_root(*run, std::chrono::seconds(60));
    // Only the release is on this clock; the round's publish time, pushed just above, is added to
    // give the whole cycle. With 3 ms to publish and 2 ms to release it records 5.
    release.push_back(elapsed_ms(start) + publish.back());
    if (released.status != zorbek::core::DiskCleanupStatus::clean) {
      std::fprintf(stderr, "release failed: %s\n", released.details.empty() ? "" : released.details[0].c_str());
      return 1;
    }
  }

  for (int round = 0; round < k_rounds; ++round) {
    // All three trees have the same shape and are built before any clock starts. Each round
    // removes them again, so the next builds from nothing.
    make_tree(base / "engine");
    make_tree(base / "rm");
    make_tree(base / "bounded");
    auto cap = open_worker_root(base.string());
    if (!cap) {
      return 1;
    }
    auto start = Clock::now();
    auto removed = remove_worker_path(*cap, "engine", std::nullopt);
    engine.push_back(elapsed_ms(start));
    if (!removed) {
      std::fprintf(stderr, "removal failed: %s\n", workspace_error_message(removed.error()).c_str());
      return 1;
    }
    // Both descriptors are opened off the clock. The tree's own is handed over by move; the
    // parent's is only lent and stays with base_fd.
    auto base_fd = platform::open_directory_path(platform::real_sys(), base.string());
    auto bounded_fd = platform::open_directory_path(platform::real_sys(), (base / "bounded").string());
    if (!base_fd || !bounded_fd) {
      return 1;
    }
    start = Clock::now();
    auto child = remove_managed_child(platform::real_sys(), std::move(*bounded_fd), base_fd->get(), "bounded",
                                      (base / "bounded").string());
    bounded.push_back(elapsed_ms(start));
    if (!child) {
      std::fprintf(stderr, "bounded removal failed: %s\n", workspace_error_message(child.error()).c_str());
      return 1;
    }
    // The time includes starting a shell and rm. The quotes keep a path with spaces one word.
    const std::string command = "rm -rf '" + (base / "rm").string() + "'";
    start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      return 1;
    }
    rm.push_back(elapsed_ms(start));
  }
  // Also takes the parent folders of the first loop, which nothing above removes.
  fs::remove_all(base);

  const auto print = [](const char* what, Stats s) {
    // 44 columns fit the longest label, the descriptor engine's, exactly; a longer one would push
    // its figures out of line.
    std::printf("%-44s best %8.2f ms  median %8.2f ms\n", what, s.best, s.median);
  };
  print("bootstrap, fresh managed root", stats(fresh));
  print("bootstrap + coordinator lock, existing root", stats(existing));
  print("bootstrap + publish one run root", stats(publish));
  print("bootstrap + publish + release one run root", stats(release));
  print("remove 10,000-entry tree (descriptor engine)", stats(engine));
  print("remove the same tree in bounded slices", stats(bounded));
  print("rm -rf of the same tree", stats(rm));
  // Above 1 means slower than rm: medians of 50 and 40 ms print 1.25.
  std::printf("ratio of medians: %.2f (bounded slices %.2f)\n", stats(engine).median / stats(rm).median,
              stats(bounded).median / stats(rm).median);
  return 0;
}
