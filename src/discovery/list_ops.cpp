/*
 * Finds tokens by their source text and removes repeats from lists in place. Token texts are cut
 * out of the source only after their byte range has been checked. Both removals compact the list
 * with a write position that never passes the read position, then cut off the tail.
 */
#include "discovery/list_ops.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/fatal.hpp"

namespace zorbek::discovery {

namespace {

// In UTF-8 a continuation byte has the form 10xxxxxx, so an offset on one would split a character.
// The end of the text counts as a boundary.
bool on_char_boundary(std::string_view text, std::uint32_t offset) noexcept {
  if (offset >= text.size()) {
    return offset == text.size();
  }
  return (static_cast<unsigned char>(text[offset]) & 0xC0u) != 0x80u;
}

std::string_view token_text(std::string_view text, const python::Token& token) {
  const python::Range r = token.range;
  if (r.start > r.end || r.end > text.size() || !on_char_boundary(text, r.start) || !on_char_boundary(text, r.end)) {
    util::fatal_internal(fmt::format("token range {}..{} is not a slice of the source", r.start, r.end));
  }
  return text.substr(r.start, r.end - r.start);
}

}  // namespace

std::vector<std::uint64_t> collect_span_texts(std::span<const python::Token> tokens, std::string_view text,
                                              std::span<const std::string_view> wanted) {
  std::vector<std::uint64_t> starts;
  for (const python::Token& token : tokens) {
    std::string_view piece = token_text(text, token);
    if (std::find(wanted.begin(), wanted.end(), piece) != wanted.end()) {
      starts.push_back(token.range.start);
    }
  }
  return starts;
}

void dedup_candidates(std::vector<DiscoveredCandidate*>& candidates) {
  CandidateKeySet seen;
  seen.reserve(candidates.size());
  std::size_t kept = 0;
  for (DiscoveredCandidate* c : candidates) {
    if (seen.insert(hashed_candidate_key(*c)).second) {
      candidates[kept++] = c;
    }
  }
  candidates.resize(kept);
}

// `seen` belongs to the caller and keeps its entries, so a text already in it on entry is removed
// even at its first occurrence in this list.
void dedup_texts(std::vector<std::string>& texts, std::set<std::string, std::less<>>& seen) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (seen.insert(texts[i]).second) {
      // The set holds its own copy, so the text can be moved down; the test avoids moving a string
      // onto itself.
      if (kept != i) {
        texts[kept] = std::move(texts[i]);
      }
      ++kept;
    }
  }
  texts.resize(kept);
}

}  // namespace zorbek::discovery
