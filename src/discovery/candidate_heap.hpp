#pragma once
// CandidateHeap: the candidates of one pass, bounded. It holds at most
// `capacity` distinct candidates, always the smallest ones pushed so far in
// candidate order (span start, operator name, arrival), so a file with
// millions of sites costs memory in proportion to the candidate limit.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "discovery/discovered_candidate.hpp"

namespace zorbek::discovery {

class CandidateHeap {
 public:
  // `capacity` is the candidate limit plus one (the largest 64-bit value for
  // no limit: see `candidate_heap_capacity`).
  explicit CandidateHeap(std::uint64_t capacity) noexcept : capacity_(capacity) {}

  // A candidate whose key is held already is discarded without using up an
  // arrival number. When full, the pushed candidate replaces the largest held
  // one if it is smaller, and is discarded otherwise; either way `overflowed`
  // becomes set.
  void push(DiscoveredCandidate candidate);

  [[nodiscard]] std::uint64_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool overflowed() const noexcept { return overflowed_; }

  struct Sorted {
    std::vector<DiscoveredCandidate> candidates;  // ascending candidate order
    bool overflowed = false;
  };
  // Consumes the heap.
  [[nodiscard]] Sorted sort() &&;

 private:
  // Each held candidate stays at one address while held, so the key set can
  // view its texts; the heap moves only the pointers.
  struct Entry {
    DiscoveredCandidate candidate;
    std::uint64_t sequence = 0;
    HashedCandidateKey key;  // views `candidate`
  };
  using EntryPtr = std::unique_ptr<Entry>;
  static bool less(const EntryPtr& a, const EntryPtr& b);

  std::vector<EntryPtr> entries_;  // a max-heap in candidate order
  CandidateKeySet keys_;
  std::uint64_t capacity_;
  std::uint64_t next_sequence_ = 0;
  bool overflowed_ = false;
};

// The heap capacity for a candidate limit: the limit plus one, so the heap
// can tell that a limit was passed; no limit stays no limit.
[[nodiscard]] std::uint64_t candidate_heap_capacity(std::uint64_t max_candidates) noexcept;

}  // namespace zorbek::discovery
