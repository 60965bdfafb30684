// Discovery over the machine's standard library with every operator
// enabled: no file ends in a failure; every candidate's original is the
// source at its span; no two candidates make the same text at the same span;
// the output is the same under two hash seeds; no file passes a flow
// analysis budget; and every mutant still parses with CPython's `ast` (the
// innermost statement holding the span, with the replacement applied, is
// handed to one python3 process per batch).
//
// By default a deterministic subset runs (every 8th file, a sample of the
// mutants re-parsed; under the sanitizers a smaller subset and no re-parse);
// ZORBEK_WHOLE_CORPUS=1 runs every file and re-parses every mutant but for
// at most 64 per statement, and prints the figures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/operators.hpp"
#include "core/source_encoding.hpp"
#include "discovery/discover_file.hpp"
#include "discovery/discovery_hash.hpp"
#include "discovery/parse_module.hpp"
#include "discovery/visitor.hpp"
#include "support/corpus.hpp"
#include "support/shell.hpp"

namespace zorbek::discovery {
namespace {

namespace fs = std::filesystem;
using core::MutationOperator;

// Every operator; exception_hierarchy works from a one-file hierarchy here.
core::OperatorSet corpus_operators() {
  core::OperatorSet ops;
  for (std::size_t i = 0; i < core::k_operator_count; ++i) {
    ops.insert(static_cast<MutationOperator>(i));
  }
  return ops;
}

// The standard library's own .py files (installed packages left out), sorted.
std::vector<fs::path> corpus_files(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_directory(ec) &&
        (name == "site-packages" || name == "dist-packages" || name == "__pycache__" || it->is_symlink(ec))) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && it->path().extension() == ".py") {
      files.push_back(it->path());
    }
  }
  std::ranges::sort(files);
  return files;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Statement ranges in walk order: a statement before those inside it.
class StatementRanges : public Visitor<StatementRanges> {
 public:
  void visit_stmt(const python::Stmt& stmt) {
    ranges.push_back(stmt.range);
    walk_stmt(*this, stmt);
  }
  std::vector<python::Range> ranges;
};

// For each candidate (sorted by start), the index of the innermost statement
// holding its span, or -1 for none. A statement that is the span itself
// does not hold it: its parent shows whether the replacement fits there.
std::vector<long> holding_statements(const std::vector<python::Range>& statements,
                                     const std::vector<DiscoveredCandidate>& candidates) {
  std::vector<long> out;
  out.reserve(candidates.size());
  std::vector<std::size_t> open;  // the chain of statements around the current start
  std::size_t next = 0;
  for (const DiscoveredCandidate& c : candidates) {
    const std::uint64_t start = c.span.start;
    const std::uint64_t end = start + c.span.length;
    while (next < statements.size() && statements[next].start <= start) {
      while (!open.empty() && statements[open.back()].end <= statements[next].start) {
        open.pop_back();
      }
      open.push_back(next++);
    }
    while (!open.empty() && statements[open.back()].end <= start) {
      open.pop_back();
    }
    long found = -1;
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
      const python::Range r = statements[*it];
      if (r.start <= start && end <= r.end && !(r.start == start && r.end == end)) {
        found = static_cast<long>(*it);
        break;
      }
    }
    out.push_back(found);
  }
  return out;
}

// The statement with the candidate applied, as a text `ast.parse` takes on
// its own: the statement's first line keeps its indentation (other text in
// front of it becomes spaces) and an indented statement goes under `if 1:`.
// Without a holding statement the whole file is the text.
std::string mutant_fragment(std::string_view source, const DiscoveredCandidate& c,
                            std::optional<python::Range> statement) {
  const std::uint64_t span_end = c.span.start + c.span.length;
  if (!statement) {
    return std::string(source.substr(0, c.span.start)) + c.replacement + std::string(source.substr(span_end));
  }
  const std::uint64_t first = statement->start;
  std::size_t line_start = 0;
  if (first > 0) {
    const std::size_t newline = source.rfind('\n', first - 1);
    line_start = newline == std::string_view::npos ? 0 : newline + 1;
  }
  std::string out;
  bool indented = false;
  for (std::size_t i = line_start; i < first; ++i) {
    const char ch = source[i];
    if ((static_cast<unsigned char>(ch) & 0xC0) == 0x80) {
      continue;  // one space per character
    }
    out.push_back(ch == '\t' || ch == '\f' ? ch : ' ');
    indented = true;
  }
  out.append(source.substr(first, c.span.start - first));
  out.append(c.replacement.str());
  out.append(source.substr(span_end, statement->end - span_end));
  out.push_back('\n');
  return indented ? "if 1:\n" + out : out;
}

