#pragma once
// The one hash of the analysis: every hashed container of discovery (key
// sets, name sets, offset maps) hashes through it. It is keyed by a seed
// drawn at random once per process, so no result may depend on the iteration
// order of a hashed container; tests fix the seed with
// `set_discovery_hash_seed` to show that the output is the same under two.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace zorbek::discovery {

// Replaces the process's seed. Meant for tests, before any analysis runs;
// containers filled under the old seed must not be used afterwards.
void set_discovery_hash_seed(std::uint64_t seed) noexcept;
[[nodiscard]] std::uint64_t discovery_hash_seed() noexcept;

[[nodiscard]] std::uint64_t discovery_hash_bytes(std::string_view bytes) noexcept;
[[nodiscard]] std::uint64_t discovery_hash_u64(std::uint64_t value) noexcept;
// Folds `value` into a running hash `h` (for keys made of several fields).
[[nodiscard]] std::uint64_t discovery_hash_combine(std::uint64_t h, std::uint64_t value) noexcept;

// The hash functor of discovery's containers: texts (looked up by
// string_view without copying) and integer keys.
struct DiscoveryHash {
  using is_transparent = void;
  [[nodiscard]] std::size_t operator()(std::string_view s) const noexcept { return discovery_hash_bytes(s); }
  [[nodiscard]] std::size_t operator()(std::uint64_t v) const noexcept { return discovery_hash_u64(v); }
};

template <class K>
using HashSet = std::unordered_set<K, DiscoveryHash, std::equal_to<>>;
template <class K, class V>
using HashMap = std::unordered_map<K, V, DiscoveryHash, std::equal_to<>>;

}  // namespace zorbek::discovery
