/*
 * Checks that a described text change fits the bytes of one source file, and gives it its mutant
 * ID. Preparation hashes and decodes the file and builds the line index that suits its encoding;
 * validation then compares a descriptor with that result, stopping at the first mismatch. A file
 * that cannot be decoded still yields a prepared source, and the decoding error comes out only
 * when a candidate is validated. Spans count raw bytes throughout, so they are mapped to decoded
 * offsets where the index needs them.
 */
#include "core/candidate.hpp"

#include <iterator>

#include "core/mutant_id.hpp"
#include "util/fatal.hpp"
#include "util/hash.hpp"

namespace zorbek::core {
namespace {

using CandidateKind = CandidateError::Kind;

std::unexpected<CandidateError> candidate_error(CandidateKind kind, std::string text = {}) {
  return std::unexpected(CandidateError{kind, std::move(text)});
}

// True when the file's bytes of the span (known to lie inside the file) are
// `original` encoded in the source's codec when it decoded, its UTF-8 bytes
// otherwise. UTF-8 needs no encoding, so no copy.
bool original_in_span(const PreparedSource& source, const CandidateDescriptor& d) {
  // `substr` throws when the start lies past the end, so the bounds check in `validate_candidate`
  // has to run before this call.
  const std::string_view span = source.raw.substr(d.span.start, d.span.length);
  if (!source.decoding || source.decoding->encoding == SourceEncoding::Utf8) {
    return span == d.original;
  }
  // An original that the codec cannot express counts as a mismatch, not as an encoding error.
  auto encoded = check_mutation_text_encoding(source.decoding->encoding, d.original);
  return encoded && *encoded == span;
}

}  // namespace

std::size_t candidate_count(const CandidateLists& lists) {
  std::size_t n = 0;
  for (const auto& list : lists) {
    n += list.size();
  }
  return n;
}

std::vector<MutationCandidate> join_candidate_lists(CandidateLists lists) {
  // A single list is handed over whole, keeping its buffer, so no candidate is moved individually.
  if (lists.size() == 1) {
    return std::move(lists.front());
  }
  std::vector<MutationCandidate> out;
  out.reserve(candidate_count(lists));
  for (auto& list : lists) {
    std::move(list.begin(), list.end(), std::back_inserter(out));
    list = {};
  }
  return out;
}

CandidateDescriptor candidate_descriptor_of(const MutationCandidate& c) {
  // The values are matched to fields by position. Neighbours such as `original` and `replacement`,
  // or `line` and `column`, share a type, so a swap would still compile.
  return CandidateDescriptor{1,      c.path,   c.span,   c.original, c.replacement, c.operator_name,
                             c.line, c.column, c.symbol, c.file_hash};
}

std::string candidate_error_display(const CandidateError& error) {
  switch (error.kind) {
    case CandidateKind::SourceTooLarge:
      return "candidate source exceeds the maximum supported length of 4294967295 bytes";
    case CandidateKind::UnsupportedSchema: return "unsupported candidate schema version";
    case CandidateKind::InvalidPath: return "candidate path is not a normalized relative path";
    case CandidateKind::FileHashMismatch: return "candidate file hash does not match the source";
    case CandidateKind::SpanOutOfBounds: return "candidate span is outside the source";
    case CandidateKind::OriginalMismatch: return "candidate original text does not match the source span";
    case CandidateKind::LocationMismatch: return "candidate line or column does not match its byte span";
    case CandidateKind::InvalidUtf8: return "candidate source is not valid UTF-8";
    case CandidateKind::InvalidEncoding: return "candidate " + error.text;
    case CandidateKind::InvalidMutation: return "candidate operator is empty or replacement is unchanged";
  }
  util::fatal_internal("unknown candidate error");
}

std::expected<PreparedSource, CandidateError> prepare_candidate_source(std::string_view raw) {
  if (raw.size() > k_max_indexed_length) {
    return candidate_error(CandidateKind::SourceTooLarge);
  }
  // A failed decoding is stored, not returned. `line_index` then stays at `std::monostate`, and
  // `raw` still points into the caller's buffer.
  PreparedSource source{util::blake3_hex(raw), decode_python_source(raw), std::monostate{}, raw};
  if (source.decoding) {
    // Only a transcoded Latin-1 text can grow past the limit.
    if (source.decoding->text.size() > k_max_indexed_length) {
      return candidate_error(CandidateKind::SourceTooLarge);
    }
    // One Latin-1 byte is one character, so columns can be counted on the raw bytes even though
    // the decoded text may be longer.
    if (source.decoding->encoding == SourceEncoding::Latin1) {
      auto starts = source_line_starts(raw);
      if (!starts) {
        return candidate_error(CandidateKind::SourceTooLarge);
      }
      source.line_index = std::move(*starts);
    } else {
      auto index = build_source_line_index(source.decoding->text);
      if (!index) {
        return candidate_error(CandidateKind::SourceTooLarge);
      }
      source.line_index = std::move(*index);
    }
  }
  return source;
}

// Both offsets are passed because the stored index decides which one applies: raw for bare line
// starts, decoded for the full index.
std::optional<LineColumn> prepared_line_column(
    const std::variant<std::monostate, LineStarts, SourceLineIndex>& line_index, std::uint64_t raw_offset,
    std::uint64_t decoded) {
  if (const auto* starts = std::get_if<LineStarts>(&line_index)) {
    return line_starts_column(*starts, raw_offset);
  }
  if (const auto* index = std::get_if<SourceLineIndex>(&line_index)) {
    return source_line_column(*index, decoded);
  }
  return std::nullopt;
}

std::expected<std::string, CandidateError> validate_candidate(const PreparedSource& source,
                                                              const CandidateDescriptor& d) {
  if (d.schema_version != 1) {
    return candidate_error(CandidateKind::UnsupportedSchema);
  }
  if (!is_normalized_relative_path(d.path)) {
    return candidate_error(CandidateKind::InvalidPath);
  }
  // Equal hashes tie the descriptor to this exact content before its span and text are compared.
  if (d.file_hash != source.file_hash) {
    return candidate_error(CandidateKind::FileHashMismatch);
  }
  if (d.operator_name.empty() || d.replacement == d.original) {
    return candidate_error(CandidateKind::InvalidMutation);
  }
  std::uint64_t end = 0;
  // Without the overflow test, a start of 2^64 - 1 with length 2 would wrap to an end of 1 and
  // pass. An end equal to the file size is allowed, so an empty span can insert at the end of the
  // file.
  if (__builtin_add_overflow(d.span.start, d.span.length, &end) || end > source.raw.size()) {
    return candidate_error(CandidateKind::SpanOutOfBounds);
  }
  // Runs before the decoding result is looked at, so wrong original text in an undecodable file is
  // reported as `OriginalMismatch`.
  if (!original_in_span(source, d)) {
    return candidate_error(CandidateKind::OriginalMismatch);
  }
  if (!source.decoding) {
    const auto& error = source.decoding.error();
    if (error.kind == SourceDecodeError::Kind::ImplicitUtf8) {
      return candidate_error(CandidateKind::InvalidUtf8);
    }
    return candidate_error(CandidateKind::InvalidEncoding, source_decode_error_display(error));
  }
  const auto decoded_start = decoded_offset(*source.decoding, d.span.start);
  const auto decoded_end = decoded_offset(*source.decoding, end);
  // Both ends must have a decoded counterpart, even if the raw bytes matched; only the start is
  // used further on, for the location.
  if (!decoded_start || !decoded_end) {
    return candidate_error(CandidateKind::OriginalMismatch);
  }
  // Any text is UTF-8 already; only the other codecs can refuse one.
  if (source.decoding->encoding != SourceEncoding::Utf8) {
    // Only success matters here; the encoded bytes are dropped.
    if (auto encoded = check_mutation_text_encoding(source.decoding->encoding, d.replacement); !encoded) {
      return candidate_error(CandidateKind::InvalidEncoding, source_decode_error_display(encoded.error()));
    }
  }
  const auto location = prepared_line_column(source.line_index, d.span.start, *decoded_start);
  if (!location || location->line != d.line || location->column != d.column) {
    return candidate_error(CandidateKind::LocationMismatch);
  }
  // The descriptor carries no ID of its own, so comparing this one with a stored `id` is left to
  // the caller.
  return descriptor_mutant_id(d);
}

}  // namespace zorbek::core
