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

}  // namespace zorbek::discovery
