#pragma once
// How much disk the run's owned workspace takes and how much room is left on
// the filesystems that hold it. A measurement walks every owned root through
// directory descriptors (fstatat, never following a link, never opening a
// file), sums the sizes of regular files, counts every entry, and asks each
// distinct filesystem (st_dev) once for the bytes free to the caller. It is
// bounded (5 s, 250,000 entries over all roots, depth 128) and fails at any
// bound instead of returning a partial total. The trees may change while they
// are walked: a vanished entry is skipped, a directory replaced between its
// inspection and its opening fails the measurement. The walk only reads: an
// entry a mode keeps it from inspecting or entering (a directory a test
// closed to its owner) counts as an entry and adds no bytes.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/workspace/copy_footprint.hpp"
#include "core/duration.hpp"
#include "platform/fd/unique_fd.hpp"
#include "util/clock.hpp"

namespace zorbek::cli::workspace {

inline constexpr std::uint64_t k_scan_entry_limit = 250'000;
inline constexpr std::uint64_t k_scan_depth_limit = 128;
inline constexpr std::chrono::seconds k_scan_time_limit{5};

// Why a measurement failed. TimedOut and Other carry fixed texts; Os an errno.
struct DiskMeasureError {
  enum class Kind : std::uint8_t { TimedOut, Other, Os };
  Kind kind = Kind::Other;
  int os_error = 0;  // Os only
  std::string message;
  // The message, for Os "<message>: <strerror>" (or the strerror alone).
  [[nodiscard]] std::string display() const;
  bool operator==(const DiskMeasureError&) const = default;
};

// One measurement. `filesystems` maps a filesystem's st_dev to the bytes
// free to the caller there (f_bavail × f_frsize).
struct DiskSample {
  core::Duration measured_in;
  std::uint64_t owned_bytes = 0;
  std::map<std::uint64_t, std::uint64_t> filesystems;
  bool operator==(const DiskSample&) const = default;
};

// A measurement that counts the worker copies it was told of apart: for
// each such copy root it met, what was below it and how deep below its run
// root it lies; and how many entries the whole measurement counted.
struct CopyPart {
  CopyFootprint held;
  std::uint64_t root_depth = 0;
  bool operator==(const CopyPart&) const = default;
};

struct DiskMeasurement {
  DiskSample sample;
  std::uint64_t entries = 0;
  std::map<CopyRootId, CopyPart> copies;
  bool operator==(const DiskMeasurement&) const = default;
};

// Hears of each directory a walk enters, once it is open and before it is
// listed: `copy` is the copy it lies in (the copy's root included), none
// outside every copy; `depth` counts from its run root.
class ScanDirectoryListener {
 public:
  virtual ~ScanDirectoryListener() = default;
  virtual void entered(const CopyRootId* copy, const std::string& path, int fd, const struct stat& status,
                       std::uint64_t depth) = 0;
};

// What a walk counts apart: `copies`, and `others`, folders right below a
// run root (a copy inside one of them counts to the copy, not to it);
// which of those it meets without entering (`skipped`: their parts hold
// only their depth, the caller counts them); and who hears of the
// directories it enters.
struct ScanPlan {
  std::set<CopyRootId> copies;
  std::set<CopyRootId> skipped;
  ScanDirectoryListener* listener = nullptr;
  std::set<CopyRootId> others;
};

// One owned root: its path (for messages) and an open directory descriptor.
struct ScanRoot {
  std::string path;
  platform::UniqueFd fd;
};

struct ManagedRunRoot;

// The measurement's own copy of a run root (`clone_run_root_for_scan`): it
// measures the directory the root holds, whatever becomes of its path. A
// failed reopening is the error "open owned root <path>" with its cause.
[[nodiscard]] std::expected<ScanRoot, DiskMeasureError> open_scan_root(const ManagedRunRoot& root);

// The measurement of a list of roots in order, with the start instant and
// the deadline read from `clock`.
[[nodiscard]] std::expected<DiskSample, DiskMeasureError> measure_owned_workspace(const std::vector<ScanRoot>& roots,
                                                                                  const util::MonotonicClock& clock);
// The same, counting apart each directory of `copies` the walk enters (by
// st_dev and st_ino; one inside another counts to the outer one).
[[nodiscard]] std::expected<DiskMeasurement, DiskMeasureError> measure_owned_workspace(
    const std::vector<ScanRoot>& roots, const util::MonotonicClock& clock, const std::set<CopyRootId>& copies);
[[nodiscard]] std::expected<DiskMeasurement, DiskMeasureError> measure_workspace_parts(
    const std::vector<ScanRoot>& roots, const util::MonotonicClock& clock, const ScanPlan& plan);
// The part of one copy, walked from its root `copy` (known as `id`,
// `root_depth` below its run root), with the walk's bounds; no free space
// is asked for, and its entries are the part's. For a folder of a run root
// instead of a copy, `inside` are the copies that count apart: the walk
// meets them (their roots are the folder's entries) without entering them.
[[nodiscard]] std::expected<CopyPart, DiskMeasureError> measure_copy_alone(
    const ScanRoot& copy, CopyRootId id, std::uint64_t root_depth, const util::MonotonicClock& clock,
    ScanDirectoryListener* listener, const std::set<CopyRootId>* inside = nullptr);

// The free bytes per filesystem of each root; no walk, no time limit.
[[nodiscard]] std::expected<std::map<std::uint64_t, std::uint64_t>, DiskMeasureError> measure_owned_root_capacity(
    const std::vector<ScanRoot>& roots);

// What the disk monitor measures with; its thread owns it.
class DiskMeasurer {
 public:
  virtual ~DiskMeasurer() = default;
  [[nodiscard]] virtual std::expected<DiskSample, DiskMeasureError> measure() = 0;
  // A measurement counting `copies` apart. This one tells no copy apart
  // and counts no entries.
  [[nodiscard]] virtual std::expected<DiskMeasurement, DiskMeasureError> measure_parts(
      const std::set<CopyRootId>& copies);
  // The free bytes per filesystem of the roots; this one measures.
  [[nodiscard]] virtual std::expected<std::map<std::uint64_t, std::uint64_t>, DiskMeasureError> capacity();
  // A copy's exact figure after zorbek's own write into it, from the
  // writer's thread (see `SignalledMeasurement::settle`); true when the
  // measurement holds the copy at it. This one walks everything: false.
  virtual bool settle(CopyRootId /*copy*/, const CopyFootprint& /*held*/) { return false; }
};

class SignalledMeasurement;

// Measures the run roots. Given where the run's watch share is to be had
// (`DiskSignalSetup`), a measurement counting copies apart walks only the
// parts of the workspace its change signals cannot vouch for (see
// disk_signals.hpp); without, every one walks everything.
class OwnedWorkspaceMeasurer final : public DiskMeasurer {
 public:
  OwnedWorkspaceMeasurer(std::vector<ScanRoot> roots, util::MonotonicClock clock);
  OwnedWorkspaceMeasurer(std::vector<ScanRoot> roots, util::MonotonicClock clock,
                         std::unique_ptr<SignalledMeasurement> signals);
  ~OwnedWorkspaceMeasurer() override;
  [[nodiscard]] std::expected<DiskSample, DiskMeasureError> measure() override {
    return measure_owned_workspace(roots_, clock_);
  }
  [[nodiscard]] std::expected<DiskMeasurement, DiskMeasureError> measure_parts(
      const std::set<CopyRootId>& copies) override;
  // No walk: one query per filesystem.
  [[nodiscard]] std::expected<std::map<std::uint64_t, std::uint64_t>, DiskMeasureError> capacity() override {
    return measure_owned_root_capacity(roots_);
  }
  bool settle(CopyRootId copy, const CopyFootprint& held) override;
  // The signals' account of its walks; none without signals.
  [[nodiscard]] const SignalledMeasurement* signals() const { return signals_.get(); }

