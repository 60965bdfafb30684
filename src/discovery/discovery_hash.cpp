/*
 * Hashes byte strings and 64-bit integers under one process-wide seed. The seed sits in a single
 * atomic cell that each hash function reads on every call, so a new seed takes effect from the
 * next call, and mix, a multiply-and-fold step, does the scrambling for all of them.
 */
#include "discovery/discovery_hash.hpp"

#include <atomic>
#include <cstring>
#include <random>

namespace zorbek::discovery {

namespace {

constexpr std::uint64_t k_p0 = 0xa0761d6478bd642fULL;
constexpr std::uint64_t k_p1 = 0xe7037ed1a0b428dbULL;
constexpr std::uint64_t k_p2 = 0x8ebc6af09c88c6e3ULL;

std::uint64_t random_seed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

std::atomic<std::uint64_t>& seed_cell() {
  static std::atomic<std::uint64_t> cell{random_seed()};
  return cell;
}

// The 128-bit product of a and b, folded to 64 bits.
std::uint64_t mix(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

std::uint64_t read64(const char* p) noexcept {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint64_t read32(const char* p) noexcept {
  std::uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

void set_discovery_hash_seed(std::uint64_t seed) noexcept { seed_cell().store(seed, std::memory_order_relaxed); }

std::uint64_t discovery_hash_seed() noexcept { return seed_cell().load(std::memory_order_relaxed); }

std::uint64_t discovery_hash_bytes(std::string_view bytes) noexcept {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t seed = discovery_hash_seed() ^ k_p0;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (n <= 16) {
    // The two reads may overlap so that no byte is missed or read past the end: for 11 bytes they
    // cover 0 to 7 and 3 to 10.
    if (n >= 8) {
      a = read64(p);
      b = read64(p + n - 8);
    } else if (n >= 4) {
      a = read32(p);
      b = read32(p + n - 4);
    } else if (n > 0) {
      a = (static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) << 16) |
          (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8) |
          static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1]));
    }
  } else {
    const char* end = p + n;
    // The tail reads below may reach back into hashed bytes: for 20 bytes the loop takes 0 to 15
    // and the tail 4 to 19.
    while (end - p > 16) {
      seed = mix(read64(p) ^ k_p1, read64(p + 8) ^ seed);
      p += 16;
    }
    a = read64(end - 16);
    b = read64(end - 8);
  }
  // The length goes in because short inputs can give equal a and b, as "x" and "xx" do.
  return mix(k_p1 ^ bytes.size(), mix(a ^ k_p1, b ^ seed));
}

std::uint64_t discovery_hash_u64(std::uint64_t value) noexcept {
  return mix(value ^ discovery_hash_seed() ^ k_p0, k_p2);
}

std::uint64_t discovery_hash_combine(std::uint64_t h, std::uint64_t value) noexcept {
  return mix(h ^ k_p1, value ^ discovery_hash_seed() ^ k_p2);
}

}  // namespace zorbek::discovery