// Parses every fragment with CPython's `ast`, in one python3 process; the
// indices of those that failed, with the error text. None when python3
// could not run.
std::optional<std::map<std::size_t, std::string>> reparse_failures(const std::vector<std::string>& fragments,
                                                                   const fs::path& dir) {
  const fs::path batch = dir / "fragments.bin";
  {
    std::ofstream out(batch, std::ios::binary);
    for (const std::string& f : fragments) {
      out << f.size() << '\n' << f;
    }
    if (!out) {
      return std::nullopt;
    }
  }
  static constexpr std::string_view k_script =
      "import ast, sys, warnings\n"
      "warnings.simplefilter('ignore')\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "pos = index = 0\n"
      "while pos < len(data):\n"
      "    eol = data.index(b'\\n', pos)\n"
      "    n = int(data[pos:eol])\n"
      "    text = data[eol + 1:eol + 1 + n]\n"
      "    pos = eol + 1 + n\n"
      "    try:\n"
      "        ast.parse(text)\n"
      "    except (SyntaxError, ValueError) as e:\n"
      "        print(index, repr(str(e)))\n"
      "    index += 1\n"
      "print('done', index)\n";
  const fs::path script = dir / "reparse.py";
  {
    std::ofstream out(script, std::ios::binary);
    out << k_script;
  }
  const std::optional<std::string> out =
      zorbek::testing::shell_output("python3 '" + script.string() + "' '" + batch.string() + "' 2>&1");
  if (!out) {
    return std::nullopt;
  }
  std::map<std::size_t, std::string> failures;
  std::istringstream lines(*out);
  std::string line;
  bool done = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("done ")) {
      done = std::stoull(line.substr(5)) == fragments.size();
      continue;
    }
    const std::size_t space = line.find(' ');
    failures[std::stoull(line.substr(0, space))] = line.substr(space + 1);
  }
  if (!done) {
    return std::nullopt;
  }
  return failures;
}

// The one pair of operators whose rules meet on the same text: a def whose
// body (after its docstring) is a single effect-free call statement gets
// "pass" for that body from function_body_erase, and "pass" for the same
// statement from statement_delete. Their keys differ (the operator), so both
// stay.
bool same_text_allowed(std::string_view earlier, const DiscoveredCandidate& later) {
  return later.replacement == "pass" &&
         ((earlier == "function_body_erase" && later.operator_name == "statement_delete") ||
          (earlier == "statement_delete" && later.operator_name == "function_body_erase"));
}

