/*
 * Folds disk samples into running peaks, minimums and latest values: the free function does the
 * arithmetic on a plain state, and the class runs it, and the copy-out, under one mutex.
 */
#include "cli/workspace/disk_accounting.hpp"

#include <algorithm>

#include "cli/workspace/disk_cleanup.hpp"

namespace zorbek::cli::workspace {

void disk_accounting_record(DiskAccountingState& state, const DiskSample& sample, std::uint64_t available) {
  state.sample_count = saturating_add(state.sample_count, 1);
  state.peak_owned_bytes = std::max(state.peak_owned_bytes, sample.owned_bytes);
  state.minimum_available_bytes =
      state.minimum_available_bytes ? std::min(*state.minimum_available_bytes, available) : available;
  if (sample.measured_in >= state.maximum_measurement) {
    state.maximum_measurement = sample.measured_in;
  }
  state.last_owned_bytes = sample.owned_bytes;
  for (const auto& [key, free] : sample.filesystems) {
    // The first sight of a filesystem sets all three figures and later ones leave the start alone:
    // free bytes of 50, 30, then 40 give start 50, minimum 30, end 40. A filesystem absent from a
    // sample keeps its last end.
    const auto [it, inserted] = state.filesystems.try_emplace(key, FilesystemAvailability{free, free, free});
    if (!inserted) {
      it->second.minimum_available_bytes = std::min(it->second.minimum_available_bytes, free);
      it->second.end_available_bytes = free;
    }
  }
}

void DiskAccounting::record(const DiskSample& sample, std::uint64_t available) {
  const std::lock_guard lock(mutex_);
  disk_accounting_record(state_, sample, available);
}

DiskAccountingSnapshot DiskAccounting::snapshot() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace zorbek::cli::workspace
