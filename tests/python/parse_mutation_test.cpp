// Deterministic corruption of standard-library files: the parser never
// crashes, and every successful parse keeps the range invariants.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "python/parse.hpp"
#include "support/shell.hpp"
#include "tree_dump.hpp"

namespace zorbek::python {
namespace {

// Picks up to count files at an even step through the sorted list: 1000 files and a count of 120
// give a step of 8, and a list shorter than count is taken whole. Without a library directory the
// result is empty.
std::vector<std::filesystem::path> sample_files(std::size_t count) {
  std::vector<std::filesystem::path> all;
  const std::optional<std::filesystem::path> dir = zorbek::testing::python_stdlib_dir();
  if (!dir) {
    return all;
  }
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(*dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == "site-packages") {
      it.disable_recursion_pending();
      continue;
    }
    // If file_size fails it returns the largest value, so the file is left out.
    if (it->path().extension() == ".py" && it->file_size(ec) < 60'000) {
      all.push_back(it->path());
    }
  }
  // Directory order is unspecified; sorting makes the choice repeatable.
  std::sort(all.begin(), all.end());
  std::vector<std::filesystem::path> picked;
  for (std::size_t i = 0; i < all.size() && picked.size() < count; i += std::max<std::size_t>(1, all.size() / count)) {
    picked.push_back(all[i]);
  }
  return picked;
}

// Makes one random edit: a deletion of up to 8 bytes, an insertion, a swap of two bytes, a cut, or
// a repeat of up to 40 bytes.
std::string mutate(std::string text, std::mt19937& rng) {
  static constexpr std::string_view k_bytes[] = {
      "(",  ")",  "[",  "]", "{", "}", ":",    "\n",           " ",  "\t", "'",
      "\"", "\\", "f'", "#", "*", "=", "\xc3", "\xe2\x82\xac", "\r", "0x", "_",
      "@",  "\0"};
  // An empty text gets the range 0 to 0, as size() - 1 would wrap round.
  std::uniform_int_distribution<std::size_t> pos(0, text.empty() ? 0 : text.size() - 1);
  switch (rng() % 5) {
    case 0:
      if (!text.empty()) text.erase(pos(rng), 1 + rng() % 8);
      break;
    case 1: {
      auto b = k_bytes[rng() % std::size(k_bytes)];
      // A view made from "\0" has length zero, so the empty entry stands for one NUL byte.
      text.insert(pos(rng), b.empty() ? std::string(1, '\0') : std::string(b));
      break;
    }
    case 2:
      if (!text.empty()) std::swap(text[pos(rng)], text[pos(rng)]);
      break;
    case 3: text.resize(pos(rng)); break;
    default: {
      std::size_t a = pos(rng);
      text.insert(pos(rng), text.substr(a, 1 + rng() % 40));
    }
  }
  return text;
}

TEST(PythonMutation, CorruptedFilesNeverCrashAndKeepInvariants) {
  auto files = sample_files(120);
  ASSERT_GT(files.size(), 50u);
  // A fixed seed, so a failing round comes back on the next run over the same files.
  std::mt19937 rng(20261215);
  std::size_t parsed = 0;
  std::size_t rejected = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string original = ss.str();
    for (int round = 0; round < 12; ++round) {
      std::string text = original;
      // One to three edits on a fresh copy: round 5 makes three, as 5 % 3 is 2.
      for (int k = 0; k <= round % 3; ++k) {
        text = mutate(std::move(text), rng);
      }
      ParseResult r = parse_module(text);
      SCOPED_TRACE(f.string() + " round " + std::to_string(round));
      if (r.outcome == ParseOutcome::Parsed) {
        ++parsed;
        ASSERT_EQ(testing::check_invariants(text, r), "");
      } else {
        ++rejected;
        EXPECT_EQ(r.module, nullptr);
      }
    }
  }
  // With either count at zero, one branch of the checks above would never have run.
  EXPECT_GT(parsed, 0u);
  EXPECT_GT(rejected, 0u);
}

}  // namespace
}  // namespace zorbek::python
