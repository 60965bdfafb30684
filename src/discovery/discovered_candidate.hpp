#pragma once
// A mutation candidate found in one file, before the analysis driver numbers
// it; its repetition key and the order in which a file's candidates are kept.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "core/candidate.hpp"

namespace zorbek::discovery {

struct DiscoveredCandidate {
  std::string path;         // the request's root-relative path
  std::string original;     // the source text of the span
  std::string replacement;  // the text that replaces the span
  std::string operator_name;
  std::optional<std::string> symbol;  // innermost def or class; absent at module level
  core::ByteSpan span;                // length at least 1
  std::uint32_t line = 0;             // 1-based
  std::uint32_t column = 0;           // characters from the line start
  friend bool operator==(const DiscoveredCandidate&, const DiscoveredCandidate&) = default;
};

// Two candidates with equal keys are the same mutation, whatever their span
// lengths, originals, paths, symbols and positions.
struct CandidateKey {
  std::uint64_t span_start = 0;
  std::string replacement;
  std::string operator_name;
  friend auto operator<=>(const CandidateKey&, const CandidateKey&) = default;
};

[[nodiscard]] inline CandidateKey candidate_key(const DiscoveredCandidate& c) {
  return {c.span.start, c.replacement, c.operator_name};
}

struct CandidateKeyHash {
  [[nodiscard]] std::size_t operator()(const CandidateKey& key) const noexcept {
    std::size_t h = std::hash<std::string>{}(key.replacement);
    h ^= std::hash<std::string>{}(key.operator_name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::uint64_t>{}(key.span_start) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

// The placement order of candidates: span start, then operator name bytes.
// Candidates equal in both are ordered by arrival (the heap's sequence, the
// merge's stable sort); replacement, span length and path take no part.
[[nodiscard]] inline bool placed_before(const DiscoveredCandidate& a, const DiscoveredCandidate& b) {
  if (a.span.start != b.span.start) {
    return a.span.start < b.span.start;
  }
  return a.operator_name < b.operator_name;
}

}  // namespace zorbek::discovery
