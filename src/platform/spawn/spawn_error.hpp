#pragma once
// The spawner's own failures as a `SpawnError`: what was being done, and
// the operating system's text for why it failed.

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform/spawn/spawn.hpp"

namespace zorbek::platform {

// `what` (when given), ": ", then the text of `error_number`.
inline SpawnError os_error(std::string_view what, int error_number) {
  std::string message(what);
  if (!message.empty()) {
    message += ": ";
  }
  message += std::strerror(error_number);
  return SpawnError{error_number, std::move(message)};
}

}  // namespace zorbek::platform
