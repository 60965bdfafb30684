#pragma once
// A mutation candidate found in one file, before the analysis driver numbers
// it, and its repetition key.

#include <cstdint>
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

}  // namespace zorbek::discovery
