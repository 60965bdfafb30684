#pragma once
// How much of the machine's standard library a corpus sweep covers: each
// sweep takes its own fixed sample, a smaller one under the sanitizers (where
// each file costs several times as much), and every file when asked.

#include <cstddef>

namespace zorbek::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool k_sanitized_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
inline constexpr bool k_sanitized_build = true;
#else
inline constexpr bool k_sanitized_build = false;
#endif
#else
inline constexpr bool k_sanitized_build = false;
#endif

// Whether ZORBEK_WHOLE_CORPUS is "1": every sweep then takes every file.
[[nodiscard]] bool whole_corpus_requested();

}  // namespace zorbek::testing
