/*
 * Writes candidate records as JSON and maps a key to the enumerator of its field. Whole records go
 * through json::write and their json_record descriptions, while candidate_fields_to_json puts the
 * same keys one by one into an object that is already open.
 */
#include "core/candidate_json.hpp"

#include <array>

namespace zorbek::core {
namespace {

// The index of the matching key becomes the enumerator, so E must list its fields in the key order
// of the record: "path" is key 2 of MutationCandidate, and enumerator 2 is path.
template <class E, std::size_t N>
E match_key(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) {
      return static_cast<E>(i);
    }
  }
  return E::skip;
}

}  // namespace

MutationCandidateField mutation_candidate_field(std::string_view key) {
  static constexpr auto rec = json_record(json::Tag<MutationCandidate>{});
  return match_key<MutationCandidateField>(rec.keys, key);
}

CandidateDescriptorField candidate_descriptor_field(std::string_view key) {
  static constexpr auto rec = json_record(json::Tag<CandidateDescriptor>{});
  return match_key<CandidateDescriptorField>(rec.keys, key);
}

void byte_span_to_json(json::Writer& w, const ByteSpan& span) { json::write(w, span); }

// Keep these keys and their order in step with json_record for MutationCandidate by hand.
void candidate_fields_to_json(json::Writer& w, const MutationCandidate& c) {
  w.key("id");
  w.string(c.id);
  w.key("sequence");
  w.u64(c.sequence);
  w.key("path");
  w.string(c.path);
  w.key("span");
  byte_span_to_json(w, c.span);
  w.key("original");
  w.string(c.original);
  w.key("replacement");
  w.string(c.replacement);
  w.key("operator");
  w.string(c.operator_name);
  w.key("line");
  w.u64(c.line);
  w.key("column");
  w.u64(c.column);
  w.key("symbol");
  if (c.symbol) {
    w.string(*c.symbol);
  } else {
    w.null();
  }
  w.key("file_hash");
  w.string(c.file_hash);
}

void candidate_to_json(json::Writer& w, const MutationCandidate& candidate) { json::write(w, candidate); }

void candidate_descriptor_to_json(json::Writer& w, const CandidateDescriptor& descriptor) {
  json::write(w, descriptor);
}

}  // namespace zorbek::core
