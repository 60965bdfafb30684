#pragma once
// A fixed set of byte spans that answers whether a range lies inside one of
// them. Spans and ranges are half-open byte offsets into a file's source.

#include <cstdint>
#include <utility>
#include <vector>

namespace zorbek::discovery {

using ByteRange = std::pair<std::uint64_t, std::uint64_t>;  // (start, end), end exclusive

// Immutable once built. `starts` is sorted ascending; `max_ends[i]` is the
// largest end among the spans 0..i of that order (a running maximum), so a
// containment query is one binary search.
struct SpanSet {
  std::vector<std::uint64_t> starts;
  std::vector<std::uint64_t> max_ends;
};

// Builds the set from spans in any order; duplicates and overlaps are fine.
[[nodiscard]] SpanSet span_set_from_spans(std::vector<ByteRange> spans);

// Whether some recorded span (s', e') has s' <= start and e' >= end. An empty
// set contains nothing; a range equal to a recorded span is contained.
[[nodiscard]] bool span_set_contains(const SpanSet& set, std::uint64_t start, std::uint64_t end);

}  // namespace zorbek::discovery
