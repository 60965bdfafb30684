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

bool CandidateHeap::less(const EntryPtr& a, const EntryPtr& b) {
  if (placed_before(a->candidate, b->candidate)) {
    return true;
  }
  if (placed_before(b->candidate, a->candidate)) {
    return false;
  }
  return a->sequence < b->sequence;
}

void CandidateHeap::push(DiscoveredCandidate candidate) {
  const HashedCandidateKey probe = hashed_candidate_key(candidate);
  if (keys_.contains(probe)) {
    return;
  }
  const bool full = entries_.size() >= capacity_;
  if (full) {
    overflowed_ = true;
  }
  const std::uint64_t sequence = next_sequence_;
  if (next_sequence_ != k_max) {
    ++next_sequence_;
  }
  if (full) {
    // Decided before the candidate is moved anywhere: one comparison with
    // the largest held.
    if (entries_.empty() || !placed_before(candidate, entries_.front()->candidate)) {
      // Not smaller: equal placement loses to the earlier arrival.
      return;
    }
    std::pop_heap(entries_.begin(), entries_.end(), less);
    ZORBEK_ASSERT(keys_.erase(entries_.back()->key) == 1);
    entries_.pop_back();
  }
  auto entry = std::make_unique<Entry>(Entry{std::move(candidate), sequence, {}});
  // The texts now live in the entry; the key is taken again from there
  // (a short text moves with its bytes), reusing the hash computed above.
  entry->key = HashedCandidateKey{candidate_key(entry->candidate), probe.hash};
  keys_.insert(entry->key);
  entries_.push_back(std::move(entry));
  std::push_heap(entries_.begin(), entries_.end(), less);
}

CandidateHeap::Sorted CandidateHeap::sort() && {
  keys_.clear();
  std::sort_heap(entries_.begin(), entries_.end(), less);
  Sorted out;
  out.overflowed = overflowed_;
  out.candidates.reserve(entries_.size());
  for (EntryPtr& e : entries_) {
    out.candidates.push_back(std::move(e->candidate));
  }
  entries_.clear();
  return out;
}

}  // namespace zorbek::discovery
