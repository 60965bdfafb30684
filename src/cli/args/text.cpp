/*
 * Turns typed values into printable text and numbers, and picks the nearest known name for a
 * mistyped one. The first two functions fix an escaping or parsing policy and leave the work to
 * util. For a suggestion, both strings are lowercased and scored by a byte-wise Jaro measure, and
 * the best score above a threshold wins. Nothing here keeps state between calls.
 */
#include "cli/args/text.hpp"

#include <algorithm>
#include <vector>

#include "util/decimal.hpp"
#include "util/escape.hpp"

namespace zorbek::cli::args {

std::string printable_text(std::string_view text) { return util::escaped(text, util::k_typed_value); }

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  return util::parse_unsigned_decimal<std::uint64_t>(text, util::PlusSign::Allowed);
}

double jaro_similarity(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) {
    return 1.0;
  }
  if (a.empty() || b.empty()) {
    return 0.0;
  }
  // The usual window is half the longer length minus one; it is kept at one
  // or more so that a swap in a three-letter name ("rnu") still matches.
  std::size_t window = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 2) - 1;
  std::vector<bool> a_used(a.size()), b_used(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The comparison comes first because the subtraction is unsigned and would wrap for a small i.
    std::size_t lo = i > window ? i - window : 0;
    std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      // Each byte of b is taken at most once, so a repeated letter in a needs its own partner.
      if (!b_used[j] && a[i] == b[j]) {
        a_used[i] = b_used[j] = true;
        ++matches;
        break;
      }
    }
  }
  // Also keeps the division by m below away from zero.
  if (matches == 0) {
    return 0.0;
  }
  std::size_t transpositions = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_used[i]) {
      continue;
    }
    // Stays in bounds because both arrays carry the same number of marks, one pair per match.
    while (!b_used[j]) {
      ++j;
    }
    if (a[i] != b[j]) {
      ++transpositions;
    }
    ++j;
  }
  double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions) / 2.0) / m) /
         3.0;
}

namespace {

// Similarity ignores ASCII case, so "JSON" still points at "json".
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> best_suggestion(std::string_view typed, std::span<const std::string> candidates) {
  std::optional<std::string> best;
  double best_score = 0.7;
  std::string lowered = ascii_lower(typed);
  for (const std::string& candidate : candidates) {
    double score = jaro_similarity(lowered, ascii_lower(candidate));
    // Strictly greater, so a score of exactly 0.7 suggests nothing and the earliest candidate wins
    // a tie.
    if (score > best_score) {
      best_score = score;
      best = candidate;
    }
  }
  return best;
}

}  // namespace zorbek::cli::args
