#pragma once
// The stable mutant ID: "m1_" and the 64 lowercase hex digits of a plain
// BLAKE3 digest over a length-prefixed record of the fields that define what
// a mutation does to which bytes of which file. Sequence numbers, line and
// column bookkeeping and the enclosing symbol do not enter it.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/candidate.hpp"

namespace zorbek::core {

struct MutantIdentity {
  std::uint32_t schema_version = 1;
  std::string file_hash;
  std::string path;
  ByteSpan span;
  std::string operator_name;
  std::string replacement;
  bool operator==(const MutantIdentity&) const = default;
};

MutantIdentity mutant_identity_of(const CandidateDescriptor& descriptor);

// Never fails and rejects nothing; checks belong to validate_candidate.
std::string stable_mutant_id(const MutantIdentity& identity);
// stable_mutant_id(mutant_identity_of(descriptor)), read from the
// descriptor's own texts without copying them.
std::string descriptor_mutant_id(const CandidateDescriptor& descriptor);

// The exact bytes that are hashed (exposed for tests and diagnostics).
std::string mutant_id_record(const MutantIdentity& identity);

// Backslashes become slashes, empty and "." segments are dropped, one
// leading slash is kept.
std::string normalize_mutant_id_path(std::string_view path);

}  // namespace zorbek::core
