#pragma once
// The candidate spool: the file that carries a run's numbered candidates from
// the Analyze phase to the Mutants phase, one compact JSON `MutationCandidate`
// and a line feed per record, record i holding sequence i. A writer owns the
// open file and moves between its users, never shared; dropping an unfinished
// writer deletes the file, finishing it keeps the file and yields its path
// and record count. Reads are by cursor, each opening its own descriptor.
//
// The file is created mode 0600 with O_EXCL and O_NOFOLLOW in the directory
// the caller names. Without one the writer makes a private directory (mode
// 0700, a fresh name) under the system temporary directory and keeps the
// file there; the run's own spool directory replaces that once the run owns
// a workspace.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/candidate.hpp"
#include "core/candidate_spool_record.hpp"
#include "core/run_effects.hpp"
#include "platform/fd/unique_fd.hpp"

namespace zorbek::cli::analysis {

// The record rule is shared with the plan check, which refuses a candidate
// the spool could not take.
using core::candidate_spool_error_text;
using core::candidate_spool_record_size;
using core::CandidateSpoolError;
using core::k_spool_record_limit;

// A finished spool, as the run machine keeps it.
using CandidateSpool = core::CandidateSpoolRef;
using CandidateSpoolCursor = core::CandidateSpoolCursor;

// An open spool. Move-only; the destructor of an unfinished writer deletes
// its file (and the private directory it made).
class CandidateSpoolWriter {
 public:
  CandidateSpoolWriter(CandidateSpoolWriter&& other) noexcept;
  CandidateSpoolWriter& operator=(CandidateSpoolWriter&&) noexcept;
  ~CandidateSpoolWriter();

  [[nodiscard]] std::uint64_t record_count() const noexcept { return record_count_; }
  [[nodiscard]] std::uint64_t candidate_limit() const noexcept { return candidate_limit_; }
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

 private:
  friend std::expected<CandidateSpoolWriter, CandidateSpoolError> candidate_spool_create(
      std::uint64_t, const std::optional<std::string>&);
  friend std::expected<void, CandidateSpoolError> candidate_spool_append(CandidateSpoolWriter&,
                                                                         const core::MutationCandidate&);
  friend std::expected<CandidateSpool, CandidateSpoolError> candidate_spool_finish(CandidateSpoolWriter);
  CandidateSpoolWriter() = default;
  void discard() noexcept;

  std::uint64_t record_count_ = 0;
  std::uint64_t candidate_limit_ = 0;
  platform::UniqueFd file_;
  std::string path_;
  std::string private_directory_;  // empty when the caller named the directory
  bool persist_ = false;
  // Set by a write that failed part way: the file's end is no longer a
  // record boundary, so nothing more is ever appended.
  bool broken_ = false;
};

// A new, empty spool in `directory` (or a private directory of its own). A
// limit of 0 fails with CandidateLimit (0) and creates nothing.
[[nodiscard]] std::expected<CandidateSpoolWriter, CandidateSpoolError> candidate_spool_create(
    std::uint64_t candidate_limit, const std::optional<std::string>& directory);

// Appends one record: the count must be below the limit and the candidate's
// sequence must be the count + 1. The count grows only after a complete
// write; after a failed write every later append fails.
[[nodiscard]] std::expected<void, CandidateSpoolError> candidate_spool_append(CandidateSpoolWriter& writer,
                                                                              const core::MutationCandidate& candidate);

// Flushes the file to the disk and keeps it; on failure the file is deleted.
[[nodiscard]] std::expected<CandidateSpool, CandidateSpoolError> candidate_spool_finish(CandidateSpoolWriter writer);

// The record at `cursor`, with the cursor of the next one; nullopt once every
// record was read.
struct LoadedSpoolRecord {
  core::MutationCandidate candidate;
  CandidateSpoolCursor next;
};
[[nodiscard]] std::expected<std::optional<LoadedSpoolRecord>, CandidateSpoolError> candidate_spool_read_at(
    const CandidateSpool& spool, const CandidateSpoolCursor& cursor);

}  // namespace zorbek::cli::analysis
