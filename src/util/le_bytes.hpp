#pragma once
// Fixed-width little-endian integers appended to a byte string: the unit of
// the canonical byte encodings that identities and fingerprints are digested
// from.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorbek::util {

// The low `width` bytes of `v`, least significant first.
inline void put_le(std::string& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
}

inline void put_u16(std::string& out, std::uint16_t v) { put_le(out, v, 2); }
inline void put_u32(std::string& out, std::uint32_t v) { put_le(out, v, 4); }
inline void put_u64(std::string& out, std::uint64_t v) { put_le(out, v, 8); }

}  // namespace zorbek::util
