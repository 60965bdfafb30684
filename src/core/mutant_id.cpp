/*
 * Turns the identifying fields of a mutant into one byte record and hashes that record into its
 * ID. Both public ID functions wrap their input in the same view type and share one record writer,
 * so an identity and the descriptor it came from give equal IDs. The hash's letter case and the
 * path's spelling are evened out while the record is written; the other fields enter as they are.
 */
#include "core/mutant_id.hpp"

#include <array>
#include <cstring>

#include "util/hash.hpp"
#include "util/hex.hpp"
#include "util/path.hpp"

namespace zorbek::core {
namespace {

// The fields that enter an ID, as views of the caller's texts.
struct IdentityView {
  std::uint32_t schema_version = 1;
  // The text members borrow from the identity or descriptor they were made from, which must
  // outlive the view.
  std::string_view file_hash;
  std::string_view path;
  ByteSpan span;
  std::string_view operator_name;
  std::string_view replacement;
};

// The bytes of a record: on the stack while they fit, which they do for all
// but very long replacements, so an ID costs no allocation.
class RecordBytes {
 public:
  void append(std::string_view bytes) {
    // An empty spill_ means the bytes are still inline. With 1000 bytes held, adding 30 would pass
    // 1024, so the 1000 move to spill_ and the 30 follow; later appends then go there too.
    if (spill_.empty() && size_ + bytes.size() <= inline_.size()) {
      std::memcpy(inline_.data() + size_, bytes.data(), bytes.size());
      size_ += bytes.size();
      return;
    }
    if (spill_.empty()) {
      spill_.reserve(size_ + bytes.size() + inline_.size());
      spill_.append(inline_.data(), size_);
    }
    spill_.append(bytes);
  }
  // Writes the lowest byte first whatever the host's byte order, so IDs agree across machines: 1
  // at width 4 becomes 01 00 00 00. The width must not exceed 8, the size of the buffer.
  void append_le(std::uint64_t v, std::size_t width) {
    std::array<char, 8> bytes{};
    for (std::size_t i = 0; i < width; ++i) {
      bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    append(std::string_view(bytes.data(), width));
  }
  // The view is good until the next append or the end of this object.
  [[nodiscard]] std::string_view view() const {
    return spill_.empty() ? std::string_view(inline_.data(), size_) : std::string_view(spill_);
  }

 private:
  std::array<char, 1024> inline_;
  std::size_t size_ = 0;
  std::string spill_;
};

// Length prefixes keep neighbouring fields apart, so moving a character from one value to the next
// changes the record. "path" with "a/b" takes 8 + 4 + 8 + 3 = 23 bytes.
void put_field(RecordBytes& out, std::string_view name, std::string_view value) {
  out.append_le(name.size(), 8);
  out.append(name);
  out.append_le(value.size(), 8);
  out.append(value);
}

// The width stands where a text's length would, so numbers and texts share one layout.
void put_le_field(RecordBytes& out, std::string_view name, std::uint64_t v, std::size_t width) {
  out.append_le(name.size(), 8);
  out.append(name);
  out.append_le(width, 8);
  out.append_le(v, width);
}

bool has_upper_ascii(std::string_view text) {
  for (const char c : text) {
    if (c >= 'A' && c <= 'Z') {
      return true;
    }
  }
  return false;
}

// True when normalizing changes nothing: no backslash, no leading slash, no
// empty or "." segment. Nearly every path is so.
bool is_normal_id_path(std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // A leading, doubled or trailing slash each shows up as an empty segment: "a/" ends with one
    // after its slash.
    if (segment.empty() || segment == ".") {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    start = slash + 1;
  }
}

// The record of mutant_id_record; the hash and the path are copied only
// when they must change.
void put_record(RecordBytes& out, const IdentityView& identity) {
  // The explicit length of 20 keeps the final NUL, at which a view built from the bare literal
  // would stop. Field names, order and widths are hashed as well, so changing one of them changes
  // every ID.
  out.append(std::string_view("zorbek.mutant-id.v1\0", 20));
  put_le_field(out, "schema", identity.schema_version, 4);
  if (has_upper_ascii(identity.file_hash)) {
    std::string hash(identity.file_hash);
    for (char& c : hash) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    put_field(out, "source-blake3", hash);
  } else {
    put_field(out, "source-blake3", identity.file_hash);
  }
  if (is_normal_id_path(identity.path)) {
    put_field(out, "path", identity.path);
  } else {
    put_field(out, "path", normalize_mutant_id_path(identity.path));
  }
  put_le_field(out, "span-start", identity.span.start, 8);
  put_le_field(out, "span-length", identity.span.length, 8);
  put_field(out, "operator", identity.operator_name);
  put_field(out, "replacement", identity.replacement);
}

std::string id_of(const IdentityView& identity) {
  RecordBytes record;
  put_record(record, identity);
  const util::Digest32 digest = util::blake3(record.view());
  std::string id;
  id.reserve(3 + 2 * digest.size());
  id.append("m1_");
  id.append(util::to_hex(digest));
  return id;
}

IdentityView view_of(const MutantIdentity& identity) {
  return IdentityView{identity.schema_version, identity.file_hash,     identity.path,
                      identity.span,           identity.operator_name, identity.replacement};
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
    // The flag, not the output's emptiness, decides on the separator: a rooted path already holds
    // its slash, and "/a//./b" must become "/a/b", not "//a/b".
    if (!first) {
      out.push_back('/');
    }
    out.append(segment);
    first = false;
  }
  return out;
}

std::string mutant_id_record(const MutantIdentity& identity) {
  RecordBytes record;
  put_record(record, view_of(identity));
  return std::string(record.view());
}

std::string stable_mutant_id(const MutantIdentity& identity) { return id_of(view_of(identity)); }

std::string descriptor_mutant_id(const CandidateDescriptor& d) {
  return id_of(IdentityView{d.schema_version, d.file_hash, d.path, d.span, d.operator_name, d.replacement});
}

}  // namespace zorbek::core
