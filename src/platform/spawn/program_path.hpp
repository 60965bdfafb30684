#pragma once
// Finding a program by name on a search path, the safe way: only absolute
// entries count, so an empty, "." or relative entry never runs a program out
// of the current directory (the user's project).

#include <optional>
#include <string>
#include <string_view>

namespace zorbek::platform {

// The first "<entry>/<name>" that is an executable regular file, for the
// absolute entries of `search_path` (":"-separated) in order; nothing when none
// is. `name` must be a bare file name (no "/").
[[nodiscard]] std::optional<std::string> find_program_on_path(std::string_view name, std::string_view search_path);

}  // namespace zorbek::platform
