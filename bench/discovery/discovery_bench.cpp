// bench/discovery [--max-candidates N] [FILE|DIR]...: parses the given Python files (default: the
// standard library, installed packages left out) and discovers their
// candidates with every operator of the token, statement, function-body,
// call, literal and container families enabled, on one thread. Prints the
// throughput in source lines per second (best of three runs) and the peak
// heap that one file's parse and discovery held per source byte: over the
// whole corpus (sum of the per-file peaks over the sum of the sizes) and for
// the worst file of at least 16 KiB; and the files that took longest. Without
// --max-candidates no limit is set, so a large data literal costs one
// display-long text per element (up to the per-file text budget). Every
// operator is enabled but exception_hierarchy, which needs a project. Also
// times CPython's ast.parse over the same files in the same run and prints
// the ratio of the two throughputs, with the machine's load.

#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/operators.hpp"
#include "core/source_encoding.hpp"
#include "cpython_ast_timing.hpp"
#include "discovery/discover_file.hpp"

namespace fs = std::filesystem;

// ---- Heap accounting: every allocation through operator new ---------------------

namespace {
std::size_t g_current = 0;
std::size_t g_peak = 0;

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  g_current += malloc_usable_size(p);
  g_peak = std::max(g_peak, g_current);
  return p;
}

void counted_free(void* p) noexcept {
  if (p != nullptr) {
    g_current -= malloc_usable_size(p);
    std::free(p);
  }
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

std::string stdlib_dir() {
  FILE* p = popen("python3 -c \"import sysconfig; print(sysconfig.get_paths()['stdlib'])\"", "r");
  char buf[4096] = {};
  std::string dir;
  if (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) {
    dir = buf;
  }
  if (p != nullptr) {
    pclose(p);
  }
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) {
    dir.pop_back();
  }
  return dir;
}

void collect(const fs::path& root, std::vector<fs::path>& out) {
  std::error_code ec;
  if (fs::is_regular_file(root, ec)) {
    out.push_back(root);
    return;
  }
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto name = it->path().filename();
    if (name == "site-packages" || name == "dist-packages" || name == "__pycache__") {
      it.disable_recursion_pending();
    } else if (it->path().extension() == ".py" && it->is_regular_file(ec)) {
      out.push_back(it->path());
    }
  }
}

zorbek::core::OperatorSet bench_operators() {
  using zorbek::core::MutationOperator;
  zorbek::core::OperatorSet ops;
  for (std::size_t i = 0; i < zorbek::core::k_operator_count; ++i) {
    ops.insert(static_cast<MutationOperator>(i));
  }
  ops.erase(MutationOperator::exception_hierarchy);
  return ops;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  zorbek::discovery::FileAnalysisRequest request;
  request.operators = bench_operators();
  int first_path = 1;
  if (argc > 2 && std::string_view(argv[1]) == "--max-candidates") {
    request.max_candidates = std::strtoull(argv[2], nullptr, 10);
    first_path = 3;
  }
  if (argc <= first_path) {
    collect(stdlib_dir(), files);
  }
  for (int i = first_path; i < argc; ++i) {
    collect(argv[i], files);
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> texts;
  texts.reserve(files.size());
  std::size_t total_bytes = 0;
  std::size_t total_lines = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    texts.push_back(ss.str());
    total_bytes += texts.back().size();
    total_lines += static_cast<std::size_t>(std::count(texts.back().begin(), texts.back().end(), '\n'));
  }

  std::size_t candidates = 0;
  std::vector<std::pair<double, std::size_t>> file_seconds(texts.size());
  std::size_t undecodable = 0;
  std::size_t failed = 0;
  std::size_t peak_sum = 0;
  double worst_ratio = 0;
  std::string worst_file;
  double seconds = 1e30;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto file_start = std::chrono::steady_clock::now();
      const std::size_t base = g_current;
      g_peak = base;
      auto decoded = zorbek::core::decode_python_source(texts[i]);
      if (!decoded) {
        undecodable += run == 0 ? 1 : 0;
        continue;
      }
      request.path = files[i].filename().string();
      auto analysis = zorbek::discovery::discover_file_candidates(request, decoded->text,
                                                                  zorbek::discovery::AnalysisCancellation::never());
      if (run != 0) {
        continue;
      }
      file_seconds[i] = {std::chrono::duration<double>(std::chrono::steady_clock::now() - file_start).count(), i};
      if (!analysis) {
        ++failed;
        continue;
      }
      candidates += analysis->candidates.size();
      const std::size_t peak = g_peak - base;
      peak_sum += peak;
      const double ratio = static_cast<double>(peak) / static_cast<double>(std::max<std::size_t>(texts[i].size(), 1));
      if (texts[i].size() >= 16 * 1024 && ratio > worst_ratio) {
        worst_ratio = ratio;
        worst_file = files[i].string();
      }
    }
    seconds = std::min(seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  fmt::print("files: {} ({} undecodable, {} failed)\nlines: {}\nbytes: {}\ncandidates: {}\nseconds: {:.3f}\n",
             files.size(), undecodable, failed, total_lines, total_bytes, candidates, seconds);
  fmt::print("lines per second: {:.0f}\n", static_cast<double>(total_lines) / seconds);
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const fs::path& f : files) {
    paths.push_back(f.string());
  }
  if (const std::optional<double> cpython = zorbek::bench::cpython_ast_parse_seconds(paths)) {
    fmt::print("CPython ast.parse lines per second: {:.0f}\n", static_cast<double>(total_lines) / *cpython);
    fmt::print("ratio to CPython ast.parse (discovery / ast.parse throughput): {:.2f}\n", *cpython / seconds);
  } else {
    fmt::print("CPython ast.parse: python3 did not run\n");
  }
  fmt::print("one thread; {} cores online; load average {}\n", sysconf(_SC_NPROCESSORS_ONLN),
             zorbek::bench::machine_load_text());
  fmt::print("peak heap per source byte: {:.1f} overall, {:.1f} worst file >= 16 KiB ({})\n",
             static_cast<double>(peak_sum) / static_cast<double>(std::max<std::size_t>(total_bytes, 1)), worst_ratio,
             worst_file);
  std::ranges::sort(file_seconds, std::greater<>());
  for (std::size_t k = 0; k < std::min<std::size_t>(3, file_seconds.size()); ++k) {
    fmt::print("slow file: {:.3f} s {}\n", file_seconds[k].first, files[file_seconds[k].second].string());
  }
  fmt::print("process max RSS: {} KiB (sources held: {} KiB)\n", usage.ru_maxrss, total_bytes / 1024);
  return 0;
}
