#pragma once
// Mutation candidates: one textual change of one root-relative Python file
// under one operator's name, and the check that a candidate really describes
// an applicable change of a given file content.
//
// A source is prepared once (`prepare_candidate_source`: hash, decoding, line
// index) and any number of its candidates are validated against it; a
// successful validation returns the candidate's stable mutant ID.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/line_index.hpp"
#include "core/source_encoding.hpp"

namespace zorbek::core {

// A stretch of the raw file bytes (a byte-order mark counts); length 0 is an
// insertion point.
struct ByteSpan {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteSpan&) const = default;
};

struct MutationCandidate {
  std::string id;  // "m1_" and 64 lowercase hex digits
  std::uint64_t sequence = 0;
  std::string path;  // root-relative, '/' separators
  ByteSpan span;
  std::string original;
  std::string replacement;
  std::string operator_name;  // JSON key "operator"
  std::uint32_t line = 0;     // 1-based
  std::uint32_t column = 0;   // characters from the line start, 0-based
  std::optional<std::string> symbol;
  std::string file_hash;  // BLAKE3 of the whole raw file, lowercase hex
  bool operator==(const MutationCandidate&) const = default;
};

// Candidates kept as consecutive lists (one for each analysed file) and read
// in order as one sequence: joining them would move every candidate once
// more, into fresh memory, just before ranking moves it to its place.
using CandidateLists = std::vector<std::vector<MutationCandidate>>;

[[nodiscard]] std::size_t candidate_count(const CandidateLists& lists);
// The lists as one, each candidate moved once.
[[nodiscard]] std::vector<MutationCandidate> join_candidate_lists(CandidateLists lists);

// The view of a candidate that validation, the mutant ID and the review
// store work on.
struct CandidateDescriptor {
  std::uint32_t schema_version = 1;  // only 1 is valid
  std::string path;
  ByteSpan span;
  std::string original;
  std::string replacement;
  std::string operator_name;  // JSON key "operator"
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::optional<std::string> symbol;
  std::string file_hash;
  bool operator==(const CandidateDescriptor&) const = default;
};

// Schema version 1 and copies of everything but `id` and `sequence`.
CandidateDescriptor candidate_descriptor_of(const MutationCandidate& candidate);

// One source file prepared for validation. Borrows the caller's raw bytes,
// which must outlive it; never changed after preparation.
struct PreparedSource {
  std::string file_hash;
  std::expected<DecodedSource, SourceDecodeError> decoding;
  // None when decoding failed; bare line starts for Latin1 sources (one byte
  // is one character); a SourceLineIndex of the decoded text otherwise.
  std::variant<std::monostate, LineStarts, SourceLineIndex> line_index;
  std::string_view raw;
};

struct CandidateError {
  enum class Kind : std::uint8_t {
    SourceTooLarge,
    UnsupportedSchema,
    InvalidPath,
    FileHashMismatch,
    SpanOutOfBounds,
    OriginalMismatch,
    LocationMismatch,
    InvalidUtf8,
    InvalidEncoding,
    InvalidMutation,
  };
  Kind kind = Kind::SourceTooLarge;
  std::string text;  // InvalidEncoding: the SourceDecodeError display
  bool operator==(const CandidateError&) const = default;
};

std::string candidate_error_display(const CandidateError& error);

[[nodiscard]] std::expected<PreparedSource, CandidateError> prepare_candidate_source(std::string_view raw);

// The candidate's mutant ID, or the first failing check.
[[nodiscard]] std::expected<std::string, CandidateError> validate_candidate(const PreparedSource& source,
                                                                            const CandidateDescriptor& descriptor);

// (line, column) of a raw offset (bare line starts) or of the matching
// decoded offset (SourceLineIndex); nullopt without an index or an answer.
std::optional<LineColumn> prepared_line_column(
    const std::variant<std::monostate, LineStarts, SourceLineIndex>& line_index, std::uint64_t raw_offset,
    std::uint64_t decoded_offset);

}  // namespace zorbek::core
