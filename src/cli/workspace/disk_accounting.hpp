#pragma once
// The run's disk accounting: what the disk monitor learned from its
// successful samples (peak owned bytes, smallest free space, slowest
// measurement, per-filesystem start/minimum/end), shared between the monitor
// thread, which updates it, and the run loop, which copies it. One mutex
// guards it, held only to update or to copy.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "cli/workspace/disk_measure.hpp"
#include "core/duration.hpp"

namespace zorbek::cli::workspace {

struct FilesystemAvailability {
  std::uint64_t start_available_bytes = 0;    // in the first sample that saw the filesystem
  std::uint64_t minimum_available_bytes = 0;  // over all samples
  std::uint64_t end_available_bytes = 0;      // in the latest sample
  bool operator==(const FilesystemAvailability&) const = default;
};

struct DiskAccountingState {
  std::optional<std::uint64_t> minimum_available_bytes;
  std::optional<std::uint64_t> last_owned_bytes;
  core::Duration maximum_measurement;
  std::uint64_t peak_owned_bytes = 0;
  std::uint64_t sample_count = 0;  // saturating
  std::map<std::uint64_t, FilesystemAvailability> filesystems;
  bool operator==(const DiskAccountingState&) const = default;
};

// An independent copy; later samples do not change it.
using DiskAccountingSnapshot = DiskAccountingState;

// Counts one successful sample whose smallest free-byte value is `available`.
void disk_accounting_record(DiskAccountingState& state, const DiskSample& sample, std::uint64_t available);

// The mutex-guarded state. A holder that throws does not poison it.
class DiskAccounting {
 public:
  void record(const DiskSample& sample, std::uint64_t available);
  [[nodiscard]] DiskAccountingSnapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  DiskAccountingState state_;
};

// The copy the run loop takes.
[[nodiscard]] inline DiskAccountingSnapshot disk_accounting_snapshot(const DiskAccounting& accounting) {
  return accounting.snapshot();
}

}  // namespace zorbek::cli::workspace
