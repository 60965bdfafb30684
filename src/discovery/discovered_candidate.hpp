#pragma once
// A mutation candidate found in one file, before the analysis driver numbers
// it; its repetition key and the order in which a file's candidates are kept.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/candidate.hpp"
#include "discovery/candidate_text.hpp"
#include "discovery/discovery_hash.hpp"

namespace zorbek::discovery {

struct DiscoveredCandidate {
  std::string path;                   // the request's root-relative path
  CandidateText original;             // the source text of the span
  CandidateText replacement;          // the text that replaces the span
  std::string_view operator_name;     // the operator table's name, which lives as long as the program
  std::optional<std::string> symbol;  // innermost def or class; absent at module level
  core::ByteSpan span;                // length at least 1
  std::uint32_t line = 0;             // 1-based
  std::uint32_t column = 0;           // characters from the line start
  friend bool operator==(const DiscoveredCandidate&, const DiscoveredCandidate&) = default;
};

// Two candidates with equal keys are the same mutation, whatever their span
// lengths, originals, paths, symbols and positions. A key is a view of its
// candidate's texts and lives no longer than the candidate, unmoved.
struct CandidateKey {
  std::uint64_t span_start = 0;
  const CandidateText* replacement = nullptr;  // never null in a key taken from a candidate
  std::string_view operator_name;
  friend bool operator==(const CandidateKey& a, const CandidateKey& b) noexcept {
    return a.span_start == b.span_start && a.operator_name == b.operator_name && *a.replacement == *b.replacement;
  }
  friend std::strong_ordering operator<=>(const CandidateKey& a, const CandidateKey& b) noexcept {
    if (const auto by_start = a.span_start <=> b.span_start; by_start != 0) {
      return by_start;
    }
    if (const auto by_text = *a.replacement <=> *b.replacement; by_text != 0) {
      return by_text;
    }
    return a.operator_name <=> b.operator_name;
  }
};

[[nodiscard]] inline CandidateKey candidate_key(const DiscoveredCandidate& c) noexcept {
  return {c.span.start, &c.replacement, c.operator_name};
}

// A key with its hash, computed once: the key sets of the heap and the merge
// hash each replacement text a single time (a cut text brings its hash
// along) and compare texts only on equal hashes.
struct HashedCandidateKey {
  CandidateKey key;
  std::uint64_t hash = 0;
};

[[nodiscard]] inline HashedCandidateKey hashed_candidate_key(const DiscoveredCandidate& c) noexcept {
  const CandidateKey key = candidate_key(c);
  std::uint64_t h = discovery_hash_u64(key.replacement->content_hash());
  h = discovery_hash_combine(h, discovery_hash_bytes(key.operator_name));
  return {key, discovery_hash_combine(h, key.span_start)};
}

struct HashedCandidateKeyHash {
  [[nodiscard]] std::size_t operator()(const HashedCandidateKey& k) const noexcept { return k.hash; }
};
struct HashedCandidateKeyEqual {
  [[nodiscard]] bool operator()(const HashedCandidateKey& a, const HashedCandidateKey& b) const noexcept {
    return a.hash == b.hash && a.key == b.key;
  }
};
// A set of keys viewing candidates that stay in place while it lives.
using CandidateKeySet = std::unordered_set<HashedCandidateKey, HashedCandidateKeyHash, HashedCandidateKeyEqual>;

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
