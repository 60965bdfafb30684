// bench/parse [FILE|DIR]...: tokenizes and parses the given Python files
// (default: every standard-library file) on one core, prints "rejected: PATH"
// for each file with a syntax error, then the throughput and the memory the
// parse results held per source byte.

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "python/parse.hpp"

namespace fs = std::filesystem;
using zorbek::python::ParseOutcome;

namespace {

// Gathers Python files, loads their texts into memory and times the parser over them, so disk
// reads stay outside the measured time. `stdlib_dir` asks the installed `python3` for its library
// folder and yields an empty string if that fails; `collect` expands a file or folder into the
// list that `main` sorts, reads and parses.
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
  // A file named directly is taken whatever its extension; the `.py` filter applies to folder
  // walks.
  if (fs::is_regular_file(root, ec)) {
    out.push_back(root);
    return;
  }
  // With an error code instead of exceptions, a folder that cannot be opened gives the end
  // iterator, so it adds no files.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    auto name = it->path().filename();
    if (name == "site-packages" || name == "__pycache__") {
      // Keeps the walk from entering this folder; the walk goes on with its siblings.
      it.disable_recursion_pending();
    } else if (it->path().extension() == ".py" && it->is_regular_file(ec)) {
      out.push_back(it->path());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  if (argc < 2) {
    collect(stdlib_dir(), files);
  }
  for (int i = 1; i < argc; ++i) {
    collect(argv[i], files);
  }
  // Gives a repeatable order. `texts` is filled in this order, so index i means the same file in
  // both vectors.
  std::sort(files.begin(), files.end());
  std::vector<std::string> texts;
  texts.reserve(files.size());
  std::size_t total = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    texts.push_back(ss.str());
    total += texts.back().size();
  }
  // Memory per source byte: the parse results alive at once for one file.
  double worst_ratio = 0;
  std::size_t held = 0;
  double seconds = 1e30;
  for (int run = 0; run < 3; ++run) {
    auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto r = zorbek::python::parse_module(texts[i]);
      // Done in the first of three passes, so that rejections are printed and memory is summed
      // once per file.
      if (run == 0) {
        if (r.outcome != ParseOutcome::Parsed) {
          fmt::print("rejected: {}\n", files[i].string());
        }
        // Counts what is reserved, not what is filled, so spare room in the arena and the token
        // vector is included.
        std::size_t bytes = r.arena->reserved_bytes() + r.tokens.capacity() * sizeof(r.tokens[0]);
        held += bytes;
        if (texts[i].size() >= 4096) {
          worst_ratio = std::max(worst_ratio, double(bytes) / double(texts[i].size()));
        }
      }
    }
    // Keeps the fastest pass, which also drops the first pass's extra bookkeeping if that slowed
    // it.
    seconds = std::min(seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  fmt::print("files: {}\nbytes: {}\nseconds: {:.3f}\n", files.size(), total, seconds);
  fmt::print("memory per source byte: {:.1f} overall, {:.1f} worst file (>= 4 KiB)\n",
             double(held) / double(std::max<std::size_t>(total, 1)), worst_ratio);
  fmt::print("MB/s: {:.1f}\n", double(total) / 1e6 / seconds);
  return 0;
}
