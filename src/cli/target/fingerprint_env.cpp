#include "cli/target/fingerprint_env.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "util/hash.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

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

// The digest counts a value in UTF-16 code units, as the environment holds
// it elsewhere. A Linux value is bytes: its valid UTF-8 is taken as the
// UTF-16 form of its characters, and each byte of an ill-formed stretch
// becomes the lone surrogate U+DC00 + byte (U+DC80 to U+DCFF). UTF-8 never
// encodes a surrogate, so two different byte values never share a unit list.
std::vector<std::uint16_t> value_utf16_units(std::string_view bytes) {
  std::vector<std::uint16_t> units;
  units.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const util::Utf8Sequence seq = util::check_utf8_sequence(bytes, at);
    if (seq.kind != util::Utf8SequenceKind::Complete) {
      for (std::size_t i = 0; i < seq.length; ++i) {
        units.push_back(static_cast<std::uint16_t>(0xDC00U + static_cast<std::uint8_t>(bytes[at + i])));
      }
      at += seq.length;
      continue;
    }
    const char32_t c = util::decode_utf8_scalar(bytes.substr(at, seq.length))->value;
    if (c < 0x10000) {
      units.push_back(static_cast<std::uint16_t>(c));
    } else {
      const char32_t v = c - 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800U + (v >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00U + (v & 0x3FFU)));
    }
    at += seq.length;
  }
  return units;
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
    const std::vector<std::uint16_t> units = value_utf16_units(std::string_view(value, std::strlen(value)));
    feed_byte(hasher, 0x01);
    feed_u64(hasher, units.size());
    for (const std::uint16_t unit : units) {
      const std::uint8_t le[2] = {static_cast<std::uint8_t>(unit & 0xFFU), static_cast<std::uint8_t>(unit >> 8)};
      hasher.update(std::span<const std::uint8_t>(le, 2));
    }
  }
  return hasher.finalize_hex();
}

}  // namespace zorbek::cli::target
