#pragma once
// Sets and maps of identifier texts that the visitors watch or collect;
// looked up by string_view without copying.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace zorbek::discovery {

using NameSet = std::set<std::string, std::less<>>;

struct NameHash {
  using is_transparent = void;
  [[nodiscard]] std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using NameHashSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;
template <class V>
using NameHashMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

}  // namespace zorbek::discovery
