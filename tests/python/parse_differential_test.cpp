// Differential test against CPython: for every standard-library file (every
// fourth under the sanitizers), the machine's CPython (driven by
// cpython_view.py, run once) and our parser agree on accept/reject, on the
// kinds and byte ranges of the nodes both trees have, and on the tokens of
// files without f-strings.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "python/parse.hpp"
#include "support/corpus.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "tree_dump.hpp"

namespace zorbek::python {
namespace {

using zorbek::testing::read_file;

using testing::NodeEntry;

// Files where the two sides are known to differ, with the reason.
struct KnownDifference {
  std::string_view path_suffix;
  std::string_view reason;
};
// None at present: 3.11 quirks that the dump script and comparable_nodes()
// already account for are a bare tuple in a replacement field (3.11 widens
// it by its implicit parentheses) and the literal pieces of f-strings (3.11
// gives them the whole string's range). Syntax newer than 3.11 is covered by
// the hand-written tables of parse_test.cpp, and CPython's limits of 200
// nested brackets and of parser recursion ("too complex") are replaced here by
// the nesting guard, which no standard-library file reaches.
constexpr KnownDifference k_known[] = {
    {"", ""},
};

bool known(std::string_view path) {
  return std::any_of(std::begin(k_known), std::end(k_known),
                     [&](const KnownDifference& k) { return !k.path_suffix.empty() && path.ends_with(k.path_suffix); });
}

struct FileView {
  std::string path;
  bool rejected = false;
  bool skipped = false;
  bool has_tokens = false;
  std::vector<NodeEntry> nodes;
  std::vector<NodeEntry> tokens;
};

std::vector<FileView> load_view(const std::string& file) {
  std::vector<FileView> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("F ")) {
      out.push_back(FileView{line.substr(2)});
      continue;
    }
    FileView& f = out.back();
    if (line == "R") {
      f.rejected = true;
    } else if (line.starts_with("S ")) {
      f.skipped = true;
    } else if (line == "K") {
      f.has_tokens = true;
    } else if (line.starts_with("N ") || line.starts_with("T ")) {
      std::istringstream ss(line.substr(2));
      NodeEntry e;
      ss >> e.kind >> e.start >> e.end;
      (line[0] == 'N' ? f.nodes : f.tokens).push_back(e);
    }
  }
  return out;
}

std::string_view token_class(TokenKind k) {
  switch (k) {
    case TokenKind::Name: return "NAME";
    case TokenKind::Number: return "NUMBER";
    case TokenKind::String: return "STRING";
    case TokenKind::Newline: return "NEWLINE";
    case TokenKind::NonLogicalNewline: return "NL";
    case TokenKind::Comment: return "COMMENT";
    case TokenKind::Indent: return "INDENT";
    case TokenKind::Dedent: return "DEDENT";
    case TokenKind::EndOfFile: return "";
    default: return is_keyword(k) ? "NAME" : "OP";
  }
}

std::string first_differences(const std::vector<NodeEntry>& ours, const std::vector<NodeEntry>& theirs) {
  std::vector<NodeEntry> only_ours, only_theirs;
  std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(), std::back_inserter(only_ours));
  std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(), std::back_inserter(only_theirs));
  std::string text;
  for (std::size_t i = 0; i < std::min<std::size_t>(4, only_ours.size()); ++i) {
    text += fmt::format("  ours only: {} {} {}\n", only_ours[i].kind, only_ours[i].start, only_ours[i].end);
  }
  for (std::size_t i = 0; i < std::min<std::size_t>(4, only_theirs.size()); ++i) {
    text += fmt::format("  cpython only: {} {} {}\n", only_theirs[i].kind, only_theirs[i].start, only_theirs[i].end);
  }
  return text;
}

TEST(PythonDifferential, StandardLibraryAgreesWithCPython) {
  const char* source_dir = std::getenv("ZORBEK_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr);
  zorbek::testing::TempDir dir;
  const std::string out = (dir.path() / "view.txt").string();
  // ZORBEK_PYTHON_DIFF_ROOTS (by hand): other directories to compare instead.
  const char* roots = std::getenv("ZORBEK_PYTHON_DIFF_ROOTS");
  // Under the sanitizers every fourth file, spread over the whole library:
  // the sweep is the slowest test there, and the plain build covers the rest.
  const std::size_t every = zorbek::testing::k_sanitized_build && !zorbek::testing::whole_corpus_requested() ? 4 : 1;
  const std::string cmd = fmt::format("python3 '{}/tests/python/cpython_view.py' --every {} '{}' {}", source_dir, every,
                                      out, roots != nullptr ? roots : "");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto views = load_view(out);
  ASSERT_GT(views.size(), roots != nullptr ? 0u : 500u / every);
  std::size_t compared = 0;
  std::size_t token_files = 0;
  std::string failures;
  std::size_t failed = 0;
  for (FileView& v : views) {
    if (v.skipped) {
      continue;
    }
    std::string text = read_file(v.path);
    ParseResult r = parse_module(text);
    std::string problem;
    bool ok = r.outcome == ParseOutcome::Parsed;
    if (ok == v.rejected) {
      problem =
          ok ? "  we accept, CPython rejects\n"
             : fmt::format("  we reject: {} at {}\n", r.syntax_errors.empty() ? "nesting" : r.syntax_errors[0].message,
                           r.syntax_errors.empty() ? 0 : r.syntax_errors[0].offset);
    } else if (ok) {
      ++compared;
      std::sort(v.nodes.begin(), v.nodes.end());
      auto ours = testing::comparable_nodes(*r.module);
      if (ours != v.nodes) {
        problem += first_differences(ours, v.nodes);
      }
      if (v.has_tokens) {
        ++token_files;
        std::vector<NodeEntry> toks;
        for (const Token& t : r.tokens) {
          auto c = token_class(t.kind);
          if (!c.empty()) {
            toks.push_back({std::string(c), t.range.start, t.range.end});
          }
        }
        std::sort(toks.begin(), toks.end());
        std::sort(v.tokens.begin(), v.tokens.end());
        if (toks != v.tokens) {
          problem += first_differences(toks, v.tokens);
        }
      }
    }
    if (!problem.empty() && !known(v.path)) {
      ++failed;
      if (failed <= 30) {
        failures += v.path + "\n" + problem;
      }
    }
  }
  EXPECT_EQ(failed, 0u) << failures;
  if (roots == nullptr) {
    EXPECT_GT(compared, 1000u / every);
    EXPECT_GT(token_files, 500u / every);
  }
}

}  // namespace
}  // namespace zorbek::python
