#include "discovery/span_set.hpp"

#include <algorithm>

namespace zorbek::discovery {

SpanSet span_set_from_spans(std::vector<ByteRange> spans) {
  // Only the sorted order matters; a stable sort keeps the result independent
  // of the library's choice for equal pairs (they are equal anyway).
  std::stable_sort(spans.begin(), spans.end());
  SpanSet set;
  set.starts.reserve(spans.size());
  set.max_ends.reserve(spans.size());
  std::uint64_t running_end = 0;
  for (const auto& [start, end] : spans) {
    running_end = set.max_ends.empty() ? end : std::max(running_end, end);
    set.starts.push_back(start);
    set.max_ends.push_back(running_end);
  }
  return set;
}

bool span_set_contains(const SpanSet& set, std::uint64_t start, std::uint64_t end) {
  const auto first_after = std::upper_bound(set.starts.begin(), set.starts.end(), start);
  const auto n = static_cast<std::size_t>(first_after - set.starts.begin());
  if (n == 0) {
    return false;
  }
  return set.max_ends[n - 1] >= end;
}

}  // namespace zorbek::discovery
