#pragma once
// Small list operations of the analysis: locating tokens by text inside a run
// of tokens, and removing repeated candidates and repeated texts in place.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovered_candidate.hpp"
#include "python/token.hpp"

namespace zorbek::discovery {

// The start offsets of the tokens of `tokens` whose text (the bytes of `text`
// in the token's range) equals one of `wanted`, in token order, each token at
// most once. A token whose range is not a slice of `text` on character
// boundaries is a fatal internal error, also when `wanted` is empty.
[[nodiscard]] std::vector<std::uint64_t> collect_span_texts(std::span<const python::Token> tokens,
                                                            std::string_view text,
                                                            std::span<const std::string_view> wanted);

// Removes every candidate whose key an earlier candidate of the list has; the
// kept ones keep their order. The list points at candidates that stay in
// place meanwhile, so each key is hashed once and no text is copied or moved.
void dedup_candidates(std::vector<DiscoveredCandidate*>& candidates);

// The same for texts, compared exactly: first occurrences stay, in order.
void dedup_texts(std::vector<std::string>& texts, std::set<std::string, std::less<>>& seen);

}  // namespace zorbek::discovery
