// Discovery of the Python files of a generated 50,000-file tree with a
// .gitignore, against `git ls-files --cached --others --exclude-standard` on
// the same tree. Prints the best and median of several rounds of each.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/target/discovery.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int k_directories = 500;
constexpr int k_files_per_directory = 100;
// An odd number, so that the median is a round that was really measured.
constexpr int k_rounds = 7;

// Replaces what the file held. The parent directory must exist already, and binary mode writes
// newlines as they are given.
void write(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// 500 directories in two levels, 100 files each: Python sources, logs,
// data files; every tenth directory holds an ignored build/ folder.
void make_tree(const fs::path& root) {
  // The first two patterns apply at any depth. The third is tied to the root and matches nothing
  // in this tree, but still has to be considered.
  write(root / ".gitignore", "*.log\nbuild/\n/generated/\n");
  for (int d = 0; d < k_directories; ++d) {
    // Gives 25 packages of 20 modules: d = 123 becomes pkg6/mod3.
    const fs::path dir = root / ("pkg" + std::to_string(d / 20)) / ("mod" + std::to_string(d % 20));
    const bool with_build = d % 10 == 0;
    // Creating build/ creates its parents too, so one call covers both cases.
    fs::create_directories(with_build ? dir / "build" : dir);
    for (int f = 0; f < k_files_per_directory; ++f) {
      std::string name = "f" + std::to_string(f);
      name += f % 3 == 0 ? ".log" : f % 3 == 1 ? ".py" : ".txt";
      // In those directories files 50 to 99 go to build/, 2,500 in all. Outside build/ there
      // remain 33 .py files in each of 450 directories and 17 in each of the other 50, together
      // 15,700.
      const fs::path target = with_build && f >= 50 ? dir / "build" / name : dir / name;
      write(target, "x = 1\n");
    }
  }
}

// Sorts its own copy, so the caller's list keeps its order. The list must not be empty; of 7
// values it takes the fourth.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "zorbek-walk-bench-XXXXXX").string();
  // Replaces the X's in place, so pattern holds the real directory name only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path base(pattern);
  const fs::path root = base / "project";
  // An empty home beside the project, not inside it, so that neither walk meets it.
  fs::create_directories(base / "home");
  fs::create_directories(root);
  make_tree(root);
  // Keeps the user's and the system's git settings, such as a global ignore file, from changing
  // what git lists.
  const std::string env = "HOME='" + (base / "home").string() + "' XDG_CONFIG_HOME='" + (base / "home").string() +
                          "' GIT_CONFIG_NOSYSTEM=1 ";
  const std::string cd = "cd '" + root.string() + "' && ";
  // Nothing is ever added to the index, so git finds the files as untracked ones, through
  // --others.
  if (std::system((cd + env + "git init -q").c_str()) != 0) {
    std::fprintf(stderr, "git init failed\n");
  }

  zorbek::cli::target::Selection selection;
  selection.root = root.string();
  selection.sources = {"."};
  const zorbek::cli::target::DiscoverySetup setup{std::string()};
  std::vector<double> ours;
  std::vector<double> git;
  std::size_t python_files = 0;
  std::size_t all_files = 0;
  // The two are timed in turn within each round, so that a change in the machine's load tends to
  // touch both.
  for (int round = 0; round < k_rounds; ++round) {
    const auto start = Clock::now();
    auto found = zorbek::cli::target::discover_python_files(selection, std::nullopt, setup);
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!found) {
      std::fprintf(stderr, "discovery failed: %s\n", found.error().display().c_str());
      return 1;
    }
    // Overwritten each round; the counts printed are those of the last one.
    all_files = found->size();
    python_files = static_cast<std::size_t>(
        std::count_if(found->begin(), found->end(), [](const auto& f) { return f.is_python; }));
    const auto git_start = Clock::now();
    const int status =
        std::system((cd + env + "git ls-files --cached --others --exclude-standard -z > /dev/null").c_str());
    git.push_back(std::chrono::duration<double, std::milli>(Clock::now() - git_start).count());
    if (status != 0) {
      std::fprintf(stderr, "git ls-files failed\n");
    }
  }
  std::printf("tree: %d files written, %zu files discovered, %zu Python\n", k_directories * k_files_per_directory,
              all_files, python_files);
  std::printf("zorbek discovery:                 best %.1f ms, median %.1f ms\n",
              *std::min_element(ours.begin(), ours.end()), median(ours));
  std::printf("git ls-files (incl. shell start): best %.1f ms, median %.1f ms\n",
              *std::min_element(git.begin(), git.end()), median(git));
  std::error_code ec;
  // With the error code, a failed removal does not throw and the bench still ends with 0.
  fs::remove_all(base, ec);
  return 0;
}