struct Figures {
  std::size_t files = 0;
  std::size_t undecodable = 0;
  std::size_t invalid_syntax = 0;
  std::size_t candidates = 0;
  std::size_t reparsed = 0;
  std::size_t reparse_failures = 0;
  std::size_t allowed_same_text = 0;
};

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "zorbek-corpus-XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) {
      path_ = templ;
    }
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) {
      fs::remove_all(path_, ec);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Restores the process's seed when the test ends.
class SeedGuard {
 public:
  SeedGuard() : saved_(discovery_hash_seed()) {}
  ~SeedGuard() { set_discovery_hash_seed(saved_); }
  SeedGuard(const SeedGuard&) = delete;
  SeedGuard& operator=(const SeedGuard&) = delete;

 private:
  std::uint64_t saved_;
};

TEST(StdlibCorpus, DiscoveryHoldsItsInvariantsAndMutantsStillParse) {
  const std::optional<fs::path> root = zorbek::testing::python_stdlib_dir();
  if (!root) {
    GTEST_SKIP() << "python3 or its standard library is not available";
  }
  const std::vector<fs::path> all = corpus_files(*root);
  if (all.empty()) {
    GTEST_SKIP() << "no .py files under the standard library folder";
  }
  const bool whole = zorbek::testing::whole_corpus_requested();
  const bool sanitized = zorbek::testing::k_sanitized_build;
  // Every file, every 8th, or every 64th under the sanitizers.
  const std::size_t file_step = whole ? 1 : sanitized ? 64 : 8;
  // Of the default subset's mutants, every 16th is re-parsed.
  const std::size_t reparse_step = whole ? 1 : 16;
  const bool reparse = !sanitized || whole;
  constexpr std::size_t k_per_statement = 64;
  constexpr std::size_t k_shown = 20;  // failures shown per kind

  FileAnalysisRequest request;
  request.operators = corpus_operators();
  SeedGuard seed_guard;
  Figures figures;
  std::vector<std::string> fragments;
  std::vector<std::string> fragment_origins;
  std::size_t mutant_ordinal = 0;
  std::size_t shown = 0;
  auto show = [&](const std::string& what) {
    if (shown++ < k_shown) {
      ADD_FAILURE() << what;
    }
  };

  for (std::size_t f = 0; f < all.size(); f += file_step) {
    const fs::path& path = all[f];
    const std::optional<std::string> bytes = read_file(path);
    if (!bytes) {
      continue;
    }
    ++figures.files;
    auto decoded = core::decode_python_source(*bytes);
    if (!decoded) {
      ++figures.undecodable;
      continue;
    }
    const std::string_view source = decoded->text;
    request.path = fs::relative(path, *root).generic_string();

    set_discovery_hash_seed(0x5eed0001ULL + f);
    auto first = discover_file_candidates(request, source, AnalysisCancellation::never());
    set_discovery_hash_seed(0x9e3779b97f4a7c15ULL ^ (f * 0x100000001b3ULL));
    auto second = discover_file_candidates(request, source, AnalysisCancellation::never());
    if (!first || !second) {
      show(request.path + ": discovery failed: " + exception_hierarchy_error_text((first ? second : first).error()));
      continue;
    }
    if (*first != *second) {
      show(request.path + ": the output differs between two hash seeds");
    }
    const FileAnalysis& analysis = *first;
    if (!analysis.diagnostics.empty() && analysis.diagnostics[0].code == PlanDiagnosticCode::invalid_syntax) {
      ++figures.invalid_syntax;
      continue;
    }
    for (const AnalyzerDiagnostic& d : analysis.diagnostics) {
      // Real code stays far within the flow analysis's work budgets.
      if (d.code == PlanDiagnosticCode::flow_analysis_budget) {
        show(request.path + ": " + d.message.value_or("flow analysis budget passed"));
      }
    }
    figures.candidates += analysis.candidates.size();

    std::map<std::tuple<std::uint64_t, std::uint64_t, std::string>, std::string_view> texts;
    for (const DiscoveredCandidate& c : analysis.candidates) {
      const std::string where =
          request.path + ":" + std::to_string(c.line) + ":" + std::to_string(c.column) + " " + c.operator_name;
      if (c.span.length == 0 || c.span.start + c.span.length > source.size() ||
          c.original != source.substr(c.span.start, c.span.length)) {
        show(where + ": the original is not the source at the span");
        continue;
      }
      if (c.replacement == c.original) {
        show(where + ": the replacement equals the original");
      }
      const auto [at, fresh] = texts.try_emplace({c.span.start, c.span.length, c.replacement.str()}, c.operator_name);
      if (!fresh && same_text_allowed(at->second, c)) {
        ++figures.allowed_same_text;
      } else if (!fresh) {
        show(where + ": " + std::string(at->second) + " makes the same text at this span (" + c.replacement + ")");
      }
    }
    if (!reparse) {
      continue;
    }

    ModuleParseResult parsed = parse_python_module(source, AnalysisCancellation::never());
    ASSERT_TRUE(parsed.has_value()) << request.path;
    StatementRanges statements;
    statements.visit_body(parsed->module->body);
    const std::vector<long> holders = holding_statements(statements.ranges, analysis.candidates);
    std::map<long, std::size_t> per_statement;
    for (std::size_t i = 0; i < analysis.candidates.size(); ++i) {
      if (mutant_ordinal++ % reparse_step != 0) {
        continue;
      }
      if (++per_statement[holders[i]] > k_per_statement) {
        continue;
      }
      const DiscoveredCandidate& c = analysis.candidates[i];
      fragments.push_back(mutant_fragment(
          source, c,
          holders[i] < 0 ? std::nullopt : std::optional(statements.ranges[static_cast<std::size_t>(holders[i])])));
      fragment_origins.push_back(request.path + ":" + std::to_string(c.line) + ":" + std::to_string(c.column) + " " +
                                 c.operator_name + " " + c.original.str().substr(0, 60) + " -> " +
                                 c.replacement.str().substr(0, 60));
    }
  }

  if (reparse && !fragments.empty()) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::optional<std::map<std::size_t, std::string>> failures = reparse_failures(fragments, dir.path());
    ASSERT_TRUE(failures.has_value()) << "python3 did not parse the batch of mutants";
    figures.reparsed = fragments.size();
    figures.reparse_failures = failures->size();
    for (const auto& [index, error] : *failures) {
      show("mutant does not parse (" + error + "): " + fragment_origins[index]);
    }
  }

  std::printf(
      "corpus: %zu files (%zu undecodable, %zu invalid syntax), %zu candidates (%zu allowed same-text "
      "pairs), %zu mutants re-parsed, %zu re-parse failures\n",
      figures.files, figures.undecodable, figures.invalid_syntax, figures.candidates, figures.allowed_same_text,
      figures.reparsed, figures.reparse_failures);
  EXPECT_GT(figures.candidates, 0u);
}

}  // namespace
}  // namespace zorbek::discovery
