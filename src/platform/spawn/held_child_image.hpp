#pragma once
// The held-child program (held_child_main.cpp) as an executable image, built
// with the library and embedded in it.

#include <span>

namespace zorbek::platform {

// The bytes of the static executable; the same for the life of the process.
[[nodiscard]] std::span<const unsigned char> held_child_image();

}  // namespace zorbek::platform