 private:
  std::vector<ScanRoot> roots_;
  util::MonotonicClock clock_;
  std::unique_ptr<SignalledMeasurement> signals_;
};

// Fails every measurement with the failure met while preparing.
class UnavailableMeasurer final : public DiskMeasurer {
 public:
  explicit UnavailableMeasurer(DiskMeasureError error) : error_(std::move(error)) {}
  [[nodiscard]] std::expected<DiskSample, DiskMeasureError> measure() override { return std::unexpected(error_); }
  [[nodiscard]] std::expected<std::map<std::uint64_t, std::uint64_t>, DiskMeasureError> capacity() override {
    return std::unexpected(error_);
  }

 private:
  DiskMeasureError error_;
};

// Opens every run root in order (`open_scan_root`); at the first failure the
// roots opened so far are closed and the measurer is an
// `UnavailableMeasurer` of that failure. With `signals`, the measurer
// follows the changes (`OwnedWorkspaceMeasurer`).
[[nodiscard]] std::unique_ptr<DiskMeasurer> prepare_disk_measurer(
    const std::vector<std::shared_ptr<ManagedRunRoot>>& run_roots, util::MonotonicClock clock);
[[nodiscard]] std::unique_ptr<DiskMeasurer> prepare_disk_measurer(
    const std::vector<std::shared_ptr<ManagedRunRoot>>& run_roots, util::MonotonicClock clock,
    std::unique_ptr<SignalledMeasurement> signals);

}  // namespace zorbek::cli::workspace
