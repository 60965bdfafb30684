// bench/hierarchy [DIR]: prepares the exception hierarchy of a whole project
// on one thread and prints the preparation time (best of three runs), the
// summary's size and the peak resident memory of the process.
//
// Without DIR it runs twice: over the installed standard library (the
// newest /usr/lib/python3.* found, site-packages and dist-packages left
// out), and over two generated projects of 5,000 modules in 50 packages,
// with relative and absolute imports, re-exports through the packages and
// exception classes derived across modules: one whose imports are layered
// (one hierarchy over every package, all of it classified and spelled), and
// one whose module-level imports form one strongly connected graph, the
// worst case for the import-cycle marking, which walks the graph once from
// every module.

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/source_encoding.hpp"
#include "discovery/analysis_error.hpp"
#include "discovery/hierarchy_prepare.hpp"

namespace fs = std::filesystem;
using zorbek::discovery::AnalysisCancellation;
using zorbek::discovery::HierarchyInput;

namespace {

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::vector<HierarchyInput> read_tree(const fs::path& root) {
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == "site-packages" || name == "dist-packages" || name == "__pycache__")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->path().extension() == ".py") {
      files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<HierarchyInput> inputs;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string raw = bytes.str();
    auto decoded = zorbek::core::decode_python_source(raw);
    if (!decoded) {
      continue;
    }
    inputs.push_back(HierarchyInput{fs::relative(file, root).generic_string(), std::string(decoded->text)});
  }
  return inputs;
}

// Packages pkg0 ... of `per_package` modules. `cyclic`: every module imports
// the next one and one far away at module level, so the import graph is one
// strongly connected component (and every module ends up dynamic). Else the
// imports are layered: each module imports its package's base module and
// the same module of the package before, so chains stay short and the
// classes form one hierarchy across all packages.
std::vector<HierarchyInput> generated_project(int packages, int per_package, bool cyclic) {
  const int n = packages * per_package;
  auto module = [&](int i) { return fmt::format("pkg{}.m{}", i / per_package, i % per_package); };
  std::vector<HierarchyInput> inputs;
  for (int p = 0; p < packages; ++p) {
    inputs.push_back({fmt::format("pkg{}/__init__.py", p), fmt::format("from .m0 import Error{}\n", p * per_package)});
  }
  for (int i = 0; i < n; ++i) {
    const int p = i / per_package;
    const int k = i % per_package;
    std::string text;
    if (cyclic) {
      text += fmt::format("import {}\n", module((i + 1) % n));
      text += fmt::format("import {} as far\n", module((i * 7 + 3) % n));
    } else if (p > 0) {
      text += fmt::format("import {} as far\n", module(i - per_package));
    }
    if (k != 0) {
      text += fmt::format("from .m0 import Error{} as Base\n", p * per_package);
      text += fmt::format("\n\nclass Error{}(Base):\n    \"\"\"doc\"\"\"\n", i);
    } else if (p > 0 && !cyclic) {
      text += fmt::format("\n\nclass Error{}(far.Error{}):\n    pass\n", i, i - per_package);
    } else {
      text += fmt::format("\n\nclass Error{}(Exception):\n    pass\n", i);
    }
    text += fmt::format("\n\nclass Other{}(ValueError):\n    def __init__(self):\n        pass\n", i);
    text += "\n\ndef work(x):\n    try:\n        return far.helper(x)\n    except Base:\n        raise\n";
    text += "\n\nCONSTANT = 1\n";
    inputs.push_back({fmt::format("pkg{}/m{}.py", p, k), std::move(text)});
  }
  return inputs;
}

void run(const std::string& label, const std::vector<HierarchyInput>& inputs) {
  std::size_t bytes = 0;
  for (const HierarchyInput& input : inputs) {
    bytes += input.text.size();
  }
  double best = 1e9;
  std::string outcome;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    auto summary = zorbek::discovery::prepare_exception_hierarchy(inputs, {""}, {}, AnalysisCancellation::never());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, seconds);
    if (summary) {
      std::size_t spellings = 0;
      std::size_t dynamic = 0;
      for (const auto& [path, map] : summary->spellings) {
        for (const auto& [key, list] : map) {
          spellings += list.size();
        }
      }
      for (const auto& [path, facts] : summary->modules) {
        dynamic += facts.dynamic ? 1 : 0;
      }
      outcome = fmt::format("{} modules, {} names, {} classes, {} spellings, {} dynamic", summary->modules.size(),
                            summary->module_names.size(), summary->classes.size(), spellings, dynamic);
    } else {
      outcome = "failed: " + zorbek::discovery::exception_hierarchy_error_text(summary.error());
    }
  }
  fmt::print("{}: {} files, {:.1f} MiB: preparation {:.3f} s (best of 3); {}; peak RSS {} MiB\n", label, inputs.size(),
             static_cast<double>(bytes) / (1024.0 * 1024.0), best, outcome, peak_rss_kib() / 1024);
}

fs::path newest_stdlib() {
  fs::path best;
  for (const auto& entry : fs::directory_iterator("/usr/lib")) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory() && name.starts_with("python3.") && fs::exists(entry.path() / "os.py")) {
      best = std::max(best, entry.path());
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    run(argv[1], read_tree(argv[1]));
    return 0;
  }
  if (const fs::path stdlib = newest_stdlib(); !stdlib.empty()) {
    run(stdlib.string(), read_tree(stdlib));
  } else {
    fmt::print("no standard library under /usr/lib\n");
  }
  run("generated 5,000 modules, layered imports", generated_project(50, 100, false));
  run("generated 5,000 modules, one import cycle", generated_project(50, 100, true));
  return 0;
}
