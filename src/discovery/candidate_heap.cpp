#include "discovery/candidate_heap.hpp"

#include <algorithm>
#include <limits>

#include "util/fatal.hpp"

namespace zorbek::discovery {

namespace {
constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();
}

std::uint64_t candidate_heap_capacity(std::uint64_t max_candidates) noexcept {
  return max_candidates == k_max ? k_max : max_candidates + 1;
}

bool CandidateHeap::less(const Entry& a, const Entry& b) {
  if (placed_before(a.candidate, b.candidate)) {
    return true;
  }
  if (placed_before(b.candidate, a.candidate)) {
    return false;
  }
  return a.sequence < b.sequence;
}

void CandidateHeap::push(DiscoveredCandidate candidate) {
  CandidateKey key = candidate_key(candidate);
  if (keys_.contains(key)) {
    return;
  }
  Entry entry{std::move(candidate), next_sequence_};
  if (next_sequence_ != k_max) {
    ++next_sequence_;
  }
  if (entries_.size() < capacity_) {
    keys_.insert(std::move(key));
    entries_.push_back(std::move(entry));
    std::push_heap(entries_.begin(), entries_.end(), less);
    return;
  }
  overflowed_ = true;
  if (entries_.empty()) {
    return;  // capacity 0 holds nothing
  }
  if (!less(entry, entries_.front())) {
    return;
  }
  std::pop_heap(entries_.begin(), entries_.end(), less);
  ZORBEK_ASSERT(keys_.erase(candidate_key(entries_.back().candidate)) == 1);
  keys_.insert(std::move(key));
  entries_.back() = std::move(entry);
  std::push_heap(entries_.begin(), entries_.end(), less);
}

CandidateHeap::Sorted CandidateHeap::sort() && {
  std::sort_heap(entries_.begin(), entries_.end(), less);
  Sorted out;
  out.overflowed = overflowed_;
  out.candidates.reserve(entries_.size());
  for (Entry& e : entries_) {
    out.candidates.push_back(std::move(e.candidate));
  }
  entries_.clear();
  keys_.clear();
  return out;
}

}  // namespace zorbek::discovery
