#include "core/mutant_id.hpp"

#include "util/hash.hpp"
#include "util/le_bytes.hpp"
#include "util/path.hpp"

namespace zorbek::core {
namespace {

using util::put_u64;

void put_field(std::string& out, std::string_view name, std::string_view value) {
  put_u64(out, name.size());
  out.append(name);
  put_u64(out, value.size());
  out.append(value);
}

std::string le_bytes(std::uint64_t v, std::size_t width) {
  std::string out;
  util::put_le(out, v, width);
  return out;
}

}  // namespace

MutantIdentity mutant_identity_of(const CandidateDescriptor& d) {
  return MutantIdentity{d.schema_version, d.file_hash, d.path, d.span, d.operator_name, d.replacement};
}

std::string normalize_mutant_id_path(std::string_view path) {
  std::string out;
  const bool rooted = !path.empty() && (path[0] == '/' || path[0] == '\\');
  if (rooted) {
    out.push_back('/');
  }
  bool first = true;
  for (const std::string_view segment : util::path_components(path, util::PathSeparators::SlashOrBackslash)) {
    if (segment.empty() || segment == ".") {
      continue;
    }
    if (!first) {
      out.push_back('/');
    }
    out.append(segment);
    first = false;
  }
  return out;
}

std::string mutant_id_record(const MutantIdentity& identity) {
  std::string record("zorbek.mutant-id.v1\0", 20);
  std::string hash = identity.file_hash;
  for (char& c : hash) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  put_field(record, "schema", le_bytes(identity.schema_version, 4));
  put_field(record, "source-blake3", hash);
  put_field(record, "path", normalize_mutant_id_path(identity.path));
  put_field(record, "span-start", le_bytes(identity.span.start, 8));
  put_field(record, "span-length", le_bytes(identity.span.length, 8));
  put_field(record, "operator", identity.operator_name);
  put_field(record, "replacement", identity.replacement);
  return record;
}

std::string stable_mutant_id(const MutantIdentity& identity) {
  return "m1_" + util::blake3_hex(mutant_id_record(identity));
}

}  // namespace zorbek::core
