#pragma once
// BLAKE3 and SHA-256 digests. File hashes throughout zorbek are BLAKE3 digests
// written as 64 lowercase hex digits.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <blake3.h>

namespace zorbek::util {

using Digest32 = std::array<std::uint8_t, 32>;

// Incremental plain (unkeyed) BLAKE3 with a 32-byte output.
class Blake3Hasher {
 public:
  Blake3Hasher();
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // May be called more than once; further updates continue the same input.
  [[nodiscard]] Digest32 finalize() const;
  [[nodiscard]] std::string finalize_hex() const;

 private:
  blake3_hasher state_;
};

[[nodiscard]] Digest32 blake3(std::string_view bytes);
[[nodiscard]] std::string blake3_hex(std::string_view bytes);

// Incremental SHA-256 through libcrypto. An allocation failure inside
// libcrypto is a fatal internal error.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void update(std::string_view bytes);
  // Ends the hash; the hasher must not be updated afterwards.
  [[nodiscard]] Digest32 finalize();

 private:
  void* ctx_;  // EVP_MD_CTX, kept opaque so callers need no OpenSSL header
};

[[nodiscard]] Digest32 sha256(std::string_view bytes);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace zorbek::util
