#include "cli/target/fingerprint_env.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util/hash.hpp"
#include "util/hex.hpp"

namespace zorbek::cli::target {
namespace {

void feed_u64(util::Blake3Hasher& hasher, std::uint64_t value) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  hasher.update(std::span<const std::uint8_t>(bytes, 8));
}

void feed_byte(util::Blake3Hasher& hasher, std::uint8_t value) {
  hasher.update(std::span<const std::uint8_t>(&value, 1));
}

}  // namespace

std::expected<std::optional<std::string>, core::RunConfigError> fingerprint_env_hash(
    const std::vector<std::string>& names) {
  auto canonical = core::normalize_fingerprint_env_names(names);
  if (!canonical) {
    return std::unexpected(std::move(canonical).error());
  }
  if (*canonical != names) {
    core::RunConfigError error;
    error.kind = core::RunConfigError::Kind::FingerprintEnvNotNormalized;
    return std::unexpected(std::move(error));
  }
  if (names.empty()) {
    return std::nullopt;
  }
  util::Blake3Hasher hasher;
  hasher.update(std::string_view("zorbek.fingerprint.env\x00\x01", 24));
  feed_byte(hasher, 0x01);
  feed_u64(hasher, names.size());
  for (const auto& name : names) {
    feed_u64(hasher, name.size());
    hasher.update(name);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
      feed_byte(hasher, 0x00);
      continue;
    }
    const std::string_view bytes(value, std::strlen(value));
    feed_byte(hasher, 0x01);
    feed_u64(hasher, bytes.size());
    hasher.update(bytes);
  }
  return hasher.finalize_hex();
}

}  // namespace zorbek::cli::target
