#pragma once
// One record of the candidate spool: a candidate's compact JSON and a line
// feed, at most `k_spool_record_limit` bytes, and the failures of the spool.
// The measure is pure; a plan is checked with it before a run spools it.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "core/candidate.hpp"

namespace zorbek::core {

// A record line holds at most this many bytes, its line feed included.
inline constexpr std::uint64_t k_spool_record_limit = 2097152;

struct CandidateSpoolError {
  struct CandidateLimit {
    std::uint64_t limit = 0;
    bool operator==(const CandidateLimit&) const = default;
  };
  struct SequenceMismatch {
    std::uint64_t expected = 0, got = 0;
    bool operator==(const SequenceMismatch&) const = default;
  };
  struct RecordTooLarge {
    std::uint64_t limit = k_spool_record_limit;
    bool operator==(const RecordTooLarge&) const = default;
  };
  struct InvalidOffset {
    std::uint64_t offset = 0;
    bool operator==(const InvalidOffset&) const = default;
  };
  struct EndedEarly {
    std::uint64_t expected = 0, got = 0;
    bool operator==(const EndedEarly&) const = default;
  };
  struct Io {
    std::string message;
    bool operator==(const Io&) const = default;
  };
  struct Corrupt {
    std::string message;
    bool operator==(const Corrupt&) const = default;
  };
  std::variant<CandidateLimit, SequenceMismatch, RecordTooLarge, InvalidOffset, EndedEarly, Io, Corrupt> value;
  bool operator==(const CandidateSpoolError&) const = default;
};

// "candidate limit 3 exceeded", "candidate spool I/O failed: ...", ...
[[nodiscard]] std::string candidate_spool_error_text(const CandidateSpoolError& error);

// The bytes of the candidate's record line (JSON text and line feed),
// measured without building it; RecordTooLarge when the line would exceed
// the limit.
[[nodiscard]] std::expected<std::uint64_t, CandidateSpoolError> candidate_spool_record_size(
    const MutationCandidate& candidate);

// Nothing when the candidate's record line stays within the limit, else the
// failure `candidate_spool_record_size` gives. A candidate whose texts are
// far below the limit is let through on their lengths alone, unmeasured.
[[nodiscard]] std::expected<void, CandidateSpoolError> candidate_spool_record_fits(const MutationCandidate& candidate);

}  // namespace zorbek::core
