/*
 * Joins two maps keyed by filesystem, the accounted free space and the end-of-run figures, into a
 * list of report records.
 */
#include "cli/workspace/disk_summary.hpp"

namespace zorbek::cli::workspace {

std::vector<core::DiskFilesystemSummary> build_filesystem_records(
    const std::map<std::uint64_t, FilesystemAvailability>& accounted,
    const std::map<std::uint64_t, std::uint64_t>& end_capacity) {
  std::vector<core::DiskFilesystemSummary> records;
  records.reserve(accounted.size());
  for (const auto& [key, availability] : accounted) {
    core::DiskFilesystemSummary record;
    record.key = std::to_string(key);
    record.start_available_bytes = availability.start_available_bytes;
    record.minimum_available_bytes = availability.minimum_available_bytes;
    // The accounted map decides which records exist: a key found only in `end_capacity` is passed
    // over.
    if (const auto end = end_capacity.find(key); end != end_capacity.end()) {
      record.end_available_bytes = end->second;
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace zorbek::cli::workspace
