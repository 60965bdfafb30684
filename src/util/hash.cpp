/*
 * Computes BLAKE3 and SHA-256 digests, either piecewise through a hasher object or in one call
 * that feeds a local hasher once. Both yield 32 raw bytes, which the hex variants pass to to_hex.
 * An OpenSSL failure ends the process through fatal_internal, so callers have no error to handle.
 */
#include "util/hash.hpp"

#include <openssl/evp.h>

#include "util/fatal.hpp"
#include "util/hex.hpp"

namespace zorbek::util {

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(&state_); }

void Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(&state_, bytes.data(), bytes.size());
}

void Blake3Hasher::update(std::string_view bytes) { blake3_hasher_update(&state_, bytes.data(), bytes.size()); }

// Leaves the state as it was, so more updates may follow and a later call covers them too.
Digest32 Blake3Hasher::finalize() const {
  Digest32 out{};
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

std::string Blake3Hasher::finalize_hex() const { return to_hex(finalize()); }

Digest32 blake3(std::string_view bytes) {
  Blake3Hasher h;
  h.update(bytes);
  return h.finalize();
}

std::string blake3_hex(std::string_view bytes) { return to_hex(blake3(bytes)); }

// The context is allocated here and owned until the destructor frees it.
Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    fatal_internal("SHA-256 context could not be initialized");
  }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Hasher::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) {
    fatal_internal("SHA-256 update failed");
  }
}

// Ends the computation, unlike the BLAKE3 one: call it once, with no update afterwards.
Digest32 Sha256Hasher::finalize() {
  Digest32 out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1 || len != out.size()) {
    fatal_internal("SHA-256 finalization failed");
  }
  return out;
}

Digest32 sha256(std::string_view bytes) {
  Sha256Hasher h;
  h.update(bytes);
  return h.finalize();
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

}  // namespace zorbek::util
