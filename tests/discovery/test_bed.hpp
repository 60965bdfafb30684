#pragma once
// The discovery test bed: Python source in, candidates out. `discover_rows`
// runs the whole per-file discovery with the given operators enabled and
// renders each candidate of one operator as one line,
//   "line:column original -> replacement @symbol"
// (the symbol part only inside a def or class), so a table row states the
// expected candidates of one operator in source order. Every run first
// passes `expect_discovery_invariants`: sorted, unique keys, the original is
// the source at the span, the replacement differs from it, and the core
// validator accepts every candidate.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/candidate.hpp"
#include "core/operators.hpp"
#include "discovery/discover_file.hpp"

namespace zorbek::discovery::test {

inline constexpr std::string_view k_bed_path = "pkg/mod.py";

inline void expect_discovery_invariants(std::string_view source, const FileAnalysis& analysis) {
  const std::vector<DiscoveredCandidate>& cs = analysis.candidates;
  std::set<CandidateKey> keys;
  auto prepared = core::prepare_candidate_source(source);
  ASSERT_TRUE(prepared.has_value());
  for (std::size_t i = 0; i < cs.size(); ++i) {
    const DiscoveredCandidate& c = cs[i];
    SCOPED_TRACE(std::string(c.operator_name) + " at " + std::to_string(c.span.start));
    if (i > 0) {
      EXPECT_FALSE(placed_before(c, cs[i - 1])) << "candidates out of order";
    }
    EXPECT_TRUE(keys.insert(candidate_key(c)).second) << "repeated key";
    ASSERT_LE(c.span.start + c.span.length, source.size());
    EXPECT_GE(c.span.length, 1u);
    EXPECT_EQ(c.original, source.substr(c.span.start, c.span.length));
    EXPECT_NE(c.replacement, c.original);
    core::CandidateDescriptor d;
    d.path = c.path;
    d.span = c.span;
    d.original = c.original.str();
    d.replacement = c.replacement.str();
    d.operator_name = c.operator_name;
    d.line = c.line;
    d.column = c.column;
    d.symbol = c.symbol;
    d.file_hash = prepared->file_hash;
    auto id = core::validate_candidate(*prepared, d);
    EXPECT_TRUE(id.has_value()) << (id ? "" : core::candidate_error_display(id.error()));
  }
}

inline std::string render(const DiscoveredCandidate& c) {
  std::string out = std::to_string(c.line) + ":" + std::to_string(c.column) + " " + c.original + " -> " + c.replacement;
  if (c.symbol) {
    out += " @" + *c.symbol;
  }
  return out;
}

// The whole analysis of `source` with `request` (its path defaults to
// k_bed_path), after the invariant check.
inline FileAnalysis discover_checked(std::string_view source, FileAnalysisRequest request) {
  if (request.path.empty()) {
    request.path = std::string(k_bed_path);
  }
  auto result = discover_file_candidates(request, source, AnalysisCancellation::never());
  EXPECT_TRUE(result.has_value());
  if (!result) {
    return {};
  }
  expect_discovery_invariants(source, *result);
  return std::move(*result);
}

// The rendered candidates of `op`, with `op` alone enabled unless `request`
// enables more.
inline std::vector<std::string> discover_rows(std::string_view source, core::MutationOperator op,
                                              FileAnalysisRequest request = {}) {
  request.operators.insert(op);
  const FileAnalysis analysis = discover_checked(source, std::move(request));
  std::vector<std::string> rows;
  const std::string_view name = core::operator_name(op);
  for (const DiscoveredCandidate& c : analysis.candidates) {
    if (c.operator_name == name) {
      rows.push_back(render(c));
    }
  }
  return rows;
}

// One row of an operator table.
struct BedCase {
  std::string_view name;
  std::string_view source;
  std::vector<std::string> expected;
};

inline void run_bed_table(core::MutationOperator op, const std::vector<BedCase>& cases) {
  for (const BedCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(discover_rows(c.source, op), c.expected);
  }
}

}  // namespace zorbek::discovery::test
