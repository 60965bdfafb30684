#pragma once
// JSON forms of the candidate records. Writers put every key in declared
// order ("symbol" as null when absent). Readers accept keys in any order,
// skip unknown keys, refuse a repeated key ("duplicate field `k`"), settle
// missing keys in declared order ("missing field `k`"; "symbol" may be
// absent), and also accept the array form of all values in declared order.
// Values are checked only for their JSON type and numeric width; the meaning
// of the fields is validate_candidate's business.

#include <cstdint>
#include <string_view>

#include "core/candidate.hpp"
#include "json/record.hpp"

namespace zorbek::core {

constexpr auto json_record(json::Tag<ByteSpan>) {
  return json::record<ByteSpan>("ByteSpan", json::UnknownKeys::ignore, json::field("start", &ByteSpan::start),
                                json::field("length", &ByteSpan::length));
}

constexpr auto json_record(json::Tag<MutationCandidate>) {
  using C = MutationCandidate;
  return json::record<C>("MutationCandidate", json::UnknownKeys::ignore, json::field("id", &C::id),
                         json::field("sequence", &C::sequence), json::field("path", &C::path),
                         json::field("span", &C::span), json::field("original", &C::original),
                         json::field("replacement", &C::replacement), json::field("operator", &C::operator_name),
                         json::field("line", &C::line), json::field("column", &C::column),
                         json::field("symbol", &C::symbol), json::field("file_hash", &C::file_hash));
}

constexpr auto json_record(json::Tag<CandidateDescriptor>) {
  using D = CandidateDescriptor;
  return json::record<D>("CandidateDescriptor", json::UnknownKeys::ignore,
                         json::field("schema_version", &D::schema_version), json::field("path", &D::path),
                         json::field("span", &D::span), json::field("original", &D::original),
                         json::field("replacement", &D::replacement), json::field("operator", &D::operator_name),
                         json::field("line", &D::line), json::field("column", &D::column),
                         json::field("symbol", &D::symbol), json::field("file_hash", &D::file_hash));
}

// The field a key names, by exact comparison; other keys are skipped.
enum class MutationCandidateField : std::uint8_t {
  id,
  sequence,
  path,
  span,
  original,
  replacement,
  operator_name,
  line,
  column,
  symbol,
  file_hash,
  skip,
};
enum class CandidateDescriptorField : std::uint8_t {
  schema_version,
  path,
  span,
  original,
  replacement,
  operator_name,
  line,
  column,
  symbol,
  file_hash,
  skip,
};

MutationCandidateField mutation_candidate_field(std::string_view key);
CandidateDescriptorField candidate_descriptor_field(std::string_view key);

// Appends the eleven candidate keys to an object the caller opened.
void candidate_fields_to_json(json::Writer& w, const MutationCandidate& candidate);
// The candidate as an object of its own.
void candidate_to_json(json::Writer& w, const MutationCandidate& candidate);
void candidate_descriptor_to_json(json::Writer& w, const CandidateDescriptor& descriptor);
void byte_span_to_json(json::Writer& w, const ByteSpan& span);

// The reader on any source of the JSON layer (text reader or value cursor),
// positioned at the value.
template <class Src>
json::Result<MutationCandidate> deserialize_mutation_candidate(Src& src) {
  return json::read<MutationCandidate>(src);
}

}  // namespace zorbek::core
