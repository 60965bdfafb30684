#pragma once
// Sets and maps of identifier texts that the visitors watch or collect;
// looked up by string_view without copying.

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "discovery/discovery_hash.hpp"

namespace zorbek::discovery {

using NameSet = std::set<std::string, std::less<>>;

using NameHashSet = HashSet<std::string>;
template <class V>
using NameHashMap = HashMap<std::string, V>;

// The name before the first "." of a dotted name: what `import a.b.c` binds.
[[nodiscard]] inline std::string_view dotted_first_component(std::string_view dotted) noexcept {
  return dotted.substr(0, dotted.find('.'));
}

}  // namespace zorbek::discovery
